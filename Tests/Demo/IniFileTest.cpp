// The demo's INI class, its integer conversion and the error box's full-stop
// rule: the text rules everything else in the demo relies on.

#include "DemoFixture.h"
#include "DemoSuites.h"

#include "IniFile.h"
#include "IntegerConversion.h"
#include "QuorvelDemoApplication.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace QuorvelDemoTest;

// Lets QTest::addColumn and QFETCH carry std::optional<qint64> in data rows; an empty optional
// stands for text the conversion rejects.
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// The section most reads and writes use; names are matched ignoring case, so the file's later
// "[s]" header names this same section.
const QString Section = QStringLiteral("S");

} // namespace

// Every slot builds its own TDataDir, so no file written by one test is seen by another.
class IniFileTest : public QObject {
    Q_OBJECT

private slots:
    // Each row gives the text, the expected 64-bit result and the expected 32-bit result; an empty
    // optional means that width rejects the text.
    void Conversion_data() {
        QTest::addColumn<QString>("Text");
        QTest::addColumn<std::optional<qint64>>("As64");
        QTest::addColumn<std::optional<qint64>>("As32");
        using O = std::optional<qint64>;
        QTest::newRow("decimal") << QStringLiteral("1000") << O(1000) << O(1000);
        QTest::newRow("signs") << QStringLiteral("-17") << O(-17) << O(-17);
        QTest::newRow("plus") << QStringLiteral("+5") << O(5) << O(5);
        QTest::newRow("leading blanks") << QStringLiteral("  \t42") << O(42) << O(42);
        // Leading blanks and tabs are skipped, but a trailing blank makes the whole text invalid.
        QTest::newRow("trailing blank") << QStringLiteral("42 ") << O() << O();
        QTest::newRow("dollar hex") << QStringLiteral("$10") << O(16) << O(16);
        QTest::newRow("0x hex") << QStringLiteral("0x3E8") << O(1000) << O(1000);
        QTest::newRow("0X hex lower") << QStringLiteral("0X3e8") << O(1000) << O(1000);
        QTest::newRow("x hex") << QStringLiteral("xFF") << O(255) << O(255);
        QTest::newRow("negative hex") << QStringLiteral("-$10") << O(-16) << O(-16);
        // Hex that fills 32 bits is taken as a bit pattern at 32 bits: 0xFFFFFFFF is 4294967295 as
        // int64 but -1 as int32.
        QTest::newRow("hex fills 32 bits") << QStringLiteral("$FFFFFFFF") << O(4294967295LL) << O(-1);
        // One bit more, 0x100000000 = 4294967296, has no 32-bit pattern, so only the 64-bit
        // conversion accepts it.
        QTest::newRow("hex beyond 32 bits") << QStringLiteral("$100000000") << O(4294967296LL) << O();
        QTest::newRow("int32 max") << QStringLiteral("2147483647") << O(2147483647) << O(2147483647);
        QTest::newRow("int32 min") << QStringLiteral("-2147483648") << O(-2147483648LL) << O(-2147483648LL);
        // Decimal is not wrapped like hex: int32 max plus one is rejected at 32 bits instead of
        // turning negative.
        QTest::newRow("int32 overflow") << QStringLiteral("2147483648") << O(2147483648LL) << O();
        QTest::newRow("int64 max") << QStringLiteral("9223372036854775807")
                                   << O(std::numeric_limits<qint64>::max()) << O();
        // One past int64 max fails at both widths, so overflow is reported rather than clamped.
        QTest::newRow("int64 overflow") << QStringLiteral("9223372036854775808") << O() << O();
        QTest::newRow("int64 min") << QStringLiteral("-9223372036854775808")
                                   << O(std::numeric_limits<qint64>::min()) << O();
        QTest::newRow("empty") << QString() << O() << O();
        QTest::newRow("sign only") << QStringLiteral("-") << O() << O();
        QTest::newRow("prefix only") << QStringLiteral("0x") << O() << O();
        QTest::newRow("letters") << QStringLiteral("abc") << O() << O();
        QTest::newRow("digits then letters") << QStringLiteral("12abc") << O() << O();
        // Without a "$", "0x", "0X" or "x" prefix the text is decimal, so a hex digit makes it
        // invalid.
        QTest::newRow("decimal with hex digit") << QStringLiteral("1A") << O() << O();
        // A Unicode digit outside ASCII is rejected; only '0' to '9' count as decimal digits.
        QTest::newRow("non-ASCII digit") << QStringLiteral("\u0661") << O() << O();
    }

