// Poll windows against the bundled simulator (quorvel serve --sample, unit 1)
// on a virtual line: live values, every display format against values the
// window itself wrote, change marks, outcome counts, the log switch, CSV
// logging, copying, the trend chart, settings that survive a restart and an
// exit, no polls while the connection is closed or a server, and a lost port.

#include "DemoSuites.h"

#include "IniFile.h"
#include "PollValues.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#ifdef QUORVEL_CLI

#include "DemoFixture.h"

#include "SimulatorLine.h"
#include "Support/PtyPair.h"

#include "PollWindow.h"
#include "QuorvelDemoMain.h"

#include <QAction>
#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QRegularExpression>
#include <QSpinBox>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <memory>

using namespace QuorvelDemoTest;

namespace {

// Upper bound, in milliseconds, for each wait on a reply, the port or the connection.
// EndInEventLoop also uses it as its guard time, so one stuck wait fails the test instead of
// hanging it.
constexpr int ReplyTimeout = 10000;

// Each slot drives a real main form against the simulator line. initTestCase starts the simulator
// once for the whole class. init and cleanup give each test a fresh data directory, settings file
// and modal watcher, and the test builds the form itself through MakeForm, sometimes more than
// once to act out a restart.
class PollWindowTest : public QObject {
    Q_OBJECT

    TSimulatorLine Simulator;
    // Created in init and destroyed last in cleanup, after the form that writes its settings file
    // into it is gone.
    std::unique_ptr<TDataDir> Dir;
    // Records the boxes and dialogs the form opens; tests queue answers on it before a dialog
    // appears, and cleanup requires that no message box was recorded.
    std::unique_ptr<TModalWatcher> Watcher;
    // Empty until a test calls MakeForm; resetting it closes the form and its poll windows, which
    // is how the tests act out a restart.
    std::unique_ptr<TQuorvelDemoMainForm> Form;

    // The simulator's connection settings, written into each test's settings file so the form
    // opens its connection on the virtual line.
    QStringList SettingsLines() const { return Simulator.Settings(); }

    // Replaces any form already held, so a second call within a test starts the program again on
    // the same data directory; an empty Mode leaves the connection mode to the settings.
    void MakeForm(std::optional<Quorvel::TConnectionMode> Mode = std::nullopt) {
        Form = std::make_unique<TQuorvelDemoMainForm>(nullptr, Dir->Path(), QString(), Mode);
        Form->show();
    }

    // Starts from the form's default settings, so every field the caller does not set keeps the
    // value a window opened from the menu would have; Interval is in milliseconds.
    TPollWindow* OpenPoll(TPollFunction Function, std::uint16_t Start, std::uint16_t Count,
                          int Interval = 100) {
        TPollSettings Settings = Form->NewPollSettings();
        Settings.Request.Function = Function;
        Settings.Request.Start = Start;
        Settings.Request.Count = Count;
        Settings.Interval = Interval;
        return Form->NewPollWindow(Settings);
    }

    // Waits until Window has had N more good replies than it had.
    static bool AwaitGood(TPollWindow& Window, int N = 1) {
        // The target is fixed before waiting, so replies counted earlier never satisfy it: with
        // Good at 4 and N at 2 it waits for Good to reach 6.
        const int Target = Window.Counts().Good + N;
        return QTest::qWaitFor([&] { return Window.Counts().Good >= Target; }, ReplyTimeout);
    }

    // The text of each row from top to bottom, for comparing a whole table at once.
    static QStringList Rows(const TPollWindow& Window) {
        QStringList Texts;
        for (int Row = 0; Row < Window.RowCount(); ++Row)
            Texts << Window.RowText(Row);
        return Texts;
    }

    // Counts the lines in the form's log that begin with Prefix.
    qsizetype LogCount(const QString& Prefix) const { return CountLogTexts(*Form, Prefix); }

    // Looks the splitter between table and trend chart up by its object name; null when no child
    // has that name.
    static QSplitter* Split(const TPollWindow& Window) {
        return Window.findChild<QSplitter*>(QStringLiteral("TableChartSplitter"));
    }

    // Splits as they stand and as they were saved may differ by a pixel
    // or two of rounding when the splitter shares out its height.
    static bool SameSplit(const QList<int>& A, const QList<int>& B) {
        // Both lists must hold exactly two sizes: {412, 230} and {410, 232} match, {412, 230} and
        // {405, 237} do not.
        return A.size() == 2 && B.size() == 2 && std::abs(A[0] - B[0]) <= 3 && std::abs(A[1] - B[1]) <= 3;
    }

private slots:
    void initTestCase() {
        std::string Error;
        // One simulator serves every test; if it cannot start, its error text becomes the failure
        // message.
        QVERIFY2(Simulator.Start(Error), Error.c_str());
    }

    void cleanupTestCase() { Simulator.Stop(); }

    // A fresh directory per test with the introduction file and the simulator's settings, so
    // nothing one test saves reaches the next.
    void init() {
        Dir = std::make_unique<TDataDir>();
        Dir->CopyIntroduction();
        Dir->WriteSettings(SettingsLines());
        Watcher = std::make_unique<TModalWatcher>();
    }

    void cleanup() {
        // The form goes first, so its windows close and save while the directory still exists, and
        // any box raised while closing is caught by the check below.
        Form.reset();
        // An empty list means the test raised no message box.
        QCOMPARE(Watcher->MessageTexts(), QStringList());
        Watcher.reset();
        Dir.reset();
    }

    void MenuOpensAWindowThatShowsLiveValuesOutOfTheLog() {
        MakeForm();
        // Polls need the client connection open, which the simulator's settings must have
        // achieved.
        QVERIFY(Form->ModbusConnection1->Active());
        QAction* Item = MenuItem(*Form, "ToolsNewPollWindowItem");
        QVERIFY(Item != nullptr && Item->isVisible());
        QCOMPARE(Item->text(), QStringLiteral("&New Poll Window…"));
        // Taken before the window exists, so the comparison further down shows that polling added
        // no transmit lines.
        const qsizetype TxBefore = LogCount(QStringLiteral("TX: "));
        Item->trigger();
        QCOMPARE(Form->PollWindows().size(), std::size_t{1});
        TPollWindow& Window = *Form->PollWindows().front();
        QVERIFY(Window.isVisible());
        // Input register 0 of the simulator counts seconds.
        Window.findChild<QComboBox*>(QStringLiteral("FunctionCombo"))->setCurrentIndex(pfInputRegisters);
        // setCurrentIndex alone does not emit activated, which Qt reserves for user choices, so
        // the signal is raised by hand to make the window take the new function.
        Window.findChild<QComboBox*>(QStringLiteral("FunctionCombo"))->activated(pfInputRegisters);
        Window.findChild<QSpinBox*>(QStringLiteral("CountSpin"))->setValue(3);
        Window.findChild<QSpinBox*>(QStringLiteral("IntervalSpin"))->setValue(200);
        QCOMPARE(Window.Request().Function, pfInputRegisters);
        // The table follows the count spin at once, before any reply arrives.
        QCOMPARE(Window.RowCount(), 3);
        QVERIFY(AwaitGood(Window));
        const QString First = Window.RowText(0);
        // Waits for a later poll to bring a different value; with a register that counts seconds
        // this takes about a second.
        QVERIFY(QTest::qWaitFor([&] { return Window.RowText(0) != First; }, ReplyTimeout));
        QVERIFY(Window.RowText(0).toInt() > First.toInt());
        // The mark is set by the poll whose value differed from the previous one.
        QVERIFY(Window.RowChanged(0));
        QVERIFY(Window.StatusText().startsWith(QLatin1String("Polling every 200 ms")));
        // Polls leave the log alone: no request lines, no frames.
        QCOMPARE(LogCount(QStringLiteral("INIT: Read Input Registers")), qsizetype{0});
        QCOMPARE(LogCount(QStringLiteral("TX: ")), TxBefore);
        QCOMPARE(LogCount(QStringLiteral("RX: ")), qsizetype{0});

        // With the switch on they are logged like any read.
        Window.findChild<QCheckBox*>(QStringLiteral("LogPollsCheckBox"))->setChecked(true);
        // Two finished reads are required, so logging is seen to go on across polls and not only
        // for the one in flight when the box was ticked.
        QVERIFY(QTest::qWaitFor([&] { return LogCount(QStringLiteral("DONE: Read Input Registers")) >= 2; },
                                ReplyTimeout));
        QVERIFY(LogCount(QStringLiteral("TX: ")) > TxBefore);
        QVERIFY(LogCount(QStringLiteral("RX: ")) > 0);
    }

