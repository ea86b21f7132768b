/*
 * Turns a poll window's request, row formats and register values into text, and stores the
 * window's settings in an INI section. PollSettings reading and writing share the key names and
 * the run form of the format list, so a section written here reads back as the same settings. Rows
 * are formatted in pairs where a 32-bit format takes two registers: CoveredRows finds the second
 * rows, and RowTexts, CsvHeader and TrendValueTitle all use it to leave those rows out.
 * PollQueryLine builds the query bytes that the request puts on the line, with the error check and
 * encoding of the given mode.
 */
#include "PollValues.h"

#include "IniFile.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

using namespace Quorvel;
using namespace QuorvelCommon;

namespace {

// Indexed by TPollFunction, so the names must stay in the enum's order.
const char* const FunctionNames[PollFunctionCount] = {"Coils", "Discrete Inputs", "Holding Registers",
                                                      "Input Registers"};

// A 32-bit format is one whose value spans two registers; only these carry a word order.
bool Is32Bit(const TRowFormat& Format) {
    return RegistersPerValue(Format.Format) == 2;
}

// Separates a format name from its word order, as in "float/low-first".
const QString OrderSeparator = QStringLiteral("/");
// Separates a format's name from the number of rows in its run.
const QString RunSeparator = QStringLiteral("*");

// Settings keys.
const QString FunctionKey = QStringLiteral("Function");
const QString ServerAddressKey = QStringLiteral("ServerAddress");
const QString StartKey = QStringLiteral("Start");
const QString CountKey = QStringLiteral("Count");
const QString IntervalKey = QStringLiteral("Interval");
const QString PollingKey = QStringLiteral("Polling");
const QString LogPollsKey = QStringLiteral("LogPolls");
const QString FormatsKey = QStringLiteral("Formats");
const QString TrendRowsKey = QStringLiteral("TrendRows");
const QString TrendWindowKey = QStringLiteral("TrendWindow");
const QString GeometryKey = QStringLiteral("Geometry");
const QString SplitterSizesKey = QStringLiteral("SplitterSizes");

// The most pixels a size in a section may hold (a window or a splitter pane).
constexpr int MaxStoredSize = 16384;

// A value outside Min..Max gives Default, not the nearest bound: with 1..247 and default 1, a
// stored 300 reads as 1.
int Clamped(const TIniFile& IniFile, const QString& Section, const QString& Key, int Default, int Min,
            int Max) {
    const int Value = IniFile.ReadInteger(Section, Key, Default);
    return Value < Min || Value > Max ? Default : Value;
}

// The formats as runs: "unsigned*8,float/low-first*2"; short, also for 2000 rows.
QString FormatRuns(const std::vector<TRowFormat>& Formats) {
    QStringList Runs;
    for (std::size_t I = 0; I < Formats.size();) {
        std::size_t J = I;
        while (J < Formats.size() && Formats[J] == Formats[I])
            ++J;
        Runs << RowFormatName(Formats[I]) + RunSeparator + QString::number(J - I);
        I = J;
    }
    return Runs.join(QLatin1Char(','));
}

// Runs are expanded until MaxRows formats are held; later runs are still checked but add nothing.
// "hex*3,bogus*2,float/low-first*1" gives three hex rows, since the damaged second run stops the
// reading. A count too large for an int fails toInt and ends the list as well.
std::vector<TRowFormat> FormatsFromRuns(const QString& Text, std::size_t MaxRows) {
    std::vector<TRowFormat> Formats;
    for (const QString& Run : Text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList Parts = Run.trimmed().split(RunSeparator);
        // Split always yields at least one part, even for a run without '*', so Parts[0] exists.
        const std::optional<TRowFormat> Format = RowFormatFromName(Parts[0]);
        bool Ok = Parts.size() == 2;
        const int Count = Ok ? Parts[1].toInt(&Ok) : 0;
        if (!Format || !Ok || Count < 1)
            break; // a damaged run ends the list: the rest are unsigned
        for (int I = 0; I < Count && Formats.size() < MaxRows; ++I)
            Formats.push_back(*Format);
    }
    return Formats;
}

} // namespace

// Function must lie in 0..PollFunctionCount-1; the table is indexed without a check.
QString PollFunctionName(TPollFunction Function) {
    return QLatin1String(FunctionNames[Function]);
}

