/*
 * Reads an INI-style file once into two lists kept in step: decoded lines for lookups, and raw
 * bytes, each with its own line break, for writing back. A lookup finds the first section header
 * matching without regard to case, then the first key up to the next header, skipping lines that
 * begin with ';'. Each write or erase edits both lists at the same index and then calls Flush,
 * which rewrites the whole file unless an update count is above zero. EndUpdate lowers that count
 * and flushes when it reaches zero.
 */
#include "IniFile.h"

#include "FileAccess.h"
#include "IntegerConversion.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace {

bool IsSectionLine(const QString& Trimmed) {
    return Trimmed.startsWith(QLatin1Char('['));
}

// Takes the name between '[' and the first ']', trimmed; with no ']' the rest of the line is used,
// so "[ Main ]x" and "[Main" both give "Main".
QString SectionName(const QString& Trimmed) {
    const qsizetype Close = Trimmed.indexOf(QLatin1Char(']'));
    return Trimmed.mid(1, Close < 0 ? -1 : Close - 1).trimmed();
}

bool IsComment(const QString& Trimmed) {
    return Trimmed.startsWith(QLatin1Char(';'));
}

} // namespace

TIniFile::TIniFile(const QString& FileName) : FFileName(FileName) {
    const std::optional<QByteArray> Bytes = ReadFileIfExists(FFileName);
    if (!Bytes)
        return;
    // Only the first line decides the style: when it ends in "\r\n", lines added later end in
    // "\r\n" too.
    const qsizetype FirstBreak = Bytes->indexOf('\n');
    if (FirstBreak > 0 && Bytes->at(FirstBreak - 1) == '\r')
        FLineBreak = QStringLiteral("\r\n");
    // Each line keeps its bytes and its own line break, so a write changes
    // nothing else in the file, not even bytes that are no UTF-8 text.
    for (qsizetype At = 0; At < Bytes->size();) {
        const qsizetype Break = Bytes->indexOf('\n', At);
        // End lies past the '\n', so Raw keeps the break, and a last line without one runs to the
        // end of the file: "a=1\r\nb=2" gives raw "a=1\r\n" and "b=2", and texts "a=1" and "b=2".
        const qsizetype End = Break < 0 ? Bytes->size() : Break + 1;
        QByteArray Raw = Bytes->mid(At, End - At);
        QByteArray Text = Raw;
        if (Text.endsWith('\n'))
            Text.chop(Text.endsWith("\r\n") ? 2 : 1);
        FLines.append(QString::fromUtf8(Text));
        FRaw.append(std::move(Raw));
        At = End;
    }
}

// The first matching header wins, so a repeated section further down is never read or written.
qsizetype TIniFile::FindSection(const QString& Section) const {
    for (qsizetype I = 0; I < FLines.size(); ++I) {
        const QString Trimmed = FLines[I].trimmed();
        if (IsSectionLine(Trimmed) && SectionName(Trimmed).compare(Section, Qt::CaseInsensitive) == 0)
            return I;
    }
    return -1;
}

// The search ends at the next header; a line with no '=' is skipped, and the first matching key
// wins.
qsizetype TIniFile::FindKey(qsizetype SectionLine, const QString& Ident) const {
    for (qsizetype I = SectionLine + 1; I < FLines.size(); ++I) {
        const QString Trimmed = FLines[I].trimmed();
        if (IsSectionLine(Trimmed))
            break;
        if (IsComment(Trimmed))
            continue;
        const qsizetype Equal = Trimmed.indexOf(QLatin1Char('='));
        if (Equal >= 0 && Trimmed.left(Equal).trimmed().compare(Ident, Qt::CaseInsensitive) == 0)
            return I;
    }
    return -1;
}

bool TIniFile::FindValue(const QString& Section, const QString& Ident, QString& Value) const {
    const qsizetype SectionLine = FindSection(Section);
    if (SectionLine < 0)
        return false;
    const qsizetype KeyLine = FindKey(SectionLine, Ident);
    if (KeyLine < 0)
        return false;
    const QString& Line = FLines[KeyLine];
    // Everything after the first '=' is the value, so "Port = 'COM1' " gives 'COM1' and then COM1;
    // a lone quote stays, since at least two characters are needed.
    Value = Line.mid(Line.indexOf(QLatin1Char('=')) + 1).trimmed();
    if (Value.size() >= 2 && (Value.front() == QLatin1Char('"') || Value.front() == QLatin1Char('\'')) &&
        Value.back() == Value.front())
        Value = Value.mid(1, Value.size() - 2);
    return true;
}

bool TIniFile::ValueExists(const QString& Section, const QString& Ident) const {
    QString Value;
    return FindValue(Section, Ident, Value);
}

QString TIniFile::ReadString(const QString& Section, const QString& Ident, const QString& Default) const {
    QString Value;
    if (!FindValue(Section, Ident, Value))
        return Default;
    return Value.left(MaxStringLength);
}