    void EveryFormatShowsWhatWasWritten() {
        MakeForm();
        // Twelve holding registers from address 0, room for the 32-bit cases at rows 1, 3 and 5
        // and the raw rows 7, 8 and 11 further down.
        TPollWindow& Window = *OpenPoll(pfHoldingRegisters, 0, 12);
        QVERIFY(AwaitGood(Window));
        // In each case the row gets a format, the typed text is written through the window, the
        // shown text is awaited, and the rows are then switched to hex to check the registers that
        // went out.
        struct TCase {
            int Row;
            TRowFormat Format;
            const char* Typed;
            const char* Shown;
            std::vector<const char*> Registers; // the rows in hex afterwards
        };
        using namespace QuorvelCommon;
        // Worked example: -100000 as a 32-bit two's complement value is 0xFFFE7960, so high word
        // first puts 0xFFFE in row 3 and 0x7960 in row 4; -1.5 as a float is 0xBFC00000, so low
        // word first puts 0x0000 in the first row and 0xBFC0 in the second.
        const TCase Cases[] = {
            {0, {vfSigned, woHighFirst}, "-2", "-2", {"0xFFFE"}},
            {0, {vfUnsigned, woHighFirst}, "65535", "65535", {"0xFFFF"}},
            {0, {vfHex, woHighFirst}, "0x8001", "0x8001", {"0x8001"}},
            {0, {vfBinary, woHighFirst}, "0b101", "0b0000000000000101", {"0x0005"}},
            {1, {vfFloat, woHighFirst}, "3.14", "3.14", {"0x4048", "0xF5C3"}},
            {1, {vfFloat, woLowFirst}, "-1.5", "-1.5", {"0x0000", "0xBFC0"}},
            {3, {vfInt32, woHighFirst}, "-100000", "-100000", {"0xFFFE", "0x7960"}},
            {3, {vfInt32, woLowFirst}, "-2", "-2", {"0xFFFE", "0xFFFF"}},
            {5, {vfUInt32, woHighFirst}, "4000000000", "4000000000", {"0xEE6B", "0x2800"}},
            {5, {vfUInt32, woLowFirst}, "65536", "65536", {"0x0000", "0x0001"}},
        };
        // The cases run in order on one window, so each starts from the formats and values the one
        // before left behind.
        for (const TCase& C : Cases) {
            const QString Name =
                QStringLiteral("%1 %2").arg(RowFormatCaption(C.Format), QLatin1String(C.Typed));
            // The format is set before the write, so the typed text is parsed in it: "0b101" as
            // binary, 3.14 as a float spread over rows 1 and 2.
            Window.SetRowFormat({C.Row}, C.Format);
            Window.WriteRow(C.Row, QLatin1String(C.Typed));
            // On failure the message gives the format caption, the typed text and what the row
            // shows instead.
            QVERIFY2(QTest::qWaitFor([&] { return Window.RowText(C.Row) == QLatin1String(C.Shown); },
                                     ReplyTimeout),
                     qPrintable(Name + QLatin1String(": ") + Window.RowText(C.Row)));
            // The 32-bit value's second row shows nothing of its own.
            if (C.Registers.size() == 2)
                QCOMPARE(Window.RowText(C.Row + 1), QString());
            // The span is one row for 16-bit formats and two for 32-bit ones, so the hex check
            // covers every register the write touched.
            std::vector<int> Span;
            for (std::size_t I = 0; I < C.Registers.size(); ++I)
                Span.push_back(C.Row + static_cast<int>(I));
            Window.SetRowFormat(Span, {vfHex, woHighFirst});
            for (std::size_t I = 0; I < C.Registers.size(); ++I)
                QVERIFY2(Window.RowText(Span[I]) == QLatin1String(C.Registers[I]),
                         qPrintable(Name + QLatin1String(": ") + Window.RowText(Span[I])));
        }
        // The writes went through the client and were logged like any write.
        QVERIFY(LogCount(QStringLiteral("INIT: Write Single Register (code $06)")) >= 4);
        QVERIFY(LogCount(QStringLiteral("INIT: Write Multiple Registers (code $10)")) >= 6);

        // Not-a-number, typed as raw registers (a float typed as nan is refused).
        Window.SetRowFormat({7, 8}, {vfHex, woHighFirst});
        Window.WriteRow(7, QStringLiteral("7FC0"));
        Window.WriteRow(8, QStringLiteral("0"));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return Window.RowText(7) == QLatin1String("0x7FC0") &&
                       Window.RowText(8) == QLatin1String("0x0000");
            },
            ReplyTimeout));
        // Changing a format only rereads the registers already polled, so the text is checked at
        // once, with no wait for a reply.
        Window.SetRowFormat({7}, {vfFloat, woHighFirst});
        QCOMPARE(Window.RowText(7), QStringLiteral("nan"));
        Window.SetRowFormat({7}, {vfFloat, woLowFirst});
        QCOMPARE(Window.RowText(7), QStringLiteral("4.5828e-41")); // 0x00007FC0, a denormal
        // WriteRow throws std::runtime_error for both: NaN is refused for a float row, and 70000
        // is too large for row 0's single 16-bit register, which the loop above left in hex.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, Window.WriteRow(7, QStringLiteral("nan")));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, Window.WriteRow(0, QStringLiteral("70000")));
        // A 32-bit format on the last row lacks its second register: shown empty.
        Window.SetRowFormat({11}, {vfFloat, woHighFirst});
        QCOMPARE(Window.RowText(11), QString());
    }

    void ChangedRowsAreMarkedAndDoubleClickWrites() {
        MakeForm();
        // Four holding registers from address 10, apart from the ones the other tests write.
        TPollWindow& Window = *OpenPoll(pfHoldingRegisters, 10, 4);
        // Rows 0 and 2 are set to 1 so that the double-click below starts from a known value.
        Window.WriteRow(0, QStringLiteral("1"));
        Window.WriteRow(2, QStringLiteral("1"));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return Window.RowText(0) == QLatin1String("1") && Window.RowText(2) == QLatin1String("1");
            },
            ReplyTimeout));
        QVERIFY(AwaitGood(Window, 2)); // settled: nothing changes between polls
        // After two polls with nothing new, no row may still carry a change mark.
        QVERIFY(!Window.RowChanged(0) && !Window.RowChanged(1) && !Window.RowChanged(2));
        // Double-click on row 2's value: the dialog asks, the value goes out.
        Watcher->Answer(QStringLiteral("1234"));
        auto* Table = Window.findChild<QTableWidget*>(QStringLiteral("PollTable"));
        // Column 1 holds the value; column 0 holds the address, as the copied text in
        // CsvClipboardAndChart shows.
        const QRect Cell = Table->visualItemRect(Table->item(2, 1));
        QTest::mouseDClick(Table->viewport(), Qt::LeftButton, {}, Cell.center());
        QVERIFY(QTest::qWaitFor([&] { return Window.RowText(2) == QLatin1String("1234"); }, ReplyTimeout));
        // Only the written row is marked, because rows 0, 1 and 3 read the same as in the previous
        // poll.
        QVERIFY(Window.RowChanged(2));
        QVERIFY(!Window.RowChanged(0) && !Window.RowChanged(1) && !Window.RowChanged(3));
        QCOMPARE(Watcher->Records().size(), 1);
        QCOMPARE(Watcher->Records()[0].Title, QStringLiteral("Write Holding Register"));
        // The dialog opens with the row's current value, 1, as its starting text.
        QCOMPARE(Watcher->Records()[0].Value, QStringLiteral("1"));
        // The next poll brings nothing new: the mark goes.
        QVERIFY(AwaitGood(Window));
        QVERIFY(!Window.RowChanged(2));
        // Three single writes: the two at the start and the one from the dialog.
        QVERIFY(LogCount(QStringLiteral("DONE: Write Single Register (code $06)")) >= 3);

        // Coils: the dialog offers 1 and 0.
        Watcher->Clear();
        TPollWindow& Coils = *OpenPoll(pfCoils, 0, 8);
        // Coil 3 is cleared first, so answering 1 surely changes it.
        Coils.WriteRow(3, QStringLiteral("0"));
        QVERIFY(QTest::qWaitFor([&] { return Coils.RowText(3) == QLatin1String("0"); }, ReplyTimeout));
        Watcher->Answer(QStringLiteral("1"));
        auto* CoilTable = Coils.findChild<QTableWidget*>(QStringLiteral("PollTable"));
        QTest::mouseDClick(CoilTable->viewport(), Qt::LeftButton, {},
                           CoilTable->visualItemRect(CoilTable->item(3, 1)).center());
        QVERIFY(QTest::qWaitFor([&] { return Coils.RowText(3) == QLatin1String("1"); }, ReplyTimeout));
        QCOMPARE(Watcher->Records().size(), 1);
        QCOMPARE(Watcher->Records()[0].Title, QStringLiteral("Write Coil"));

        // A register window's 32-bit format left behind covers no coil row:
        // double-clicking coil 5 writes coil 5.
        Watcher->Clear();
        // A float on row 0 would pair rows 0 and 1 if it still applied after the switch to coils.
        Window.SetRowFormat({0}, {QuorvelCommon::vfFloat, QuorvelCommon::woHighFirst});
        auto* Function = Window.findChild<QComboBox*>(QStringLiteral("FunctionCombo"));
        Function->setCurrentIndex(pfCoils);
        emit Function->activated(pfCoils);
        // With start 4, table row 1 is coil 5, the address the dialog text names.
        Window.findChild<QSpinBox*>(QStringLiteral("StartSpin"))->setValue(4);
        QCOMPARE(Window.Request().Function, pfCoils);
        QVERIFY(AwaitGood(Window));
        // Answers the opposite of the current bit, so the write is a real change whichever value
        // the coil had.
        Watcher->Answer(Window.RowText(1) == QLatin1String("1") ? QStringLiteral("0") : QStringLiteral("1"));
        QTest::mouseDClick(Table->viewport(), Qt::LeftButton, {},
                           Table->visualItemRect(Table->item(1, 1)).center());
        QCOMPARE(Watcher->Records().size(), 1);
        QCOMPARE(Watcher->Records()[0].Text, QStringLiteral("Value of coil 5 at server 1:"));
        // Row 0 still shows a single character, so the float format left on it is not applied to a
        // bit.
        QCOMPARE(Window.RowText(0).size(), 1); // a bit, not a float's text
    }

    void TimeoutsAndExceptionsAreCounted() {
        MakeForm();
        // Nothing answers at address 9; the simulator has no register 200.
        TPollSettings Silent = Form->NewPollSettings();
        Silent.Request.ServerAddress = 9;
        Silent.Interval = 50;
        TPollWindow& Timeouts = *Form->NewPollWindow(Silent);
        // Register 200 lies beyond what the simulator holds, so it replies with exception
        // responses.
        TPollWindow& Exceptions = *OpenPoll(pfHoldingRegisters, 200, 2);
        QVERIFY(QTest::qWaitFor(
            [&] { return Timeouts.Counts().Timeouts >= 2 && Exceptions.Counts().Exceptions >= 2; },
            ReplyTimeout));
        QCOMPARE(Timeouts.Counts().Good, 0);
        QCOMPARE(Exceptions.Counts().Good, 0);
        QVERIFY2(
            Timeouts.LastErrorText().startsWith(QLatin1String("Last error: Response timeout expired at ")),
            qPrintable(Timeouts.LastErrorText()));
        QVERIFY2(
            Exceptions.LastErrorText().startsWith(QLatin1String("Last error: Modbus exception response (")),
            qPrintable(Exceptions.LastErrorText()));
        QVERIFY(Exceptions.findChild<QLabel*>(QStringLiteral("CountsLabel"))
                    ->text()
                    .contains(QLatin1String("Exceptions: ")));
        // A poll is in flight or done for each one counted: never two at once.
        for (const TPollWindow* W : {&Timeouts, &Exceptions}) {
            const TPollCounts& C = W->Counts();
            // With 6 polls finished, Polls may be 6 or 7, one request still outstanding; 8 would
            // mean two overlapped.
            const int Finished = C.Good + C.Timeouts + C.Exceptions + C.Errors;
            QVERIFY(C.Polls == Finished || C.Polls == Finished + 1);
        }
        // The client's own server address stayed as it was.
        QCOMPARE(Form->ModbusClient1->ServerAddress(), std::uint8_t{1});
    }

    void CsvClipboardAndChart() {
        MakeForm();
        // Addresses 12 to 14; 65535 is written to row 1 and then shown as signed, hence -1.
        TPollWindow& Window = *OpenPoll(pfHoldingRegisters, 12, 3);
        Window.WriteRow(0, QStringLiteral("7"));
        Window.WriteRow(1, QStringLiteral("65535"));
        Window.SetRowFormat({1}, {QuorvelCommon::vfSigned, QuorvelCommon::woHighFirst});
        QVERIFY(QTest::qWaitFor(
            [&] {
                return Window.RowText(0) == QLatin1String("7") && Window.RowText(1) == QLatin1String("-1");
            },
            ReplyTimeout));
        const QString CsvFile = Dir->File(QStringLiteral("polls.csv"));
        // From here until StopCsvLog, each finished poll adds a line to the file.
        Window.StartCsvLog(CsvFile);
        QCOMPARE(Window.CsvLogFileName(), CsvFile);
        // Rows 0 and 1 are charted and row 2 is not, which is why its point count reads -1 below.
        Window.SetTrendRow(0, true);
        Window.SetTrendRow(1, true);
        QVERIFY(AwaitGood(Window, 3));
        QVERIFY(Window.TrendPointCount(0) >= 3);
        // Sampled before two more replies, to show that points keep being added.
        const int Points = Window.TrendPointCount(1);
        QVERIFY(AwaitGood(Window, 2));
        QVERIFY(Window.TrendPointCount(1) > Points);
        QCOMPARE(Window.TrendPointCount(2), -1);
        QVERIFY(Window.findChild<QChartView*>(QStringLiteral("TrendChart"))->isVisible());
        Window.StopCsvLog();
        // Sampled right after the stop, to show that later polls go on while the file stays as it
        // is.
        const int Good = Window.Counts().Good;

        // Skipping empty parts keeps the final newline from yielding an empty last line.
        const QStringList Lines = QString::fromUtf8(Dir->Read(QStringLiteral("polls.csv")))
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Each column is named by address and by the format the row had when logging started.
        QCOMPARE(Lines[0], QStringLiteral("Time,12 (unsigned),13 (signed),14 (unsigned),Result"));
        // A good poll's line has the values as shown; one that failed (a
        // reply late on a loaded machine) has empty cells and the reason.
        const QRegularExpression Line(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3},(7,-1,\\d+,OK|,,,[A-Z].+)$"));
        int GoodLines = 0;
        for (qsizetype I = 1; I < Lines.size(); ++I) {
            QVERIFY2(Line.match(Lines[I]).hasMatch(), qPrintable(Lines[I]));
            GoodLines += Lines[I].endsWith(QLatin1String(",OK")) ? 1 : 0;
        }
        // At least five good lines: three replies were awaited after the start and two more before
        // the stop.
        QVERIFY(GoodLines >= 5);
        // Nothing more after the stop.
        QVERIFY(AwaitGood(Window));
        // Each line ends in a newline, so the newline count equals the lines read at the stop only
        // if nothing was added since.
        QCOMPARE(QString::fromUtf8(Dir->Read(QStringLiteral("polls.csv"))).count(QLatin1Char('\n')),
                 Lines.size());
        QVERIFY(Window.Counts().Good > Good);

        // The selected cells, a line a row, tab between cells.
        auto* Table = Window.findChild<QTableWidget*>(QStringLiteral("PollTable"));
        Table->clearSelection();
        // Rows 0 and 1, columns 0 and 1, that is, the address and value cells of two rows.
        Table->setRangeSelected(QTableWidgetSelectionRange(0, 0, 1, 1), true);
        Window.CopySelection();
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("12\t7\n13\t-1\n"));

        // The axes say what they show: the charted rows' format, or just
        // "Value" while they differ.
        QChart* Chart = Window.findChild<QChartView*>(QStringLiteral("TrendChart"))->chart();
        // The title of the first axis of the given orientation.
        const auto Title = [&](Qt::Orientation Orientation) {
            return Chart->axes(Orientation).constFirst()->titleText();
        };
        QCOMPARE(Title(Qt::Horizontal), QStringLiteral("Time"));
        // Row 0 is unsigned and row 1 signed; the formats differ, so the title is plain "Value".
        QCOMPARE(Title(Qt::Vertical), QStringLiteral("Value"));
        Window.SetTrendRow(0, false);
        // With only row 1 charted the title follows its format, and changing that format updates
        // the title at once.
        QCOMPARE(Title(Qt::Vertical), QStringLiteral("Value (signed)"));
        Window.SetRowFormat({1}, {QuorvelCommon::vfHex, QuorvelCommon::woHighFirst});
        QCOMPARE(Title(Qt::Vertical), QStringLiteral("Value (hex)"));

        // A format changed while logging: the lines after it have a header of their own.
        Window.StartCsvLog(CsvFile);
        QVERIFY(AwaitGood(Window));
        Window.SetRowFormat({0}, {QuorvelCommon::vfBinary, QuorvelCommon::woHighFirst});
        QVERIFY(AwaitGood(Window));
        Window.StopCsvLog();
        const QStringList Again = QString::fromUtf8(Dir->Read(QStringLiteral("polls.csv")))
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(Again[0], QStringLiteral("Time,12 (unsigned),13 (hex),14 (unsigned),Result"));
        const QString Changed = QStringLiteral("Time,12 (binary),13 (hex),14 (unsigned),Result");
        // An index above 1 means the new header follows the first header and at least one value
        // line.
        QVERIFY2(Again.indexOf(Changed) > 1, qPrintable(Again.join(QLatin1Char('\n'))));
        // The file ends on a value line, whose timestamp starts with the year.
        QVERIFY(Again.back().startsWith(QLatin1String("20")));
    }

    // A picture of a window charting the simulator's sine and triangle.
    void Screenshot() {
        MakeForm();
        // A 100 ms interval; row 0 is shown in hex, and rows 1 and 2 are charted.
        TPollWindow& Window = *OpenPoll(pfInputRegisters, 0, 3, 100);
        Window.resize(760, 680);
        Window.SetRowFormat({0}, {QuorvelCommon::vfHex, QuorvelCommon::woHighFirst});
        Window.SetTrendRow(1, true);
        Window.SetTrendRow(2, true);
        // 25 points at 100 ms take about two and a half seconds, enough for visible curves.
        QVERIFY(QTest::qWaitFor([&] { return Window.TrendPointCount(2) >= 25; }, ReplyTimeout));
        SaveScreenshot(Window, QStringLiteral("PollWindowWithTrend.png"));
    }

    void WindowsComeBackAfterARestart() {
        MakeForm();
        // Taken before any poll window exists; every later version of the file must start with
        // these bytes.
        const QByteArray Before = Dir->Read(QStringLiteral("QuorvelDemo.dat"));
        TPollWindow& First = *OpenPoll(pfInputRegisters, 1, 3, 250);
        First.SetRowFormat({0}, {QuorvelCommon::vfFloat, QuorvelCommon::woLowFirst});
        First.SetTrendRow(2, true);
        First.findChild<QCheckBox*>(QStringLiteral("LogPollsCheckBox"))->setChecked(true);
        // Stopped, so it must come back not polling and make no polls after the restart.
        First.StopPolling();
        TPollWindow& Second = *OpenPoll(pfCoils, 1, 8, 1000);
        // The trend window and Second's geometry are both expected back after the restart, 120 and
        // a 700 by 500 size.
        First.findChild<QSpinBox*>(QStringLiteral("TrendWindowSpin"))->setValue(120);
        Second.setGeometry(40, 50, 700, 500);
        // The handle between table and chart dragged down: more rows in sight.
        QVERIFY(QTest::qWaitForWindowExposed(&First));
        // Handle 1 is the one between the table and the chart pane.
        QSplitterHandle* Handle = Split(First)->handle(1);
        const QList<int> Undragged = Split(First)->sizes();
        // The chart pane must have height, given by the trend row set above, or there would be
        // nothing to drag.
        QVERIFY2(Undragged.size() == 2 && Undragged[1] > 0, qPrintable(QString::number(Undragged.value(1))));
        const QPoint Grip = Handle->rect().center();
        // A 40-pixel drag downward grows the table pane and shrinks the chart.
        QTest::mousePress(Handle, Qt::LeftButton, {}, Grip);
        QTest::mouseMove(Handle, Grip + QPoint(0, 40));
        QTest::mouseRelease(Handle, Qt::LeftButton, {}, Grip + QPoint(0, 40));
        const QList<int> Dragged = Split(First)->sizes();
        QVERIFY2(Dragged[0] > Undragged[0],
                 qPrintable(QStringLiteral("%1 -> %2").arg(Undragged[0]).arg(Dragged[0])));
        // Taken after the drag, so the saved split includes it.
        const TPollSettings Saved1 = First.Settings();
        const TPollSettings Saved2 = Second.Settings();
        // A move or a drag is saved once it has settled.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QByteArray File = Dir->Read(QStringLiteral("QuorvelDemo.dat"));
                return File.contains(",700,500") && File.contains("SplitterSizes=");
            },
            ReplyTimeout));
        // Closing the form stands in for ending the program before the restart.
        Form.reset();

        // The settings file kept every line it had; the windows have sections of their own.
        const QByteArray After = Dir->Read(QStringLiteral("QuorvelDemo.dat"));
        // Poll sections are added after the lines already there, so the earlier file remains an
        // exact prefix.
        QVERIFY2(After.startsWith(Before), After.constData());
        QVERIFY(After.contains("[PollWindow1]") && After.contains("[PollWindow2]"));

        MakeForm();
        QCOMPARE(Form->PollWindows().size(), std::size_t{2});
        const TPollSettings Loaded1 = Form->PollWindows()[0]->Settings();
        const TPollSettings Loaded2 = Form->PollWindows()[1]->Settings();
        QVERIFY(Loaded1.Request == Saved1.Request);
        QCOMPARE(Loaded1.Interval, 250);
        // Stopped at the close, and still stopped after the restart.
        QCOMPARE(Loaded1.Polling, false);
        QCOMPARE(Loaded1.LogPolls, true);
        QVERIFY(Loaded1.Formats == Saved1.Formats);
        QCOMPARE(Loaded1.TrendRows, std::vector<int>{2});
        QCOMPARE(Loaded1.TrendWindow, 120);
        // On failure the message shows the sizes read back from the settings.
        QVERIFY2(SameSplit(Split(*Form->PollWindows()[0])->sizes(), Dragged),
                 qPrintable(QStringLiteral("%1,%2")
                                .arg(Loaded1.SplitterSizes.value(0))
                                .arg(Loaded1.SplitterSizes.value(1))));
        QVERIFY(Loaded2.Request == Saved2.Request);
        QCOMPARE(Loaded2.Polling, true);
        QCOMPARE(Loaded2.Geometry.size(), QSize(700, 500));
        // A window that never showed its chart has no split of its own: the first one.
        QVERIFY(Loaded2.SplitterSizes.isEmpty());
        QVERIFY(Form->PollWindows()[0]->isVisible());
        QVERIFY(AwaitGood(*Form->PollWindows()[1]));
        // The stopped window made no poll since the restart.
        QCOMPARE(Form->PollWindows()[0]->Counts().Polls, 0);

        // Closing a window takes its section away; the other is numbered 1.
        Form->PollWindows()[0]->close();
        QCOMPARE(Form->PollWindows().size(), std::size_t{1});
        TIniFile Ini(Dir->File(QStringLiteral("QuorvelDemo.dat")));
        // Sections are renumbered on close: PollWindow1 now holds the coil window that was second.
        QVERIFY(Ini.SectionExists(QStringLiteral("PollWindow1")));
        QVERIFY(!Ini.SectionExists(QStringLiteral("PollWindow2")));
        QCOMPARE(Ini.ReadInteger(QStringLiteral("PollWindow1"), QStringLiteral("Function"), -1),
                 int{pfCoils});
        // Rewriting the sections after the close still leaves the earlier lines untouched.
        QVERIFY(Dir->Read(QStringLiteral("QuorvelDemo.dat")).startsWith(Before));
        Form.reset();

        // A file edited by hand that skips a number keeps every window.
        Dir->WriteSettings(SettingsLines() +
                           QStringList{QStringLiteral("[PollWindow2]"), QStringLiteral("Start=3"),
                                       QStringLiteral("[PollWindow5]"), QStringLiteral("Start=5")});
        MakeForm();
        QCOMPARE(Form->PollWindows().size(), std::size_t{2});
        // The second window comes from [PollWindow5], so a gap in the numbering does not stop the
        // reading.
        QCOMPARE(Form->PollWindows()[1]->Request().Start, std::uint16_t{5});
    }

    // Ends the program as the user does, inside the application's event loop:
    // its quit closes every window still open. False when the loop did not
    // end by itself.
    static bool EndInEventLoop(const std::function<void()>& Ending) {
        // If Ending has not ended the program within ReplyTimeout, the guard ends the loop with
        // code 1.
        QTimer Guard;
        Guard.setSingleShot(true);
        QObject::connect(&Guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        Guard.start(ReplyTimeout);
        // A zero timeout runs Ending once the loop is running, as a user's action would.
        QTimer::singleShot(0, Ending);
        // exec returns 0 only when the program quit by itself; the guard's exit returns 1.
        return QApplication::exec() == 0;
    }

    // The windows open at a normal exit come back at the next start; one the
    // user closed before does not.
    void OpenWindowsComeBackAfterAnExit_data() {
        // Both ways of ending the program must save the windows still open.
        QTest::addColumn<bool>("ThroughMenu");
        QTest::newRow("File > Exit") << true;
        QTest::newRow("closing the main window") << false;
    }

    void OpenWindowsComeBackAfterAnExit() {
        QFETCH(bool, ThroughMenu);
        MakeForm();
        TPollWindow& Kept = *OpenPoll(pfInputRegisters, 2, 4, 300);
        Kept.SetRowFormat({1}, {QuorvelCommon::vfSigned, QuorvelCommon::woHighFirst});
        // Charting row 1 shows the chart pane, so the split below has two panes to share.
        Kept.SetTrendRow(1, true);
        TPollWindow& Closed = *OpenPoll(pfCoils, 0, 8);
        TPollWindow& Last = *OpenPoll(pfHoldingRegisters, 5, 2);
        // Closed before the exit, so no section for it may come back.
        Closed.close();
        QCOMPARE(Form->PollWindows().size(), std::size_t{2});
        // Moved and split just before the exit: no time for the settled save.
        Last.setGeometry(30, 40, 720, 560);
        QVERIFY(QTest::qWaitForWindowExposed(&Kept));
        const QList<int> Shown = Split(Kept)->sizes();
        QVERIFY(Shown.size() == 2 && Shown[1] > 0);
        // The chart keeps 230 pixels and the table takes the rest: shown as {300, 260}, it becomes
        // {330, 230}.
        Split(Kept)->setSizes({Shown[0] + Shown[1] - 230, 230});
        const QList<int> KeptSplit = Split(Kept)->sizes();
        QVERIFY(KeptSplit[0] > Shown[0]);
        const TPollSettings Saved1 = Kept.Settings();
        const TPollSettings Saved2 = Last.Settings();

        QVERIFY(EndInEventLoop([&] {
            if (ThroughMenu)
                MenuItem(*Form, "FileExitItem")->trigger();
            else
                Form->close();
        }));
        QVERIFY(!Form->isVisible());
        // Quitting also hid every poll window still open.
        QVERIFY(!Kept.isVisible() && !Last.isVisible());
        Form.reset();
        TIniFile Ini(Dir->File(QStringLiteral("QuorvelDemo.dat")));
        // Two windows were open at the exit, so no third section remains.
        QVERIFY(!Ini.SectionExists(PollSectionName(3)));

        MakeForm();
        QCOMPARE(Form->PollWindows().size(), std::size_t{2});
        const TPollSettings Loaded1 = Form->PollWindows()[0]->Settings();
        const TPollSettings Loaded2 = Form->PollWindows()[1]->Settings();
        QVERIFY(Loaded1.Request == Saved1.Request);
        QCOMPARE(Loaded1.Interval, 300);
        QVERIFY(Loaded1.Formats == Saved1.Formats);
        QCOMPARE(Loaded1.TrendRows, std::vector<int>{1});
        QVERIFY(SameSplit(Split(*Form->PollWindows()[0])->sizes(), KeptSplit));
        QVERIFY(Loaded2.Request == Saved2.Request);
        // The geometry was set just before the exit and still came back, so it was saved at the
        // exit itself.
        QCOMPARE(Loaded2.Geometry.size(), QSize(720, 560));
        QVERIFY(Form->PollWindows()[1]->isVisible());
        // The restored register window polls again.
        QVERIFY(AwaitGood(*Form->PollWindows()[0]));
    }

    void NothingPollsWhileClosedOrAServer() {
        // A port that does not open: the connection stays closed.
        Dir->WriteSettings({QStringLiteral("[ModbusConnection1]"),
                            QStringLiteral("Port=") + Dir->MissingPort(), QStringLiteral("[PollWindow1]"),
                            QStringLiteral("Interval=50")});
        MakeForm();
        QVERIFY(!Form->ModbusConnection1->Active());
        QCOMPARE(Form->PollWindows().size(), std::size_t{1});
        TPollWindow& Window = *Form->PollWindows().front();
        // 300 ms is six intervals of 50 ms, so any poll would have shown in the count.
        QTest::qWait(300);
        QCOMPARE(Window.Counts().Polls, 0);
        QCOMPARE(Window.StatusText(), QStringLiteral("Not polling: the connection is closed."));
        Form.reset();
        Watcher->Clear(); // the open failure's box

        // A server: the windows stay, idle, and say why; no new ones are offered.
        Dir->WriteSettings(SettingsLines() +
                           QStringList{QStringLiteral("[PollWindow1]"), QStringLiteral("Interval=50")});
        // The same simulator settings, but the connection opens in server mode.
        MakeForm(Quorvel::cmServer);
        QVERIFY(Form->ModbusConnection1->Active());
        // The menu item is hidden while the connection is a server.
        QVERIFY(!MenuItem(*Form, "ToolsNewPollWindowItem")->isVisible());
        TPollWindow& Idle = *Form->PollWindows().front();
        QTest::qWait(300);
        QCOMPARE(Idle.Counts().Polls, 0);
        QVERIFY2(Idle.StatusText().startsWith(QLatin1String("Not polling: the connection is in server mode")),
                 qPrintable(Idle.StatusText()));
    }

    // The port pulled while a window polls (the pty's master closed): the
    // last error names the loss, not the timeout from before it; once the
    // port is back at its name, polls go again and their outcomes are current.
    void LostPortIsTheLastError() {
        // The settings name a link, not the pty's own path, so a second pty can later be put
        // behind the same name.
        const QString Link = Dir->File(QStringLiteral("adapter"));
        auto First = std::make_unique<QuorvelTest::TPtyPair>();
        QVERIFY(QFile::link(QString::fromStdString(First->SlavePath()), Link));
        // With a 100 ms receive timeout, each poll on this pty ends in a timeout when no reply
        // comes.
        Dir->WriteSettings({QStringLiteral("[ModbusConnection1]"), QStringLiteral("Parity=0"),
                            QStringLiteral("ReceiveTimeout=100"), QStringLiteral("Port=") + Link});
        MakeForm();
        QVERIFY(Form->ModbusConnection1->Active());
        TPollWindow& Window = *OpenPoll(pfHoldingRegisters, 0, 2, 50);
        // A timeout comes first, so the checks below show the loss replacing it.
        QVERIFY(QTest::qWaitFor([&] { return Window.Counts().Timeouts >= 1; }, ReplyTimeout));
        QVERIFY2(Window.LastErrorText().startsWith(QLatin1String("Last error: Response timeout expired at ")),
                 qPrintable(Window.LastErrorText()));

        // Closing the master end takes the port away from under the open connection.
        First->CloseMaster();
        QVERIFY(QTest::qWaitFor([&] { return !Form->ModbusConnection1->Active(); }, ReplyTimeout));
        // The link path is escaped, since it may hold characters special in a regular expression;
        // the reason after the colon is left open.
        const QRegularExpression Lost(QStringLiteral("^Last error: Connection lost \\(port %1: .+\\) at "
                                                     "\\d\\d:\\d\\d:\\d\\d$")
                                          .arg(QRegularExpression::escape(Link)));
        QVERIFY2(QTest::qWaitFor([&] { return Lost.match(Window.LastErrorText()).hasMatch(); }, ReplyTimeout),
                 qPrintable(Window.LastErrorText()));
        QVERIFY(QTest::qWaitFor(
            [&] { return Window.StatusText() == QLatin1String("Not polling: the connection is closed."); },
            ReplyTimeout));
        // While the port is away, that stays the last word.
        First.reset();
        // With the pty gone and the link removed, nothing exists at the port's name.
        QFile::remove(Link);
        const int Polls = Window.Counts().Polls;
        // 400 ms spans eight 50 ms intervals without any new poll or error.
        QTest::qWait(400);
        QVERIFY2(Lost.match(Window.LastErrorText()).hasMatch(), qPrintable(Window.LastErrorText()));
        QCOMPARE(Window.Counts().Polls, Polls);

        QuorvelTest::TPtyPair Second;
        QVERIFY(QFile::link(QString::fromStdString(Second.SlavePath()), Link));
        // Nothing here reopens the connection; it must become active again once the name points at
        // a pty.
        QVERIFY(QTest::qWaitFor([&] { return Form->ModbusConnection1->Active(); }, ReplyTimeout));
        const int Timeouts = Window.Counts().Timeouts;
        // A timeout counted after the reopening must replace the loss as the last error.
        QVERIFY(QTest::qWaitFor([&] { return Window.Counts().Timeouts > Timeouts; }, ReplyTimeout));
        QVERIFY2(Window.LastErrorText().startsWith(QLatin1String("Last error: Response timeout expired at ")),
                 qPrintable(Window.LastErrorText()));
    }

    void PollsResumeAfterTheConnectionReopens() {
        MakeForm();
        TPollWindow& Window = *OpenPoll(pfHoldingRegisters, 0, 2);
        QVERIFY(AwaitGood(Window));
        Form->ModbusConnection1->Close();
        // Within 100 ms the window must have taken in the close and changed its status.
        QTest::qWait(100);
        QCOMPARE(Window.StatusText(), QStringLiteral("Not polling: the connection is closed."));
        const int Polls = Window.Counts().Polls;
        QTest::qWait(300);
        QCOMPARE(Window.Counts().Polls, Polls);
        Form->ModbusConnection1->Open();
        QVERIFY2(AwaitGood(Window),
                 qPrintable(Window.StatusText() + QLatin1Char(' ') + Window.LastErrorText()));
        // Discarding what is queued does not leave the window waiting for a lost poll.
        for (int I = 0; I < 3; ++I) {
            // Each discard is followed by a good reply, so a poll dropped from the queue does not
            // leave the window stalled.
            MenuItem(*Form, "ToolsDiscardPendingTransactionsItem")->trigger();
            QVERIFY(AwaitGood(Window));
        }
    }
};

} // namespace