// In the same order as TPollFunction and FunctionNames.
std::uint8_t PollFunctionCode(TPollFunction Function) noexcept {
    static constexpr std::uint8_t Codes[PollFunctionCount] = {
        Protocol::FnReadCoils, Protocol::FnReadDiscreteInputs, Protocol::FnReadHoldingRegisters,
        Protocol::FnReadInputRegisters};
    return Codes[Function];
}

bool IsBitFunction(TPollFunction Function) noexcept {
    return Function == pfCoils || Function == pfDiscreteInputs;
}

bool IsWritableFunction(TPollFunction Function) noexcept {
    return Function == pfCoils || Function == pfHoldingRegisters;
}

// The bit reads and the register reads have separate protocol limits.
int MaxPollCount(TPollFunction Function) noexcept {
    return IsBitFunction(Function) ? Protocol::MaxReadBits : Protocol::MaxReadRegisters;
}

// The four 16-bit formats appear once, with high-first only; each 32-bit one appears with both
// orders.
const std::vector<TRowFormat>& PollFormats() {
    static const std::vector<TRowFormat> Formats = {
        {vfUnsigned, woHighFirst}, {vfSigned, woHighFirst}, {vfHex, woHighFirst},    {vfBinary, woHighFirst},
        {vfInt32, woHighFirst},    {vfInt32, woLowFirst},   {vfUInt32, woHighFirst}, {vfUInt32, woLowFirst},
        {vfFloat, woHighFirst},    {vfFloat, woLowFirst},
    };
    return Formats;
}

// The 16-bit formats return at once; only the 32-bit ones fall through to get their word order
// appended.
QString RowFormatCaption(const TRowFormat& Format) {
    QString Name;
    switch (Format.Format) {
    case vfUnsigned:
        return QStringLiteral("Unsigned");
    case vfSigned:
        return QStringLiteral("Signed");
    case vfHex:
        return QStringLiteral("Hex");
    case vfBinary:
        return QStringLiteral("Binary");
    case vfInt32:
        Name = QStringLiteral("Int32");
        break;
    case vfUInt32:
        Name = QStringLiteral("UInt32");
        break;
    case vfFloat:
        Name = QStringLiteral("Float32");
        break;
    }
    return Name + (Format.Order == woHighFirst ? QStringLiteral(" (high word first)")
                                               : QStringLiteral(" (low word first)"));
}

// The same split as RowFormatCaption, in lower case for the trend axis title.
QString RowFormatLabel(const TRowFormat& Format) {
    QString Label;
    switch (Format.Format) {
    case vfUnsigned:
        return QStringLiteral("unsigned");
    case vfSigned:
        return QStringLiteral("signed");
    case vfHex:
        return QStringLiteral("hex");
    case vfBinary:
        return QStringLiteral("binary");
    case vfInt32:
        Label = QStringLiteral("int32");
        break;
    case vfUInt32:
        Label = QStringLiteral("uint32");
        break;
    case vfFloat:
        Label = QStringLiteral("float32");
        break;
    }
    return Label + (Format.Order == woHighFirst ? QStringLiteral(", high word first")
                                                : QStringLiteral(", low word first"));
}

// Start is widened to int before the row is added, so the address does not wrap: Start 65535, row
// 0 gives "65535".
QString RowAddressText(const TPollRequest& Request, int Row) {
    return QString::number(Request.Start + Row);
}

// Only two-register formats get the "/order" part, which is what RowFormatFromName expects back.
QString RowFormatName(const TRowFormat& Format) {
    QString Name = QLatin1String(ValueFormatName(Format.Format));
    if (Is32Bit(Format))
        Name += OrderSeparator +
                (Format.Order == woHighFirst ? QStringLiteral("high-first") : QStringLiteral("low-first"));
    return Name;
}

// Refuses a 32-bit name without an order, a 16-bit name with one, and any name with more than one
// '/'. An EValueError from either name lookup also gives none.
std::optional<TRowFormat> RowFormatFromName(const QString& Name) {
    const QStringList Parts = Name.trimmed().split(OrderSeparator);
    try {
        TRowFormat Format;
        Format.Format = FormatFromName(Parts[0].toStdString());
        if (Is32Bit(Format) != (Parts.size() == 2) || Parts.size() > 2)
            return std::nullopt;
        if (Parts.size() == 2)
            Format.Order = WordOrderFromName(Parts[1].toStdString());
        // The window offers only these orders; a file may name no other.
        if (Format.Order != woHighFirst && Format.Order != woLowFirst)
            return std::nullopt;
        return Format;
    } catch (const EValueError&) {
        return std::nullopt;
    }
}