std::int32_t TIniFile::ReadInteger(const QString& Section, const QString& Ident, std::int32_t Default) const {
    QString Value;
    if (!FindValue(Section, Ident, Value))
        return Default;
    // A value that TextToInt32 cannot read gives Default, just as a missing key does.
    return TextToInt32(Value).value_or(Default);
}

bool TIniFile::ReadBool(const QString& Section, const QString& Ident, bool Default) const {
    // Any nonzero integer reads as true.
    return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TIniFile::WriteString(const QString& Section, const QString& Ident, const QString& Value) {
    const QString Line = Ident + QLatin1Char('=') + Value;
    const QByteArray Raw = (Line + FLineBreak).toUtf8();
    // Adds a line at the same index in FLines and FRaw, so that the two lists keep the same length
    // and order.
    const auto Insert = [&](qsizetype At, const QString& Text, const QByteArray& Bytes) {
        // A last line without a line break gets one before a line goes after it.
        if (At > 0 && !FRaw[At - 1].endsWith('\n'))
            FRaw[At - 1] += FLineBreak.toUtf8();
        FLines.insert(At, Text);
        FRaw.insert(At, Bytes);
    };
    const qsizetype SectionLine = FindSection(Section);
    // A missing section is added at the end of the file, with its header and then the key.
    if (SectionLine < 0) {
        const QString Header = QLatin1Char('[') + Section + QLatin1Char(']');
        Insert(FLines.size(), Header, (Header + FLineBreak).toUtf8());
        Insert(FLines.size(), Line, Raw);
    } else if (const qsizetype KeyLine = FindKey(SectionLine, Ident); KeyLine >= 0) {
        // The whole line is replaced and is written as Ident=Value, so the key takes the caller's
        // case and loses any spacing it had.
        FLines[KeyLine] = Line;
        FRaw[KeyLine] = Raw;
    } else {
        // After the section's last non-blank line, so blank lines that part it
        // from the next section stay where they are.
        qsizetype Last = SectionLine;
        for (qsizetype I = SectionLine + 1; I < FLines.size(); ++I) {
            const QString Trimmed = FLines[I].trimmed();
            if (IsSectionLine(Trimmed))
                break;
            if (!Trimmed.isEmpty())
                Last = I;
        }
        // Example: section at 0, key at 1, a blank line at 2, [Next] at 3; Last is 1, so the new
        // key goes in at 2.
        Insert(Last + 1, Line, Raw);
    }
    Flush();
}

void TIniFile::WriteInteger(const QString& Section, const QString& Ident, std::int32_t Value) {
    WriteString(Section, Ident, QString::number(Value));
}

void TIniFile::WriteBool(const QString& Section, const QString& Ident, bool Value) {
    WriteString(Section, Ident, Value ? QStringLiteral("1") : QStringLiteral("0"));
}

void TIniFile::EraseSection(const QString& Section) {
    const qsizetype SectionLine = FindSection(Section);
    if (SectionLine < 0)
        return;
    qsizetype End = SectionLine + 1;
    while (End < FLines.size() && !IsSectionLine(FLines[End].trimmed()))
        ++End;
    // Removes the header and every line up to the next header, comments and blank lines included.
    FLines.remove(SectionLine, End - SectionLine);
    FRaw.remove(SectionLine, End - SectionLine);
    Flush();
}

void TIniFile::EndUpdate() {
    // A call with the count already at zero does nothing.
    if (FUpdating > 0 && --FUpdating == 0)
        Flush();
}

void TIniFile::Flush() {
    // While an update is open, changes stay in memory only.
    if (FUpdating > 0)
        return;
    QByteArray Bytes;
    for (const QByteArray& Raw : FRaw)
        Bytes += Raw;

    const auto Fail = [this] {
        throw std::runtime_error(QStringLiteral("Unable to write to %1").arg(FFileName).toStdString());
    };
    const QByteArray Path = QFile::encodeName(FFileName);
    // Rewritten in place: the file keeps its owner and permissions, and a
    // read-only file is refused rather than replaced.
    const int Fd = ::open(Path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (Fd < 0)
        Fail();
    // Short writes continue from where they stopped, and EINTR retries; a zero return or any other
    // error stops the loop.
    qsizetype Done = 0;
    bool Ok = true;
    while (Ok && Done < Bytes.size()) {
        const ssize_t N = ::write(Fd, Bytes.constData() + Done, static_cast<size_t>(Bytes.size() - Done));
        if (N > 0)
            Done += N;
        else if (!(N < 0 && errno == EINTR))
            Ok = false;
    }
    // The file is opened without O_TRUNC, so any old bytes past the new content must be cut off
    // here.
    if (Ok && ::ftruncate(Fd, static_cast<off_t>(Bytes.size())) != 0)
        Ok = false;
    // The descriptor is closed even after a failed write, and a failing close counts as a failure
    // too.
    if (::close(Fd) != 0)
        Ok = false;
    if (!Ok)
        Fail();
}