    // The 32-bit result is widened to qint64 so that both columns compare against one type, and an
    // empty result stays nullopt.
    void Conversion() {
        QFETCH(QString, Text);
        QFETCH(std::optional<qint64>, As64);
        QFETCH(std::optional<qint64>, As32);
        QCOMPARE(TextToInt64(Text), As64);
        const auto Value32 = TextToInt32(Text);
        QCOMPARE(Value32 ? std::optional<qint64>(*Value32) : std::nullopt, As32);
    }

    // One file covers the read rules: malformed, empty and missing values fall back to the
    // default, blanks around keys and values are trimmed, quotes are stripped, booleans are
    // integers, and lines without '=' or starting with ';' give no key.
    void ReadingRules() {
        TDataDir Dir;
        Dir.Write(QStringLiteral("a.ini"), "; a comment=1\n"
                                           "[S]\n"
                                           "Dec=1000\n"
                                           "Hex0x=0x3E8\n"
                                           "HexDollar=$7D0\n"
                                           "Bad=abc\n"
                                           "Empty=\n"
                                           "Negative=-1\n"
                                           "  Spaced  =  12  \n"
                                           "Two=2\n"
                                           "Zero=0\n"
                                           "Quoted=\"COM 3\"\n"
                                           "Single='x'\n"
                                           "MixedCase=first\n"
                                           "mixedcase=second\n"
                                           "NoEquals\n"
                                           "[s]\n"
                                           "Later=1\n"
                                           "[Other]\n"
                                           "Dec=5\n");
        const TIniFile Ini(Dir.File(QStringLiteral("a.ini")));
        QCOMPARE(Ini.ReadInteger(Section, QStringLiteral("Dec"), 7), 1000);
        QCOMPARE(Ini.ReadInteger(Section, QStringLiteral("Hex0x"), 7), 1000);
        QCOMPARE(Ini.ReadInteger(Section, QStringLiteral("HexDollar"), 7), 2000);
        // A value that does not convert is treated like a missing key, so the default 7 comes
        // back.
        QCOMPARE(Ini.ReadInteger(Section, QStringLiteral("Bad"), 7), 7);
        // An empty value cannot be an integer either, so ReadInteger returns 7, unlike ReadString
        // below.
        QCOMPARE(Ini.ReadInteger(Section, QStringLiteral("Empty"), 7), 7);
        QCOMPARE(Ini.ReadInteger(Section, QStringLiteral("Missing"), 7), 7);
        QCOMPARE(Ini.ReadInteger(Section, QStringLiteral("Negative"), 7), -1);
        // The line "  Spaced  =  12  " is found as "spaced": the key is trimmed and compared
        // ignoring case, and the value is trimmed before conversion.
        QCOMPARE(Ini.ReadInteger(Section, QStringLiteral("spaced"), 7), 12);
        // Any nonzero integer reads as true ("Two" is 2); a non-integer such as "Bad" yields the
        // default.
        QCOMPARE(Ini.ReadBool(Section, QStringLiteral("Two"), false), true);
        QCOMPARE(Ini.ReadBool(Section, QStringLiteral("Zero"), true), false);
        QCOMPARE(Ini.ReadBool(Section, QStringLiteral("Bad"), true), true);
        QCOMPARE(Ini.ReadBool(Section, QStringLiteral("Missing"), false), false);
        // One pair of matching quotes is removed and the blank inside them is kept.
        QCOMPARE(Ini.ReadString(Section, QStringLiteral("Quoted"), QString()), QStringLiteral("COM 3"));
        QCOMPARE(Ini.ReadString(Section, QStringLiteral("Single"), QString()), QStringLiteral("x"));
        // A key present with an empty value returns the empty text, not the default.
        QCOMPARE(Ini.ReadString(Section, QStringLiteral("Empty"), QStringLiteral("d")), QString());
        QCOMPARE(Ini.ReadString(Section, QStringLiteral("Missing"), QStringLiteral("d")),
                 QStringLiteral("d"));
        // The first of equal sections and keys counts; names ignore case.
        QCOMPARE(Ini.ReadString(QStringLiteral("s"), QStringLiteral("MIXEDCASE"), QString()),
                 QStringLiteral("first"));
        // "Later" sits under "[s]", a second section equal to "S"; it is not merged into the
        // first, so the default is returned.
        QCOMPARE(Ini.ReadString(Section, QStringLiteral("Later"), QStringLiteral("d")), QStringLiteral("d"));
        QCOMPARE(Ini.ReadString(Section, QStringLiteral("NoEquals"), QStringLiteral("d")),
                 QStringLiteral("d"));
        QCOMPARE(Ini.ReadInteger(QStringLiteral("Other"), QStringLiteral("Dec"), 7), 5);
        // The comment line contains '=' but still defines no key.
        QVERIFY(!Ini.ValueExists(QString(), QStringLiteral("; a comment")));
    }