// A covered row cannot cover the next one, so a run of 32-bit formats pairs its rows: three float
// rows over four registers give covered flags false, true, false, true. Rows past Formats count as
// 16-bit, and the last row never covers beyond Rows.
std::vector<bool> CoveredRows(const std::vector<TRowFormat>& Formats, std::size_t Rows) {
    std::vector<bool> Covered(Rows, false);
    for (std::size_t Row = 0; Row + 1 < Rows; ++Row) {
        if (!Covered[Row] && Row < Formats.size() && Is32Bit(Formats[Row]))
            Covered[Row + 1] = true;
    }
    return Covered;
}

// Bits ignore Formats entirely; for registers, one text comes out per register, so the list has
// Registers.size() entries.
QStringList RowTexts(TPollFunction Function, const std::vector<TRowFormat>& Formats, const TBitValues& Bits,
                     const TRegValues& Registers) {
    QStringList Texts;
    if (IsBitFunction(Function)) {
        for (const bool Bit : Bits)
            Texts << (Bit ? QStringLiteral("1") : QStringLiteral("0"));
        return Texts;
    }
    const std::vector<bool> Covered = CoveredRows(Formats, Registers.size());
    for (std::size_t Row = 0; Row < Registers.size(); ++Row) {
        const TRowFormat Format = Row < Formats.size() ? Formats[Row] : TRowFormat{};
        // A 32-bit format on the last register has no second word to read, so its row is shown
        // empty instead of reading past the end.
        if (Covered[Row] || (Is32Bit(Format) && Row + 1 >= Registers.size())) {
            Texts << QString();
            continue;
        }
        // The one or two registers this row's value is made of.
        const TRegValues Value(Registers.begin() + static_cast<std::ptrdiff_t>(Row),
                               Registers.begin() + static_cast<std::ptrdiff_t>(Row) +
                                   RegistersPerValue(Format.Format));
        Texts << QString::fromStdString(ShowRegisters(Value, Format.Format, Format.Order).front().Text);
    }
    return Texts;
}

// Unsigned, signed, int32 and uint32 texts are read as decimal by strtod, which gives 0 for text
// it cannot parse.
std::optional<double> RowNumber(const TRowFormat& Format, const QString& Text) {
    if (Text.isEmpty())
        return std::nullopt;
    const std::string S = Text.toStdString();
    switch (Format.Format) {
    // Hex and binary texts are parsed from their third character on, past a two-character prefix.
    case vfHex:
        return static_cast<double>(std::strtoul(S.c_str() + 2, nullptr, 16));
    case vfBinary:
        return static_cast<double>(std::strtoul(S.c_str() + 2, nullptr, 2));
    case vfFloat: {
        const double Value = std::strtod(S.c_str(), nullptr);
        return std::isfinite(Value) ? std::optional<double>(Value) : std::nullopt;
    }
    default:
        return std::strtod(S.c_str(), nullptr);
    }
}

// The frame holds the server address, the function code, then start and count each high byte
// first; the mode's error check is appended before the frame is encoded into line bytes.
TFrameData PollQueryLine(TTransmissionMode Mode, const TPollRequest& R) {
    TModbusBuffer Frame(Protocol::FrameCapacity(Mode));
    Frame.PutByte(R.ServerAddress);
    Frame.PutByte(PollFunctionCode(R.Function));
    Frame.PutWordHiLo(R.Start);
    Frame.PutWordHiLo(R.Count);
    Protocol::AppendErrorCheck(Mode, Frame);
    TFrameData Line(static_cast<std::size_t>(Protocol::MaxLineSize(Mode)));
    const std::int32_t Size = Protocol::EncodeFrame(Mode, Frame.StartPtr(), Frame.Size(), Line.data(),
                                                    static_cast<std::int32_t>(Line.size()));
    // The line buffer is sized for the longest line in this mode and cut down to the bytes
    // EncodeFrame wrote.
    Line.resize(static_cast<std::size_t>(Size));
    return Line;
}

// Quotes inside a quoted field are doubled: a"b,c becomes "a""b,c".
QString CsvLine(const QStringList& Fields) {
    QStringList Out;
    for (const QString& Field : Fields) {
        if (Field.contains(QLatin1Char(',')) || Field.contains(QLatin1Char('"')) ||
            Field.contains(QLatin1Char('\n')) || Field.contains(QLatin1Char('\r'))) {
            QString Quoted = Field;
            Quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
            Out << QLatin1Char('"') + Quoted + QLatin1Char('"');
        } else {
            Out << Field;
        }
    }
    return Out.join(QLatin1Char(','));
}