QUORVEL_DEMO_SUITE(PollWindowTest);

#endif // QUORVEL_CLI

namespace {

// The poll window's settings and texts, without a line.
class PollValuesTest : public QObject {
    Q_OBJECT

private slots:
    void FormatNamesGoBothWays() {
        // Every format PollFormats offers must survive the trip to its name and back.
        for (const TRowFormat& Format : PollFormats()) {
            const std::optional<TRowFormat> Back = RowFormatFromName(RowFormatName(Format));
            QVERIFY2(Back && *Back == Format, qPrintable(RowFormatName(Format)));
        }
        // Refused: empty text, a name without its word order or with an unknown one, an unknown
        // value type, and a word order on the 16-bit hex format.
        for (const char* Bad :
             {"", "float", "hex/low-first", "int32/sideways", "double/high-first", "unsigned/", "float/DCBA"})
            QVERIFY2(!RowFormatFromName(QLatin1String(Bad)), Bad);
    }

    void RowTextsPairThirtyTwoBitRows() {
        using namespace QuorvelCommon;
        // The second entry's own format is ignored, because that row is the float's second word.
        const std::vector<TRowFormat> Formats = {
            {vfFloat, woHighFirst}, {vfFloat, woHighFirst}, {vfSigned, woHighFirst}, {vfInt32, woLowFirst}};
        const QStringList Texts =
            RowTexts(pfHoldingRegisters, Formats, {}, {0x3FC0, 0x0000, 0xFFFF, 0xFFFF, 0x7FFF});
        QCOMPARE(Texts, (QStringList{QStringLiteral("1.5"), QString(), QStringLiteral("-1"),
                                     QStringLiteral("2147483647"), QString()}));
        // For bits the formats are ignored and each bit shows as 1 or 0.
        QCOMPARE(RowTexts(pfCoils, {}, {true, false}, {}),
                 (QStringList{QStringLiteral("1"), QStringLiteral("0")}));
        // RowNumber reads a shown text back as a number in the row's format; "nan" and empty text
        // give no number.
        QCOMPARE(RowNumber({vfHex, woHighFirst}, QStringLiteral("0x00FF")), std::optional<double>(255));
        QCOMPARE(RowNumber({vfBinary, woHighFirst}, QStringLiteral("0b0000000000000101")),
                 std::optional<double>(5));
        QCOMPARE(RowNumber({vfFloat, woHighFirst}, QStringLiteral("nan")), std::optional<double>());
        QCOMPARE(RowNumber({vfSigned, woHighFirst}, QString()), std::optional<double>());
    }