    void LongStringsAreCut() {
        TDataDir Dir;
        Dir.Write(QStringLiteral("a.ini"), "[S]\nLong=" + QByteArray(3000, 'x') + "\n");
        const TIniFile Ini(Dir.File(QStringLiteral("a.ini")));
        // A 3000-character value is cut to TIniFile::MaxStringLength characters when read.
        QCOMPARE(Ini.ReadString(Section, QStringLiteral("Long"), QString()).size(),
                 TIniFile::MaxStringLength);
    }

    // Each write changes the file on disk and keeps every line it does not touch.
    void WritesKeepEveryOtherLine() {
        TDataDir Dir;
        Dir.Write(QStringLiteral("a.ini"), "; keep me\r\n"
                                           "[S]\r\n"
                                           "Unknown=stays\r\n"
                                           "Key=old\r\n"
                                           "\r\n"
                                           "[T]\r\n"
                                           "Other=1\r\n");
        TIniFile Ini(Dir.File(QStringLiteral("a.ini")));
        // The existing "Key" line is rewritten in place, and the line takes the key as the caller
        // spells it ("KEY").
        Ini.WriteString(Section, QStringLiteral("KEY"), QStringLiteral("new")); // in place
        // A new key goes after the last key of its section, before the blank line that precedes
        // "[T]".
        Ini.WriteInteger(Section, QStringLiteral("Added"), -5);                 // end of its section
        // A section that does not exist yet is appended at the end of the file, and its lines use
        // CRLF like the rest of this file.
        Ini.WriteBool(QStringLiteral("U"), QStringLiteral("Flag"), true);       // new section at the end
        Ini.WriteInteger(QStringLiteral("t"), QStringLiteral("More"), 2);       // existing section, any case
        QCOMPARE(Dir.Read(QStringLiteral("a.ini")), QByteArray("; keep me\r\n"
                                                               "[S]\r\n"
                                                               "Unknown=stays\r\n"
                                                               "KEY=new\r\n"
                                                               "Added=-5\r\n"
                                                               "\r\n"
                                                               "[T]\r\n"
                                                               "Other=1\r\n"
                                                               "More=2\r\n"
                                                               "[U]\r\n"
                                                               "Flag=1\r\n"));
        // Every write reaches the file at once: a second object sees it.
        QCOMPARE(TIniFile(Dir.File(QStringLiteral("a.ini"))).ReadInteger(Section, QStringLiteral("Added"), 0),
                 -5);
    }

    // The file is handled as bytes, so Latin-1, a NUL and a lone CR come back unchanged.
    void WritesKeepBytesThatAreNoText() {
        // Latin-1 comments, a NUL, a lone CR, mixed line breaks and no break at
        // the end: a write changes its own line and leaves the rest as it was.
        TDataDir Dir;
        // The explicit length is needed because the literal holds a NUL: 12 + 4 + 9 + 10 + 6 = 41
        // bytes.
        const QByteArray Before("; Z\xe4hler \xff\r\n"
                                "[S]\n"
                                "Key=old\r\n"
                                "Odd=a\0b\rc\n"
                                "Last=\xc3",
                                41);
        Dir.Write(QStringLiteral("a.ini"), Before);
        TIniFile Ini(Dir.File(QStringLiteral("a.ini")));
        QCOMPARE(Ini.ReadString(Section, QStringLiteral("Key"), QString()), QStringLiteral("old"));
        Ini.WriteString(Section, QStringLiteral("Key"), QStringLiteral("new"));
        Ini.WriteString(Section, QStringLiteral("Added"), QStringLiteral("1"));
        // The unterminated "Last" line gains CRLF before the appended key, giving 41 + 2 + 9 = 52
        // bytes.
        QCOMPARE(Dir.Read(QStringLiteral("a.ini")), QByteArray("; Z\xe4hler \xff\r\n"
                                                               "[S]\n"
                                                               "Key=new\r\n"
                                                               "Odd=a\0b\rc\n"
                                                               "Last=\xc3\r\n"
                                                               "Added=1\r\n",
                                                               52));
    }