// Gives Count + 2 fields: the time, one per row, and the result.
QStringList CsvHeader(const TPollRequest& Request, const std::vector<TRowFormat>& Formats) {
    const bool Bits = IsBitFunction(Request.Function);
    const std::vector<bool> Covered = CoveredRows(Formats, Request.Count);
    QStringList Fields{QStringLiteral("Time")};
    for (int Row = 0; Row < Request.Count; ++Row) {
        QString Format;
        if (Bits)
            Format = QStringLiteral("bit");
        else if (Covered[Row])
            Format = QStringLiteral("second word");
        else
            Format = RowFormatName(Row < static_cast<int>(Formats.size()) ? Formats[Row] : TRowFormat{});
        Fields << QStringLiteral("%1 (%2)").arg(RowAddressText(Request, Row), Format);
    }
    Fields << QStringLiteral("Result");
    return Fields;
}

// Only '/' separates folders here. "log" and "log." both become "log.csv", "dir.x/log" becomes
// "dir.x/log.csv", ".hidden" becomes ".hidden.csv", and "a.txt" is kept as typed.
QString CsvFileName(const QString& Typed) {
    if (Typed.isEmpty())
        return Typed;
    // Only the last part of the path counts: a folder may have a dot, and a
    // leading dot names a hidden file rather than an extension.
    const qsizetype Slash = Typed.lastIndexOf(QLatin1Char('/'));
    const qsizetype Dot = Typed.lastIndexOf(QLatin1Char('.'));
    if (Dot > Slash + 1 && Dot < Typed.size() - 1)
        return Typed;
    // A trailing dot after a name part already supplies the dot, so only "csv" is added.
    return Typed + (Typed.endsWith(QLatin1Char('.')) && Dot > Slash + 1 ? QStringLiteral("csv")
                                                                        : QStringLiteral(".csv"));
}

// Negative rows and covered rows are skipped; when no row is left, the title is plain "Value".
QString TrendValueTitle(TPollFunction Function, const std::vector<TRowFormat>& Formats,
                        const std::vector<int>& Rows) {
    if (IsBitFunction(Function))
        return QStringLiteral("Value (bit)");
    // A 32-bit value's second row draws nothing, so its own format does not count.
    const std::vector<bool> Covered = CoveredRows(Formats, Formats.size());
    std::optional<TRowFormat> Shared;
    for (const int Row : Rows) {
        if (Row < 0 || (Row < static_cast<int>(Covered.size()) && Covered[Row]))
            continue;
        const TRowFormat Format = Row < static_cast<int>(Formats.size()) ? Formats[Row] : TRowFormat{};
        if (Shared && !(*Shared == Format))
            return QStringLiteral("Value");
        Shared = Format;
    }
    return Shared ? QStringLiteral("Value (%1)").arg(RowFormatLabel(*Shared)) : QStringLiteral("Value");
}

QString PollSectionName(int Index) {
    return QStringLiteral("PollWindow%1").arg(Index);
}