    // What the log is told apart by: the query exactly as the line carries it.
    void QueryLinesInBothModes() {
        // Holding registers at server 1, start 0, count 2.
        const TPollRequest Request{pfHoldingRegisters, 1, 0, 2};
        // The RTU line is the binary frame; the ASCII line is the text frame with its colon and
        // its CR LF ending.
        QCOMPARE(PollQueryLine(Quorvel::tmRTU, Request),
                 (Quorvel::TFrameData{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}));
        const QByteArray Ascii = ":010300000002FA\r\n";
        QCOMPARE(PollQueryLine(Quorvel::tmASCII, Request), Quorvel::TFrameData(Ascii.begin(), Ascii.end()));
    }

    void CsvFieldsAreQuotedWhenTheyMustBe() {
        // Fields holding a comma or a quote are quoted and their inner quotes doubled; an empty
        // last field leaves a trailing comma.
        QCOMPARE(
            CsvLine({QStringLiteral("a"), QStringLiteral("b,c"), QStringLiteral("say \"hi\""), QString()}),
            QStringLiteral("a,\"b,c\",\"say \"\"hi\"\"\","));
    }

    // The header names a column by the address the table shows and the
    // row's format.
    void CsvHeaderNamesAddressAndFormat() {
        using namespace QuorvelCommon;
        // Three formats for four rows: the third entry lies under the float's second word, and
        // address 43, past the list, is shown as unsigned.
        const std::vector<TRowFormat> Formats = {{vfHex, woHighFirst}, {vfFloat, woLowFirst}, {}};
        QCOMPARE(CsvLine(CsvHeader({pfHoldingRegisters, 1, 40, 4}, Formats)),
                 QStringLiteral("Time,40 (hex),41 (float/low-first),42 (second word),43 (unsigned),Result"));
        // Bits have no formats, whatever a register block left behind.
        QCOMPARE(CsvHeader({pfCoils, 1, 0, 2}, Formats),
                 (QStringList{QStringLiteral("Time"), QStringLiteral("0 (bit)"), QStringLiteral("1 (bit)"),
                              QStringLiteral("Result")}));
    }