    // Reading a missing file returns defaults and does not create it; the first write creates it.
    void FirstWriteCreatesTheFile() {
        TDataDir Dir;
        TIniFile Ini(Dir.File(QStringLiteral("new.ini")));
        QCOMPARE(Ini.ReadInteger(Section, QStringLiteral("K"), 3), 3);
        QVERIFY(!Dir.Exists(QStringLiteral("new.ini")));
        Ini.WriteInteger(Section, QStringLiteral("K"), 4);
        // In a new file the section and key are written with LF line ends.
        QCOMPARE(Dir.Read(QStringLiteral("new.ini")), QByteArray("[S]\nK=4\n"));
    }

    // A failed write throws a std::exception whose text names the path; a folder where the file
    // should be makes the constructor itself throw.
    void FailuresAreReported() {
        TDataDir Dir;
        // A write that cannot reach the file (root ignores permissions, so the
        // folder is missing instead).
        const QString Unwritable = Dir.File(QStringLiteral("missing/dir/a.ini"));
        TIniFile Ini(Unwritable);
        try {
            Ini.WriteInteger(Section, QStringLiteral("K"), 1);
            QFAIL("no error");
        } catch (const std::exception& E) {
            // The message is compared exactly: "Unable to write to " followed by the full path.
            QCOMPARE(QString::fromUtf8(E.what()), QStringLiteral("Unable to write to ") + Unwritable);
        }
        // A folder in the file's place is not read (nor is a device or a pipe).
        QVERIFY(QDir(Dir.Path()).mkdir(QStringLiteral("dir.ini")));
        // The constructor throws, so the file is opened when the object is built, not when it is
        // first read.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, TIniFile(Dir.File(QStringLiteral("dir.ini"))));
    }

    // ErrorBoxText adds a full stop unless the text ends in '.', '!', ')', '-', a line break or a
    // quote; a slash or a letter, even a non-ASCII one, gets the stop, and empty text stays empty.
    void ErrorBoxFullStop_data() {
        QTest::addColumn<QString>("Message");
        QTest::addColumn<QString>("Shown");
        QTest::newRow("plain") << QStringLiteral("Value must be between 1 and 247")
                               << QStringLiteral("Value must be between 1 and 247.");
        QTest::newRow("full stop") << QStringLiteral("Done.") << QStringLiteral("Done.");
        QTest::newRow("bang") << QStringLiteral("Stop!") << QStringLiteral("Stop!");
        QTest::newRow("parenthesis") << QStringLiteral("(x)") << QStringLiteral("(x)");
        QTest::newRow("hyphen") << QStringLiteral("a -") << QStringLiteral("a -");
        QTest::newRow("line break") << QStringLiteral("a\n") << QStringLiteral("a\n");
        QTest::newRow("slash") << QStringLiteral("a/") << QStringLiteral("a/.");
        QTest::newRow("quote") << QStringLiteral("'x' is bad'") << QStringLiteral("'x' is bad'");
        QTest::newRow("non-ASCII") << QStringLiteral("Grüß") << QStringLiteral("Grüß.");
        QTest::newRow("empty") << QString() << QString();
    }

    void ErrorBoxFullStop() {
        QFETCH(QString, Message);
        QFETCH(QString, Shown);
        // Only the text changes; the title and the icon of the box are not tested here.
        QCOMPARE(ErrorBoxText(Message), Shown);
    }
};

QUORVEL_DEMO_SUITE(IniFileTest);

#include "IniFileTest.moc"