// Function is read before Count because Count's upper limit depends on it, and Count is settled
// before the formats and trend rows because both are bounded by it.
std::optional<TPollSettings> ReadPollSettings(const TIniFile& IniFile, const QString& Section) {
    if (!IniFile.SectionExists(Section))
        return std::nullopt;
    TPollSettings S;
    TPollRequest& R = S.Request;
    R.Function = static_cast<TPollFunction>(
        Clamped(IniFile, Section, FunctionKey, pfHoldingRegisters, 0, PollFunctionCount - 1));
    R.ServerAddress = static_cast<std::uint8_t>(Clamped(IniFile, Section, ServerAddressKey, 1, 1, 247));
    R.Start = static_cast<std::uint16_t>(Clamped(IniFile, Section, StartKey, 0, 0, 65535));
    R.Count =
        static_cast<std::uint16_t>(Clamped(IniFile, Section, CountKey, 10, 1, MaxPollCount(R.Function)));
    // A block past the last address is cut to fit.
    R.Count = static_cast<std::uint16_t>(std::min<int>(R.Count, 65536 - R.Start));
    S.Interval = Clamped(IniFile, Section, IntervalKey, 1000, MinPollInterval, MaxPollInterval);
    S.Polling = IniFile.ReadBool(Section, PollingKey, true);
    S.LogPolls = IniFile.ReadBool(Section, LogPollsKey, false);
    S.Formats = FormatsFromRuns(IniFile.ReadString(Section, FormatsKey, QString()), R.Count);
    // Trend rows outside 0..Count-1 and repeated rows are dropped; the rest keep their stored
    // order.
    for (const QString& Row :
         IniFile.ReadString(Section, TrendRowsKey, QString()).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool Ok = false;
        const int Value = Row.trimmed().toInt(&Ok);
        if (Ok && Value >= 0 && Value < R.Count &&
            std::find(S.TrendRows.begin(), S.TrendRows.end(), Value) == S.TrendRows.end())
            S.TrendRows.push_back(Value);
    }
    S.TrendWindow = Clamped(IniFile, Section, TrendWindowKey, 60, MinTrendWindow, MaxTrendWindow);
    // x and y may take any value, but width and height must be in 1..MaxStoredSize; otherwise
    // Geometry stays an empty QRect.
    const QStringList Box = IniFile.ReadString(Section, GeometryKey, QString()).split(QLatin1Char(','));
    if (Box.size() == 4) {
        int V[4];
        bool Ok = true;
        for (int I = 0; I < 4 && Ok; ++I)
            V[I] = Box[I].trimmed().toInt(&Ok);
        if (Ok && V[2] > 0 && V[3] > 0 && V[2] <= MaxStoredSize && V[3] <= MaxStoredSize)
            S.Geometry = QRect(V[0], V[1], V[2], V[3]);
    }
    // Both sizes must pass, or none is kept; a bad first size ends the loop before the second is
    // read.
    const QStringList Sizes =
        IniFile.ReadString(Section, SplitterSizesKey, QString()).split(QLatin1Char(','));
    if (Sizes.size() == 2) {
        for (const QString& Size : Sizes) {
            bool Ok = false;
            const int Value = Size.trimmed().toInt(&Ok);
            if (!Ok || Value <= 0 || Value > MaxStoredSize)
                break;
            S.SplitterSizes << Value;
        }
        if (S.SplitterSizes.size() != 2)
            S.SplitterSizes.clear();
    }
    return S;
}

// Function is stored as its enum index, which ReadPollSettings checks against
// 0..PollFunctionCount-1 when reading it back.
void WritePollSettings(TIniFile& IniFile, const QString& Section, const TPollSettings& S) {
    // One write of the file for the whole section (the writes in between
    // only change the lines held).
    IniFile.BeginUpdate();
    // The section is written whole, so no key of an older layout stays behind.
    IniFile.EraseSection(Section);
    IniFile.WriteInteger(Section, FunctionKey, S.Request.Function);
    IniFile.WriteInteger(Section, ServerAddressKey, S.Request.ServerAddress);
    IniFile.WriteInteger(Section, StartKey, S.Request.Start);
    IniFile.WriteInteger(Section, CountKey, S.Request.Count);
    IniFile.WriteInteger(Section, IntervalKey, S.Interval);
    IniFile.WriteBool(Section, PollingKey, S.Polling);
    IniFile.WriteBool(Section, LogPollsKey, S.LogPolls);
    IniFile.WriteString(Section, FormatsKey, FormatRuns(S.Formats));
    QStringList Rows;
    for (const int Row : S.TrendRows)
        Rows << QString::number(Row);
    IniFile.WriteString(Section, TrendRowsKey, Rows.join(QLatin1Char(',')));
    IniFile.WriteInteger(Section, TrendWindowKey, S.TrendWindow);
    // An invalid geometry and a splitter list without two sizes leave their keys out, so reading
    // the section back gives an empty rectangle and an empty list again.
    if (S.Geometry.isValid())
        IniFile.WriteString(Section, GeometryKey,
                            QStringLiteral("%1,%2,%3,%4")
                                .arg(S.Geometry.x())
                                .arg(S.Geometry.y())
                                .arg(S.Geometry.width())
                                .arg(S.Geometry.height()));
    if (S.SplitterSizes.size() == 2)
        IniFile.WriteString(Section, SplitterSizesKey,
                            QStringLiteral("%1,%2").arg(S.SplitterSizes[0]).arg(S.SplitterSizes[1]));
    IniFile.EndUpdate();
}