    // The extension is added only when the last path part has none: a dot in a folder name or the
    // leading dot of a hidden file does not count, and a trailing dot becomes ".csv" rather than
    // "..csv".
    void CsvFileNamesGetTheExtension_data() {
        QTest::addColumn<QString>("Typed");
        QTest::addColumn<QString>("Used");
        QTest::newRow("no extension") << "/tmp/polls"
                                      << "/tmp/polls.csv";
        QTest::newRow("csv kept") << "/tmp/polls.csv"
                                  << "/tmp/polls.csv";
        QTest::newRow("other extension kept") << "/tmp/polls.txt"
                                              << "/tmp/polls.txt";
        QTest::newRow("dot in a folder") << "/tmp/run.1/polls"
                                         << "/tmp/run.1/polls.csv";
        QTest::newRow("trailing dot") << "/tmp/polls."
                                      << "/tmp/polls.csv";
        QTest::newRow("hidden file") << "/tmp/.polls"
                                     << "/tmp/.polls.csv";
        QTest::newRow("relative") << "polls"
                                  << "polls.csv";
        // Empty text stays empty rather than becoming ".csv".
        QTest::newRow("nothing chosen") << ""
                                        << "";
    }

    void CsvFileNamesGetTheExtension() {
        QFETCH(QString, Typed);
        QFETCH(QString, Used);
        QCOMPARE(CsvFileName(Typed), Used);
    }

    void TrendAxisTitleFollowsTheChartedFormats() {
        using namespace QuorvelCommon;
        // Rows 2 and 3 form one float, high word first, and rows 4 and 5 one float, low word
        // first.
        const std::vector<TRowFormat> Formats = {{vfSigned, woHighFirst}, {vfSigned, woHighFirst},
                                                 {vfFloat, woHighFirst},  {vfHex, woHighFirst},
                                                 {vfFloat, woLowFirst},   {vfUnsigned, woHighFirst}};
        struct TCase {
            TPollFunction Function;
            std::vector<int> Rows;
            const char* Title;
        };
        // A title names a format only when every charted row shares it: {0, 2} is signed against
        // float and {2, 4} differs in word order, so both give plain "Value", as do no rows at
        // all; bit functions ignore the formats.
        const TCase Cases[] = {
            {pfHoldingRegisters, {0, 1}, "Value (signed)"},
            {pfInputRegisters, {2}, "Value (float32, high word first)"},
            // Row 3 is the second word of row 2's float: it draws nothing.
            {pfHoldingRegisters, {2, 3}, "Value (float32, high word first)"},
            {pfHoldingRegisters, {0, 2}, "Value"},
            {pfHoldingRegisters, {2, 4}, "Value"},
            {pfHoldingRegisters, {}, "Value"},
            {pfCoils, {0, 2}, "Value (bit)"},
            {pfDiscreteInputs, {1}, "Value (bit)"},
        };
        for (const TCase& C : Cases)
            QCOMPARE(TrendValueTitle(C.Function, Formats, C.Rows), QLatin1String(C.Title));
    }

    void DamagedSectionsTakeDefaults() {
        QTemporaryDir Temp;
        const QString Name = Temp.filePath(QStringLiteral("QuorvelDemo.dat"));
        QFile File(Name);
        QVERIFY(File.open(QIODevice::WriteOnly));
        // Section 1 puts every key out of range, section 2 starts near the end of the address
        // space, and sections 3 and 4 hold only split sizes, three of them or padded with spaces.
        File.write("[PollWindow1]\nFunction=9\nServerAddress=0\nStart=70000\nCount=0\nInterval=1\n"
                   "Formats=hex*2,bogus*3,float/low-first*1\nTrendRows=1,x,1,99,-1\nTrendWindow=0\n"
                   "Geometry=1,2,-3,4\nPolling=0\nSplitterSizes=200,0\n"
                   "[PollWindow2]\nFunction=0\nStart=65530\nCount=2000\nFormats=float/high-first*99999\n"
                   "SplitterSizes=120,x\n"
                   "[PollWindow3]\nSplitterSizes=300,200,100\n"
                   "[PollWindow4]\nSplitterSizes= 310 , 290\n");
        File.close();
        TIniFile Ini(Name);
        const std::optional<TPollSettings> A = ReadPollSettings(Ini, PollSectionName(1));
        QVERIFY(A.has_value());
        // Defaults in turn: function 9 becomes holding registers, address 0 becomes 1, start 70000
        // beyond 16 bits becomes 0, count 0 becomes 10, and interval 1 becomes 1000.
        QCOMPARE(A->Request.Function, pfHoldingRegisters);
        QCOMPARE(A->Request.ServerAddress, std::uint8_t{1});
        QCOMPARE(A->Request.Start, std::uint16_t{0});
        QCOMPARE(A->Request.Count, std::uint16_t{10});
        QCOMPARE(A->Interval, 1000);
        QCOMPARE(A->Formats.size(), std::size_t{2}); // up to the damaged run
        // From 1,x,1,99,-1 only one 1 is left: the text, the repeat, 99 beyond a ten-row block and
        // the negative value are dropped.
        QCOMPARE(A->TrendRows, std::vector<int>{1});
        QCOMPARE(A->TrendWindow, 60);
        // A negative width makes the stored geometry invalid.
        QVERIFY(!A->Geometry.isValid());
        QCOMPARE(A->Polling, false);
        QCOMPARE(A->SplitterSizes, QList<int>()); // a pane of no height: the first split
        const std::optional<TPollSettings> B = ReadPollSettings(Ini, PollSectionName(2));
        QVERIFY(B.has_value());
        // 65530 plus 6 reaches the end of the 16-bit address space, so a count of 2000 is cut to 6
        // and the formats are cut to match.
        QCOMPARE(B->Request.Count, std::uint16_t{6}); // cut at the last address
        QCOMPARE(B->Formats.size(), std::size_t{6});
        QCOMPARE(B->SplitterSizes, QList<int>());
        // Three sizes are refused, while spaces around two numbers are accepted.
        QCOMPARE(ReadPollSettings(Ini, PollSectionName(3))->SplitterSizes, QList<int>());
        QCOMPARE(ReadPollSettings(Ini, PollSectionName(4))->SplitterSizes, (QList<int>{310, 290}));
        // A section missing from the file gives no settings at all.
        QVERIFY(!ReadPollSettings(Ini, PollSectionName(5)));

        // Written and read again, settings are the same.
        TPollSettings S;
        // Discrete inputs at server 17, start 300, count 40.
        S.Request = {pfDiscreteInputs, 17, 300, 40};
        S.Interval = 20;
        S.Polling = false;
        S.LogPolls = true;
        // One default format for each of the 40 rows.
        S.Formats.assign(40, TRowFormat{});
        S.TrendRows = {3, 0};
        S.TrendWindow = 600;
        S.Geometry = QRect(-10, 20, 640, 480);
        S.SplitterSizes = {150, 420};
        WritePollSettings(Ini, PollSectionName(1), S);
        // A new TIniFile reads the file anew, so the values come from what WritePollSettings put
        // there.
        TIniFile Again(Name);
        const std::optional<TPollSettings> C = ReadPollSettings(Again, PollSectionName(1));
        QVERIFY(C && C->Request == S.Request);
        QCOMPARE(C->Interval, 20);
        QCOMPARE(C->LogPolls, true);
        QCOMPARE(C->TrendRows, S.TrendRows);
        QCOMPARE(C->Geometry, S.Geometry);
        QCOMPARE(C->SplitterSizes, S.SplitterSizes);
        // Rewriting section 1 leaves section 2 readable.
        QVERIFY(ReadPollSettings(Again, PollSectionName(2)).has_value()); // the other section is untouched
    }
};

} // namespace

QUORVEL_DEMO_SUITE(PollValuesTest);

#include "PollWindowTest.moc"
