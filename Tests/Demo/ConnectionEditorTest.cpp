// The connection options dialog: filling from a connection, the dependent
// controls, the defaults buttons, the page checks, Cancel, applying with and
// without a reopen, and the main window's command around it (mode switch,
// failed reopen, settings saved only after a successful apply). Also the
// --port start-up override, and the network port: its choice, checks and keys.

#include "DemoFixture.h"
#include "DemoSuites.h"

#include "Support/PtyPair.h"

#include "ModbusConnectionEditor.h"
#include "QuorvelDemoApplication.h"
#include "QuorvelDemoMain.h"

#include <QAction>
#include <QApplication>
#include <QHostAddress>
#include <QLineEdit>
#include <QRadioButton>
#include <QTcpServer>
#include <QTest>

#include <functional>
#include <memory>

using namespace QuorvelDemoTest;
using namespace Quorvel;

namespace {

using TForm = TModbusConnectionEditForm;

// Tests for the Modbus connection options dialog (TModbusConnectionEditForm) and for the main
// window command that opens it. Some tests build the dialog with ShowFor and inspect it directly,
// without a modal loop. Others queue a WhenDialogShown callback that drives the dialog which
// EditModbusConnection or the Tools menu item then opens. TModalWatcher collects the text of every
// message shown, so each test can assert exactly which errors appeared. Tests that involve the
// main window write a settings file into a TDataDir, open real pseudo-terminal lines through
// TPtyPair, and then read the saved file back through Setting.
const QString Settings = QStringLiteral("QuorvelDemo.dat");

// Shows the dialog for Connection without a modal loop.
std::unique_ptr<TForm> ShowFor(const TModbusConnection& Connection) {
    auto Form = std::make_unique<TForm>();
    // LoadFromConnection runs before show(), so isVisible() checks on controls such as
    // CustomBaudRateEdit see the state that the connection selected. The caller owns the form
    // through the returned pointer, and the form is destroyed when the test scope ends.
    Form->LoadFromConnection(Connection);
    Form->show();
    return Form;
}

// Clicks the Index-th radio button in the order findChildren returns them. Tests pass enum
// ordinals here, so they rely on that order matching the enum. Index must be below the group's
// button count.
void Click(QGroupBox* Group, int Index) {
    Group->findChildren<QRadioButton*>()[Index]->click();
}

QString Setting(const TDataDir& Dir, const QString& Key) {
    const QString Text = QString::fromUtf8(Dir.Read(Settings));
    for (const QString& Line : Text.split(QLatin1Char('\n')))
        if (Line.startsWith(Key + QLatin1Char('=')))
            return Line.mid(Key.size() + 1).trimmed();
    return QStringLiteral("<none>");
}

// Writes a minimal [ModbusConnection1] section with only Port and ConnectionMode (cmClient by
// default). Every other key falls back to the program's own defaults.
void WriteSettingsFor(const TDataDir& Dir, const QString& Port, int Mode = cmClient) {
    Dir.CopyIntroduction();
    Dir.WriteSettings({QStringLiteral("[ModbusConnection1]"), QStringLiteral("Port=") + Port,
                       QStringLiteral("ConnectionMode=%1").arg(Mode)});
}

} // namespace

// Each private slot is a test; an X_data slot supplies the rows that its namesake X reads through
// QFETCH.
class ConnectionEditorTest : public QObject {
    Q_OBJECT

private slots:
    // Gives the connection a non-default value in every field and checks that each control mirrors
    // it. Fields left alone (RTS, receive timeout) must show the connection's own defaults.
    void FillsFromTheConnection() {
        TModbusConnection C(nullptr);
        C.SetCustomBaudRate(250000); // selects brCustom
        C.SetEchoQueryBeforeReply(true);
        C.SetDataBits(db7);
        C.SetParity(psOdd);
        C.SetStopBits(sb2);
        C.SetFlowControl(fcRtsCts);
        C.SetDTREnabled(false);
        C.SetTransmissionMode(tmASCII);
        C.SetSilentInterval(20);
        C.SetConnectionMode(cmServer);
        C.SetThreadPriority(tpHighest);
        C.SetRefetchDelay(7);
        // 4294967295 is 2^32-1, the top of the range that the page checks accept, so the edit must
        // show it without wrapping.
        C.SetSendTimeout(4294967295u);
        C.SetMaxRetries(3);
        C.SetTurnaroundDelay(250);
        // A name with a blank that is not among the machine's ports. The editable combo box must
        // still show it as its text.
        C.SetPort("/dev/pts/Odd Name");
        const auto Form = ShowFor(C);
        QCOMPARE(Form->PortComboBox->currentText(), QStringLiteral("/dev/pts/Odd Name"));
        QCOMPARE(Form->BaudRateComboBox->currentText(), QStringLiteral("Custom"));
        QVERIFY(Form->CustomBaudRateEdit->isVisible());
        QCOMPARE(Form->CustomBaudRateEdit->text(), QStringLiteral("250000"));
        QVERIFY(Form->EchoCheckBox->isChecked());
        QCOMPARE(TForm::ItemIndex(Form->DataBitsRadioGroup), int(db7));
        QCOMPARE(TForm::ItemIndex(Form->ParitySchemeRadioGroup), int(psOdd));
        QCOMPARE(TForm::ItemIndex(Form->StopBitsRadioGroup), int(sb2));
        QCOMPARE(TForm::ItemIndex(Form->FlowControlRadioGroup), int(fcRtsCts));
        QVERIFY(!Form->DTREnabledCheckBox->isChecked());
        QVERIFY(Form->RTSEnabledCheckBox->isChecked());
        QCOMPARE(TForm::ItemIndex(Form->TransmissionModeRadioGroup), int(tmASCII));
        // The unit in Label3 follows the transmission mode: milliseconds for ASCII, character
        // times otherwise.
        QCOMPARE(Form->Label3->text(), QStringLiteral("Silent &Interval [milliseconds]:"));
        QCOMPARE(Form->SilentIntervalEdit->text(), QStringLiteral("20"));
        QCOMPARE(TForm::ItemIndex(Form->ConnectionModeRadioGroup), int(cmServer));
        QCOMPARE(TForm::ItemIndex(Form->ThreadPriorityRadioGroup), int(tpHighest));
        QCOMPARE(Form->RefetchDelayEdit->text(), QStringLiteral("7"));
        QCOMPARE(Form->SendTimeoutEdit->text(), QStringLiteral("4294967295"));
        // The receive timeout was never set, so 1000 is the connection's default showing through.
        QCOMPARE(Form->ReceiveTimeoutEdit->text(), QStringLiteral("1000"));
        QCOMPARE(Form->MaxRetriesEdit->text(), QStringLiteral("3"));
        QCOMPARE(Form->TurnaroundDelayEdit->text(), QStringLiteral("250"));
        SaveScreenshot(*Form, QStringLiteral("ConnectionOptionsCustomRate.png"));

        // A standard rate hides the custom edit, which still holds the rate.
        TModbusConnection Standard(nullptr);
        // Order matters: SetCustomBaudRate selects brCustom, and the following SetBaudRate moves
        // back to a standard rate while the custom value is kept.
        Standard.SetCustomBaudRate(31250);
        Standard.SetBaudRate(br9600);
        const auto Second = ShowFor(Standard);
        QCOMPARE(Second->BaudRateComboBox->currentText(), QStringLiteral("9600"));
        QVERIFY(!Second->CustomBaudRateEdit->isVisible());
        QCOMPARE(Second->CustomBaudRateEdit->text(), QStringLiteral("31250"));
        // Combo box indices equal TBaudRate ordinals. Choosing brCustom must reveal the custom
        // edit again without the edit being reloaded.
        Second->BaudRateComboBox->setCurrentIndex(brCustom);
        QVERIFY(Second->CustomBaudRateEdit->isVisible());
        // Standard's transmission mode was never set, and its label shows the character-times text
        // that RTU uses.
        QCOMPARE(Second->Label3->text(), QStringLiteral("Silent &Interval [character times]:"));
    }

    // Ordinals outside every list, including a negative parity, make the form fall back to a fixed
    // default for each control instead of leaving it unselected.
    void OrdinalsOutsideTheListsSelectTheDefaults() {
        TModbusConnection C(nullptr);
        C.SetBaudRate(static_cast<TBaudRate>(40));
        C.SetDataBits(static_cast<TDataBits>(5));
        C.SetParity(static_cast<TParityScheme>(-1));
        C.SetStopBits(static_cast<TStopBits>(9));
        C.SetFlowControl(static_cast<TFlowControl>(4));
        C.SetTransmissionMode(static_cast<TTransmissionMode>(2));
        C.SetConnectionMode(static_cast<TConnectionMode>(3));
        C.SetThreadPriority(static_cast<TThreadPriority>(7));
        const auto Form = ShowFor(C);
        QCOMPARE(Form->BaudRateComboBox->currentText(), QStringLiteral("19200"));
        QCOMPARE(TForm::ItemIndex(Form->DataBitsRadioGroup), int(db8));
        QCOMPARE(TForm::ItemIndex(Form->ParitySchemeRadioGroup), int(psEven));
        QCOMPARE(TForm::ItemIndex(Form->StopBitsRadioGroup), int(sb1));
        QCOMPARE(TForm::ItemIndex(Form->FlowControlRadioGroup), int(fcNone));
        QCOMPARE(TForm::ItemIndex(Form->TransmissionModeRadioGroup), int(tmRTU));
        QCOMPARE(TForm::ItemIndex(Form->ConnectionModeRadioGroup), int(cmClient));
        QCOMPARE(TForm::ItemIndex(Form->ThreadPriorityRadioGroup), int(tpNormal));
    }

    // Checks the fixed item lists, the captions and the opening page, then the serial ports the
    // form lists against the system enumeration.
    void ItemsCaptionsAndPorts() {
        TModbusConnection C(nullptr);
        const auto Form = ShowFor(C);
        QStringList Rates;
        for (int I = 0; I < Form->BaudRateComboBox->count(); ++I)
            Rates << Form->BaudRateComboBox->itemText(I);
        // Sixteen entries with "Custom" last at index 15. 9600 sits at index 6, which is the
        // BaudRate=6 that later tests read from the settings file. 19200, at index 8, is the
        // fallback rate.
        QCOMPARE(Rates, QStringList({"110", "300", "600", "1200", "2400", "4800", "9600", "14400", "19200",
                                     "38400", "56000", "57600", "115200", "128000", "256000", "Custom"}));
        // Collects the captions in findChildren order, the same order that Click and ItemIndex
        // rely on.
        const auto Captions = [](QGroupBox* Group) {
            QStringList Texts;
            for (const QRadioButton* Button : Group->findChildren<QRadioButton*>())
                Texts << Button->text();
            return Texts;
        };
        QCOMPARE(Captions(Form->FlowControlRadioGroup),
                 QStringList({"None", "RTS Toggle", "RTS/CTS", "DTR/DSR"}));
        QCOMPARE(Captions(Form->ThreadPriorityRadioGroup),
                 QStringList({"Idle", "Lowest", "Lower", "Normal", "Higher", "Highest", "Time Critical"}));
        // The dialog opens on the serial page. Tab 1 is the transaction page that later tests
        // switch to.
        QCOMPARE(Form->PageControl1->currentWidget(), Form->SerialCommTabSheet);
        QCOMPARE(Form->PageControl1->tabText(1), QStringLiteral("Modbus Transaction Management"));
        // OK is the default button, so Enter in an edit accepts the dialog.
        QVERIFY(Form->OKButton->isDefault());

        // The machine's ports, sorted, and the box takes a typed name.
        std::vector<std::string> Ports;
        // The form's list is compared as a set (same size, every enumerated port present), so it
        // may be ordered differently from the enumeration.
        EnumSerialPorts(Ports);
        QStringList Expected;
        for (const std::string& Port : Ports)
            Expected << QString::fromStdString(Port);
        QStringList Listed;
        for (int I = 0; I < Form->PortComboBox->count(); ++I)
            Listed << Form->PortComboBox->itemText(I);
        QCOMPARE(Listed.size(), Expected.size());
        for (const QString& Port : Expected)
            QVERIFY2(Listed.contains(Port), qPrintable(Port));
        // Each neighbouring pair must be in case-insensitive order. A list of zero or one entries
        // passes.
        for (int I = 1; I < Listed.size(); ++I)
            QVERIFY(Listed[I - 1].compare(Listed[I], Qt::CaseInsensitive) <= 0);
        // Editable, so a port that is not enumerated can be typed, as the odd name in the first
        // test shows.
        QVERIFY(Form->PortComboBox->isEditable());

        SaveScreenshot(*Form, QStringLiteral("ConnectionOptionsSerial.png"));
        // The second screenshot needs the transaction page in front.
        Form->PageControl1->setCurrentWidget(Form->TransactionMgmtTabSheet);
        SaveScreenshot(*Form, QStringLiteral("ConnectionOptionsTransactions.png"));
    }

    // DTR is disabled only under DTR/DSR. RTS is disabled under both RTS modes, because the flow
    // control drives that line.
    void DependentControls_data() {
        QTest::addColumn<int>("Flow");
        QTest::addColumn<bool>("DTR");
        QTest::addColumn<bool>("RTS");
        QTest::newRow("None") << int(fcNone) << true << true;
        QTest::newRow("RTS Toggle") << int(fcRtsToggle) << true << false;
        QTest::newRow("RTS/CTS") << int(fcRtsCts) << true << false;
        QTest::newRow("DTR/DSR") << int(fcDtrDsr) << false << true;
    }

    void DependentControls() {
        QFETCH(int, Flow);
        QFETCH(bool, DTR);
        QFETCH(bool, RTS);
        TModbusConnection C(nullptr);
        // RTS starts unchecked while DTR keeps its checked default, so the final checks can tell
        // the enabled state apart from the check mark.
        C.SetRTSEnabled(false);
        const auto Form = ShowFor(C);
        // First selects a different choice, because clicking a radio button that is already
        // checked in an exclusive group changes nothing. For the DTR/DSR row the start is RTS/CTS;
        // for every other row it is DTR/DSR.
        Click(Form->FlowControlRadioGroup, fcDtrDsr == Flow ? fcRtsCts : fcDtrDsr); // from elsewhere
        Click(Form->FlowControlRadioGroup, Flow);
        QCOMPARE(Form->DTREnabledCheckBox->isEnabled(), DTR);
        QCOMPARE(Form->RTSEnabledCheckBox->isEnabled(), RTS);
        // Check marks stay as they were while a box is disabled.
        QVERIFY(Form->DTREnabledCheckBox->isChecked());
        QVERIFY(!Form->RTSEnabledCheckBox->isChecked());
    }

    // The defaults buttons work only while the serial page is in front. The client-only timing
    // edits follow the connection mode in both enabled state and background colour.
    void ConnectionModeAndPageDependentControls() {
        TModbusConnection C(nullptr);
        const auto Form = ShowFor(C);
        QVERIFY(Form->RTUDefaultsButton->isEnabled());
        QVERIFY(Form->ASCIIDefaultsButton->isEnabled());
        Form->PageControl1->setCurrentWidget(Form->TransactionMgmtTabSheet);
        QCOMPARE(Form->PageControl1->currentWidget(), Form->TransactionMgmtTabSheet);
        QVERIFY(!Form->RTUDefaultsButton->isEnabled());
        QVERIFY(!Form->ASCIIDefaultsButton->isEnabled());

        const QList<QLineEdit*> ClientOnly = {Form->RefetchDelayEdit, Form->ReceiveTimeoutEdit,
                                              Form->MaxRetriesEdit, Form->TurnaroundDelayEdit};
        const QList<QLabel*> Labels = {Form->RefetchDelayLabel, Form->ReceiveTimeoutLabel,
                                       Form->MaxRetriesLabel, Form->TurnaroundDelayLabel};
        // A greyed edit is painted with the Button colour as its Base, while an enabled edit uses
        // the normal Base colour. If a style made the two equal, the colour checks below would
        // prove nothing, so the test asserts that they differ.
        const QColor Face = QApplication::palette(Form->SendTimeoutEdit).color(QPalette::Button);
        const QColor Window = QApplication::palette(Form->SendTimeoutEdit).color(QPalette::Base);
        QVERIFY(Face != Window);
        // Server first, then client, so the second pass proves that switching back restores the
        // enabled state and the Window colour.
        for (const bool Server : {true, false}) {
            Click(Form->ConnectionModeRadioGroup, Server ? cmServer : cmClient);
            for (QLineEdit* Edit : ClientOnly) {
                QCOMPARE(Edit->isEnabled(), !Server);
                QCOMPARE(Edit->palette().color(QPalette::Base), Server ? Face : Window);
            }
            for (QLabel* Label : Labels)
                QCOMPARE(Label->isEnabled(), !Server);
            // The send timeout stays editable in both modes; the server-mode apply in a later test
            // stores it.
            QVERIFY(Form->SendTimeoutEdit->isEnabled());
        }

        // The echo box follows the mode when the serial page is checked.
        Click(Form->ConnectionModeRadioGroup, cmServer);
        // The mode click alone is not asserted to move the echo box. Only the explicit page check
        // is, so the box's state is read after CheckSerialCommPage.
        Form->CheckSerialCommPage();
        QVERIFY(!Form->EchoCheckBox->isEnabled());
        Click(Form->ConnectionModeRadioGroup, cmClient);
        Form->CheckSerialCommPage();
        QVERIFY(Form->EchoCheckBox->isEnabled());
    }

    // The starting values differ from both presets in parity and stop bits, so each button must
    // overwrite them.
    void DefaultsButtons() {
        TModbusConnection C(nullptr);
        C.SetDataBits(db8);
        C.SetParity(psNone);
        C.SetStopBits(sb2);
        const auto Form = ShowFor(C);
        Form->ASCIIDefaultsButton->click();
        QCOMPARE(TForm::ItemIndex(Form->DataBitsRadioGroup), int(db7));
        QCOMPARE(TForm::ItemIndex(Form->ParitySchemeRadioGroup), int(psEven));
        QCOMPARE(TForm::ItemIndex(Form->StopBitsRadioGroup), int(sb1));
        QCOMPARE(TForm::ItemIndex(Form->TransmissionModeRadioGroup), int(tmASCII));
        // The ASCII preset puts 1000 in the silent interval and switches the label to
        // milliseconds.
        QCOMPARE(Form->SilentIntervalEdit->text(), QStringLiteral("1000"));
        QCOMPARE(Form->Label3->text(), QStringLiteral("Silent &Interval [milliseconds]:"));

        // Odd parity is chosen first so the RTU button has to reset it to even.
        Click(Form->ParitySchemeRadioGroup, psOdd);
        Form->RTUDefaultsButton->click();
        QCOMPARE(TForm::ItemIndex(Form->DataBitsRadioGroup), int(db8));
        QCOMPARE(TForm::ItemIndex(Form->ParitySchemeRadioGroup), int(psEven));
        QCOMPARE(TForm::ItemIndex(Form->StopBitsRadioGroup), int(sb1));
        QCOMPARE(TForm::ItemIndex(Form->TransmissionModeRadioGroup), int(tmRTU));
        // The RTU preset writes 4, which is also the connection's default silent interval.
        QCOMPARE(Form->SilentIntervalEdit->text(), QStringLiteral("4"));
        QCOMPARE(Form->Label3->text(), QStringLiteral("Silent &Interval [character times]:"));
    }

    // Each row puts Text into one edit and leaves its page. Message is the expected error without
    // its final full stop, which the test appends.
    void PageChecks_data() {
        QTest::addColumn<QString>("Edit");
        QTest::addColumn<QString>("Text");
        QTest::addColumn<bool>("Server");
        QTest::addColumn<QString>("Message"); // empty: the change is allowed
        // Most unsigned entries accept 0 to 2^32-1; "4294967296" in the next rows is 2^32, one
        // past the top.
        const QString Range = QStringLiteral("Value must be between 0 and 4294967295");
        QTest::newRow("send timeout no number") << "SendTimeoutEdit"
                                                << "abc" << false << "'abc' is not a valid integer value";
        QTest::newRow("receive timeout too big") << "ReceiveTimeoutEdit"
                                                 << "4294967296" << false << Range;
        // The receive timeout is still checked in server mode even though its edit is disabled
        // there; the refetch delay and the retry count are not.
        QTest::newRow("receive timeout checked for a server") << "ReceiveTimeoutEdit"
                                                              << "-1" << true << Range;
        QTest::newRow("refetch delay negative") << "RefetchDelayEdit"
                                                << "-1" << false << Range;
        QTest::newRow("refetch delay unchecked for a server") << "RefetchDelayEdit"
                                                              << "x" << true << "";
        QTest::newRow("max retries 0") << "MaxRetriesEdit"
                                       << "0" << false << "Value must be between 1 and 4294967295";
        QTest::newRow("max retries 0 for a server") << "MaxRetriesEdit"
                                                    << "0" << true << "";
        // A leading blank and a '$' hexadecimal prefix are accepted; "$FF" is 255.
        QTest::newRow("turnaround hex") << "TurnaroundDelayEdit"
                                        << " $FF" << false << "";
        // An empty entry is not read as zero; it fails as an invalid integer, and the message
        // quotes the empty text.
        QTest::newRow("turnaround empty") << "TurnaroundDelayEdit"
                                          << "" << false << "'' is not a valid integer value";
        QTest::newRow("silent interval") << "SilentIntervalEdit"
                                         << "1.5" << false << "'1.5' is not a valid integer value";
        // With the default standard rate selected, the custom rate edit is ignored.
        QTest::newRow("custom rate unchecked for a standard rate") << "CustomBaudRateEdit"
                                                                   << "x" << false << "";
    }

    // The page that is left is checked: a failing entry keeps its page in
    // front, shows the message and takes the focus.
    void PageChecks() {
        QFETCH(QString, Edit);
        QFETCH(QString, Text);
        QFETCH(bool, Server);
        QFETCH(QString, Message);
        TModbusConnection C(nullptr);
        if (Server)
            C.SetConnectionMode(cmServer);
        TModalWatcher Watcher;
        const auto Form = ShowFor(C);
        auto* Target = Form->findChild<QLineEdit*>(Edit);
        QVERIFY(Target != nullptr);
        // The page that holds the target edit is found through its ancestry, and Other is the
        // opposite page. Leaving Page for Other is what triggers the check.
        QWidget* Page = Form->SerialCommTabSheet->isAncestorOf(Target) ? Form->SerialCommTabSheet
                                                                       : Form->TransactionMgmtTabSheet;
        QWidget* Other =
            Page == Form->SerialCommTabSheet ? Form->TransactionMgmtTabSheet : Form->SerialCommTabSheet;
        Form->PageControl1->setCurrentWidget(Page);
        QCOMPARE(Form->PageControl1->currentWidget(), Page);
        Target->setText(Text);
        // Focus is parked on OK first, so the focus assertion after the error proves that the
        // check moved it.
        Form->OKButton->setFocus();

        Form->PageControl1->setCurrentWidget(Other);
        if (Message.isEmpty()) {
            QCOMPARE(Watcher.MessageTexts(), QStringList());
            QCOMPARE(Form->PageControl1->currentWidget(), Other);
            return;
        }
        QCOMPARE(Watcher.MessageTexts(), QStringList({Message + QLatin1Char('.')}));
        QCOMPARE(Form->PageControl1->currentWidget(), Page);
        QVERIFY(Target->isVisible());
        // A disabled edit (the receive timeout of a server) cannot take it.
        QCOMPARE(Form->focusWidget(), Target->isEnabled() ? static_cast<QWidget*>(Target) : Form->OKButton);
        // The defaults buttons follow the page in front, so this shows that the failing page
        // really stayed in front.
        QCOMPARE(Form->RTUDefaultsButton->isEnabled(), Page == Form->SerialCommTabSheet);

        // Put right, the change goes through.
        Target->setText(QStringLiteral("5"));
        Form->PageControl1->setCurrentWidget(Other);
        QCOMPARE(Form->PageControl1->currentWidget(), Other);
        QCOMPARE(Form->RTUDefaultsButton->isEnabled(), Other == Form->SerialCommTabSheet);
        // Still one message: the corrected entry raised none when the page was left again.
        QCOMPARE(Watcher.MessageTexts().size(), 1);
    }

    // OK checks both pages: an error on the hidden page keeps the dialog open
    // with its message; nothing reaches the connection.
    void OKWithAFailingEntryStaysOpen() {
        // Result starts true, so the final check reflects what EditModbusConnection returned. The
        // failing entry is on the transaction page while the serial page stays in front.
        TModbusConnection C(nullptr);
        TModalWatcher Watcher;
        bool Result = true;
        bool StayedOpen = false;
        WhenDialogShown([&](TForm& Form) {
            // A parity change that must not reach the connection, because OK is refused.
            Form.ParitySchemeRadioGroup->findChildren<QRadioButton*>()[psNone]->click();
            Form.MaxRetriesEdit->setText(QStringLiteral("zero"));
            Form.OKButton->click();
            StayedOpen = Form.isVisible();
            QCOMPARE(Form.PageControl1->currentWidget(), Form.SerialCommTabSheet);
            // Cancel closes the modal dialog, so EditModbusConnection returns false.
            Form.CancelButton->click();
        });
        Result = EditModbusConnection(C, QStringLiteral("Options"));
        QVERIFY(StayedOpen);
        QVERIFY(!Result);
        QCOMPARE(Watcher.MessageTexts(),
                 QStringList({QStringLiteral("'zero' is not a valid integer value.")}));
        // Parity is still psEven, the connection's default, rather than the None chosen in the
        // dialog.
        QCOMPARE(C.Parity(), psEven);
    }

    // Edits both pages, runs a preset and switches the mode, then cancels. Every value, including
    // defaults such as the 19200 custom rate and the silent interval of 4, must be exactly as
    // before.
    void CancelTouchesNothing() {
        TModbusConnection C(nullptr);
        C.SetPort("/dev/ttyS7");
        C.SetBaudRate(br9600);
        C.SetMaxRetries(4);
        TModalWatcher Watcher;
        QString Caption;
        WhenDialogShown([&](TForm& Form) {
            Caption = Form.windowTitle();
            Form.PortComboBox->setEditText(QStringLiteral("/dev/ttyS0"));
            Form.BaudRateComboBox->setCurrentIndex(brCustom);
            Form.CustomBaudRateEdit->setText(QStringLiteral("1234"));
            Form.ASCIIDefaultsButton->click();
            Form.EchoCheckBox->setChecked(true);
            Form.PageControl1->setCurrentWidget(Form.TransactionMgmtTabSheet);
            Form.ConnectionModeRadioGroup->findChildren<QRadioButton*>()[cmServer]->click();
            Form.MaxRetriesEdit->setText(QStringLiteral("9"));
            Form.CancelButton->click();
        });
        // The second argument becomes the dialog's caption; Cancel makes the call return false.
        QVERIFY(!EditModbusConnection(C, QStringLiteral("Modbus Connection Options")));
        QCOMPARE(Caption, QStringLiteral("Modbus Connection Options"));
        QCOMPARE(Watcher.MessageTexts(), QStringList());
        QCOMPARE(C.Port(), std::string("/dev/ttyS7"));
        QCOMPARE(C.BaudRate(), br9600);
        QCOMPARE(C.CustomBaudRate(), 19200u);
        QCOMPARE(C.TransmissionMode(), tmRTU);
        QCOMPARE(C.DataBits(), db8);
        QCOMPARE(C.SilentInterval(), 4u);
        QVERIFY(!C.EchoQueryBeforeReply());
        QCOMPARE(C.ConnectionMode(), cmClient);
        QCOMPARE(C.MaxRetries(), 4u);
    }

    // Sets every control to a value that is not its default and checks that OK stores each one in
    // the connection.
    void OKAppliesEveryValue() {
        TModbusConnection C(nullptr);
        WhenDialogShown([&](TForm& Form) {
            Form.PortComboBox->setEditText(QStringLiteral("ttyUSB3"));
            Form.BaudRateComboBox->setCurrentIndex(brCustom);
            // 7*4096 + 10*256 + 1*16 + 2 = 31250.
            Form.CustomBaudRateEdit->setText(QStringLiteral("$7A12")); // 31250
            Form.EchoCheckBox->setChecked(true);
            // The preset comes before the parity and stop-bit clicks, so only its data bits (db7)
            // and mode survive into the checks.
            Form.ASCIIDefaultsButton->click();
            Click(Form.ParitySchemeRadioGroup, psOdd);
            Click(Form.StopBitsRadioGroup, sb2);
            Click(Form.FlowControlRadioGroup, fcRtsToggle);
            Form.DTREnabledCheckBox->setChecked(false);
            Form.SilentIntervalEdit->setText(QStringLiteral("25"));
            Form.PageControl1->setCurrentWidget(Form.TransactionMgmtTabSheet);
            Click(Form.ThreadPriorityRadioGroup, tpLower);
            Form.RefetchDelayEdit->setText(QStringLiteral("11"));
            Form.SendTimeoutEdit->setText(QStringLiteral("12"));
            Form.ReceiveTimeoutEdit->setText(QStringLiteral("13"));
            Form.MaxRetriesEdit->setText(QStringLiteral("14"));
            Form.TurnaroundDelayEdit->setText(QStringLiteral("15"));
            Form.OKButton->click();
        });
        QVERIFY(EditModbusConnection(C, QStringLiteral("Options")));
        // Applying does not open a connection that was closed.
        QVERIFY(!C.Active());
        QCOMPARE(C.Port(), std::string("ttyUSB3"));
        QCOMPARE(C.BaudRate(), brCustom);
        QCOMPARE(C.CustomBaudRate(), 31250u);
        QVERIFY(C.EchoQueryBeforeReply());
        QCOMPARE(C.DataBits(), db7);
        QCOMPARE(C.Parity(), psOdd);
        QCOMPARE(C.StopBits(), sb2);
        QCOMPARE(C.FlowControl(), fcRtsToggle);
        QVERIFY(!C.DTREnabled());
        // RTS was not touched and keeps its default of true.
        QVERIFY(C.RTSEnabled());
        QCOMPARE(C.TransmissionMode(), tmASCII);
        QCOMPARE(C.SilentInterval(), 25u);
        QCOMPARE(C.ConnectionMode(), cmClient);
        QCOMPARE(C.ThreadPriority(), tpLower);
        QCOMPARE(C.RefetchDelay(), 11u);
        QCOMPARE(C.SendTimeout(), 12u);
        QCOMPARE(C.ReceiveTimeout(), 13u);
        QCOMPARE(C.MaxRetries(), 14u);
        QCOMPARE(C.TurnaroundDelay(), 15u);

        // In server mode the client-only timings are neither checked nor applied.
        WhenDialogShown([&](TForm& Form) {
            Form.PageControl1->setCurrentWidget(Form.TransactionMgmtTabSheet);
            Click(Form.ConnectionModeRadioGroup, cmServer);
            Form.RefetchDelayEdit->setText(QStringLiteral("21"));
            Form.SendTimeoutEdit->setText(QStringLiteral("22"));
            Form.MaxRetriesEdit->setText(QStringLiteral("0"));
            Form.TurnaroundDelayEdit->setText(QStringLiteral("x"));
            // With a standard rate selected, the custom edit's "999" is ignored and the stored
            // custom rate stays 31250.
            Form.BaudRateComboBox->setCurrentIndex(br9600);
            Form.CustomBaudRateEdit->setText(QStringLiteral("999"));
            Form.OKButton->click();
        });
        QVERIFY(EditModbusConnection(C, QStringLiteral("Options")));
        QCOMPARE(C.ConnectionMode(), cmServer);
        QCOMPARE(C.BaudRate(), br9600);
        QCOMPARE(C.CustomBaudRate(), 31250u);
        QCOMPARE(C.RefetchDelay(), 11u);
        QCOMPARE(C.SendTimeout(), 22u);
        QCOMPARE(C.MaxRetries(), 14u);
        QCOMPARE(C.TurnaroundDelay(), 15u);
    }

    // An open connection: a line setting is applied without closing it; a
    // port change closes it, applies, reopens it, and the command saves.
    void ReopenOnlyWhereNeeded() {
        // Two independent pseudo-terminal lines: the main window opens the first from its
        // settings, and the port change moves it to the second.
        QuorvelTest::TPtyPair First;
        QuorvelTest::TPtyPair Second;
        const QString FirstPath = QString::fromStdString(First.SlavePath());
        const QString SecondPath = QString::fromStdString(Second.SlavePath());
        TDataDir Dir;
        WriteSettingsFor(Dir, FirstPath);
        TModalWatcher Watcher;
        TQuorvelDemoMainForm Form(nullptr, Dir.Path());
        QVERIFY(Form.ModbusConnection1->Active());
        // Log length at start-up. Only lines added after this point are compared.
        int Start = static_cast<int>(LogTexts(Form).size());

        WhenDialogShown([](TForm& Dialog) {
            Dialog.BaudRateComboBox->setCurrentIndex(br9600);
            Dialog.OKButton->click();
        });
        MenuItem(Form, "ToolsConnectionOptionsItem")->trigger();
        QCOMPARE(Watcher.MessageTexts(), QStringList());
        QVERIFY(Form.ModbusConnection1->Active());
        QCOMPARE(Form.ModbusConnection1->BaudRate(), br9600);
        // A baud rate change adds no log lines at all, so the line was neither closed nor
        // reopened.
        QCOMPARE(LogTexts(Form).mid(Start), QStringList());
        // Index 6 in the rate list is 9600, and it is saved right after the apply.
        QCOMPARE(Setting(Dir, QStringLiteral("BaudRate")), QStringLiteral("6"));

        WhenDialogShown([&](TForm& Dialog) {
            Dialog.PortComboBox->setEditText(SecondPath);
            Dialog.OKButton->click();
        });
        MenuItem(Form, "ToolsConnectionOptionsItem")->trigger();
        QCOMPARE(Watcher.MessageTexts(), QStringList());
        QVERIFY(Form.ModbusConnection1->Active());
        // A port change closes and reopens the line. Each phase logs a start line, a result line
        // and an empty separator.
        QCOMPARE(LogTexts(Form).mid(Start),
                 QStringList({QStringLiteral("Closing Modbus connection..."),
                              QStringLiteral("Modbus Connection has been closed."), QString(),
                              QStringLiteral("Opening Modbus connection on %1...").arg(SecondPath),
                              QStringLiteral("Modbus connection has been successfully opened."), QString()}));
        QCOMPARE(Setting(Dir, QStringLiteral("Port")), SecondPath);
        QCOMPARE(StatusPanel(Form, 0), QStringLiteral("Modbus connection: Opened [%1]").arg(SecondPath));

        // The line really is the second pair's: a request goes out on it.
        Form.ModbusClient1->ReadCoils(0, 1, nullptr);
        QCOMPARE(Second.Read(8, std::chrono::milliseconds(5000)).size(), std::size_t(8));
    }

    // A change of connection mode reopens the line and rebuilds the window for a server: title,
    // tabs, menu items and status panels.
    void SwitchingToServerModeUpdatesTheView() {
        QuorvelTest::TPtyPair Line;
        TDataDir Dir;
        WriteSettingsFor(Dir, QString::fromStdString(Line.SlavePath()));
        TModalWatcher Watcher;
        TQuorvelDemoMainForm Form(nullptr, Dir.Path());
        QVERIFY(Form.ModbusConnection1->Active());
        QCOMPARE(Form.windowTitle(), QStringLiteral("Quorvel Demo [LOCAL CLIENT MODE]"));
        const int Start = static_cast<int>(LogTexts(Form).size());

        WhenDialogShown([](TForm& Dialog) {
            Dialog.PageControl1->setCurrentWidget(Dialog.TransactionMgmtTabSheet);
            Click(Dialog.ConnectionModeRadioGroup, cmServer);
            Dialog.OKButton->click();
        });
        MenuItem(Form, "ToolsConnectionOptionsItem")->trigger();
        QCOMPARE(Watcher.MessageTexts(), QStringList());
        QVERIFY(Form.ModbusConnection1->Active());
        QCOMPARE(Form.ModbusConnection1->ConnectionMode(), cmServer);
        // Six new log lines: three for closing and three for reopening, the same pattern as the
        // port change in the previous test.
        QCOMPARE(LogTexts(Form).mid(Start).size(), 6); // closed and reopened
        QCOMPARE(Form.windowTitle(), QStringLiteral("Quorvel Demo [LOCAL SERVER MODE]"));
        QVERIFY(!TabVisible(Form, "DiscreteAccessTabSheet"));
        QVERIFY(!TabVisible(Form, "RegisterAccessTabSheet"));
        QVERIFY(!TabVisible(Form, "DiagnosticsTabSheet"));
        QVERIFY(TabVisible(Form, "ServerMapTabSheet"));
        QVERIFY(!MenuItem(Form, "ToolsClientOptionsItem")->isVisible());
        QVERIFY(MenuItem(Form, "ToolsServerOptionsItem")->isVisible());
        QVERIFY(!MenuItem(Form, "ToolsDiscardPendingTransactionsItem")->isVisible());
        QCOMPARE(StatusPanel(Form, 1), QStringLiteral("Local server address: 1"));
        // QTRY_COMPARE polls until the third status panel is cleared, because it is not asserted
        // to be empty at once.
        QTRY_COMPARE(StatusPanel(Form, 2), QString());
        // The server mode is saved as 1.
        QCOMPARE(Setting(Dir, QStringLiteral("ConnectionMode")), QStringLiteral("1"));
    }

    // A reopening that fails leaves the connection closed with the new port,
    // logs the failure line, shows the error and saves nothing.
    void FailedReopenLeavesItClosedAndUnsaved() {
        // The missing port makes the reopen fail. The baud rate is still applied, and neither
        // value is saved.
        QuorvelTest::TPtyPair Line;
        TDataDir Dir;
        WriteSettingsFor(Dir, QString::fromStdString(Line.SlavePath()));
        // The file's bytes before the command, compared byte for byte at the end.
        const QByteArray Stored = Dir.Read(Settings);
        TModalWatcher Watcher;
        TQuorvelDemoMainForm Form(nullptr, Dir.Path());
        QVERIFY(Form.ModbusConnection1->Active());
        const int Start = static_cast<int>(LogTexts(Form).size());

        WhenDialogShown([&](TForm& Dialog) {
            Dialog.PortComboBox->setEditText(Dir.MissingPort());
            Dialog.BaudRateComboBox->setCurrentIndex(br4800);
            Dialog.OKButton->click();
        });
        MenuItem(Form, "ToolsConnectionOptionsItem")->trigger();
        QVERIFY(!Form.ModbusConnection1->Active());
        QCOMPARE(Form.ModbusConnection1->Port(), Dir.MissingPort().toStdString());
        QCOMPARE(Form.ModbusConnection1->BaudRate(), br4800);
        const QStringList Texts = LogTexts(Form).mid(Start);
        // Close, separator and open take indices 0 to 3; the failure is at 4 and its separator at
        // 5.
        QCOMPARE(Texts.size(), 6);
        QCOMPARE(Texts[0], QStringLiteral("Closing Modbus connection..."));
        QCOMPARE(Texts[3], QStringLiteral("Opening Modbus connection on %1...").arg(Dir.MissingPort()));
        QVERIFY2(Texts[4].startsWith(QStringLiteral("Failed to open Modbus connection. ")),
                 qPrintable(Texts[4]));
        QCOMPARE(Texts[5], QString());
        QCOMPARE(Watcher.MessageTexts().size(), 1);
        // The message box shows the failure's reason, the text after the fixed prefix, in the
        // ErrorBoxText form.
        QCOMPARE(Watcher.MessageTexts()[0],
                 ErrorBoxText(Texts[4].mid(QStringLiteral("Failed to open Modbus connection. ").size())));
        QCOMPARE(Dir.Read(Settings), Stored);
        QCOMPARE(StatusPanel(Form, 0), QStringLiteral("Modbus connection: Closed"));
    }

    // A value the connection refuses stops the applying; the connection is
    // reopened with what was applied, the error is logged and shown, and the
    // settings stay as they were.
    void RefusedValueReopensAndSavesNothing() {
        // The flow control change forces a reopen. The silent interval then fails the connection's
        // own range check, which the page check did not catch.
        QuorvelTest::TPtyPair Line;
        TDataDir Dir;
        WriteSettingsFor(Dir, QString::fromStdString(Line.SlavePath()));
        const QByteArray Stored = Dir.Read(Settings);
        TModalWatcher Watcher;
        TQuorvelDemoMainForm Form(nullptr, Dir.Path());
        QVERIFY(Form.ModbusConnection1->Active());

        WhenDialogShown([](TForm& Dialog) {
            Click(Dialog.FlowControlRadioGroup, fcRtsCts); // needs a reopen
            Dialog.SilentIntervalEdit->setText(QStringLiteral("400000"));
            Dialog.OKButton->click();
        });
        MenuItem(Form, "ToolsConnectionOptionsItem")->trigger();
        QVERIFY(Form.ModbusConnection1->Active());
        // The flow control was applied before the refused value, while the silent interval keeps
        // its earlier 4, so applying stops at the refused field.
        QCOMPARE(Form.ModbusConnection1->FlowControl(), fcRtsCts);
        QCOMPARE(Form.ModbusConnection1->SilentInterval(), 4u);
        // The box adds a final full stop; the logged line has none.
        QCOMPARE(Watcher.MessageTexts(),
                 QStringList({QStringLiteral("Value must be between 0 and 390451.")}));
        QVERIFY(LogTexts(Form).contains(
            QStringLiteral("Failed to open Modbus connection. Value must be between 0 and 390451")));
        QCOMPARE(Dir.Read(Settings), Stored);
    }

    // RTU frames end by silence unless the check box says otherwise; the key
    // reaches the settings file only once it has been used, so a file that
    // never used it keeps every line it had.
    void FrameEndIsStoredOnlyOnceUsed() {
        // The frame-end check box maps to FrameEnd: unchecked is feSilence, checked is
        // feExpectedLength.
        QuorvelTest::TPtyPair Line;
        TDataDir Dir;
        WriteSettingsFor(Dir, QString::fromStdString(Line.SlavePath()));
        TModalWatcher Watcher;
        TQuorvelDemoMainForm Form(nullptr, Dir.Path());
        QCOMPARE(Form.ModbusConnection1->FrameEnd(), feSilence);
        // Starts true, so the check proves that the dialog really showed the box unchecked.
        bool Shown = true;
        WhenDialogShown([&](TForm& Dialog) {
            Shown = Dialog.FrameEndCheckBox->isChecked();
            Dialog.BaudRateComboBox->setCurrentIndex(br9600);
            Dialog.OKButton->click();
        });
        MenuItem(Form, "ToolsConnectionOptionsItem")->trigger();
        QVERIFY(!Shown);
        // The save did happen (BaudRate=6), yet FrameEnd was not written while it still held its
        // default.
        QCOMPARE(Setting(Dir, QStringLiteral("BaudRate")), QStringLiteral("6"));
        QCOMPARE(Setting(Dir, QStringLiteral("FrameEnd")), QStringLiteral("<none>"));

        WhenDialogShown([](TForm& Dialog) {
            Dialog.FrameEndCheckBox->setChecked(true);
            Dialog.OKButton->click();
        });
        MenuItem(Form, "ToolsConnectionOptionsItem")->trigger();
        QCOMPARE(Form.ModbusConnection1->FrameEnd(), feExpectedLength);
        // Once checked, the key is written with the value 1.
        QCOMPARE(Setting(Dir, QStringLiteral("FrameEnd")), QStringLiteral("1"));
        QCOMPARE(Watcher.MessageTexts(), QStringList());

        // Read back at the next start.
        TQuorvelDemoMainForm Again(nullptr, Dir.Path());
        QCOMPARE(Again.ModbusConnection1->FrameEnd(), feExpectedLength);
    }

    // The network choice greys out the serial page, whose controls keep their
    // own states for when it comes back, and brings the Network page to the
    // front; the connect timeout is a client's only.
    void NetworkChoiceGreysOutTheSerialPage() {
        // DTR/DSR flow control keeps the DTR box disabled. The test checks that the state survives
        // a trip to the network port and back.
        TModbusConnection C(nullptr);
        C.SetFlowControl(fcDtrDsr);
        TModalWatcher Watcher;
        const auto Form = ShowFor(C);
        QCOMPARE(TForm::ItemIndex(Form->PortKindRadioGroup), int(TForm::pkSerial));
        QCOMPARE(Form->PageControl1->currentWidget(), Form->SerialCommTabSheet);
        // The DTR box is not listed because its enabled state also depends on the flow control.
        const QList<QWidget*> SerialOnly = {
            Form->PortComboBox,          Form->BaudRateComboBox,       Form->EchoCheckBox,
            Form->DataBitsRadioGroup,    Form->ParitySchemeRadioGroup, Form->StopBitsRadioGroup,
            Form->FlowControlRadioGroup, Form->RTSEnabledCheckBox,     Form->TransmissionModeRadioGroup,
            Form->SilentIntervalEdit,    Form->FrameEndCheckBox};
        const QList<QWidget*> NetworkOnly = {Form->HostEdit, Form->PortNumberEdit, Form->ProtocolRadioGroup,
                                             Form->ConnectTimeoutEdit};
        // The controls whose state is not Enabled, by name.
        const auto Otherwise = [](const QList<QWidget*>& Controls, bool Enabled) {
            QStringList Names;
            for (const QWidget* Control : Controls)
                if (Control->isEnabled() != Enabled)
                    Names << Control->objectName();
            return Names;
        };
        // The Button colour that greyed edits get as their background, as in the mode test.
        const QColor Face = QApplication::palette(Form->HostEdit).color(QPalette::Button);
        QCOMPARE(Otherwise(SerialOnly, true), QStringList());
        QCOMPARE(Otherwise(NetworkOnly, false), QStringList());
        QCOMPARE(Form->HostEdit->palette().color(QPalette::Base), Face);
        QVERIFY(!Form->DTREnabledCheckBox->isEnabled()); // under DTR/DSR flow control

        Click(Form->PortKindRadioGroup, TForm::pkNetwork);
        QCOMPARE(Form->PageControl1->currentWidget(), Form->NetworkTabSheet);
        QCOMPARE(Otherwise(SerialOnly, false), QStringList());
        QCOMPARE(Otherwise(NetworkOnly, true), QStringList());
        QCOMPARE(Form->SilentIntervalEdit->palette().color(QPalette::Base), Face);
        // Both defaults buttons are disabled while a network port is chosen, even though the
        // serial page can still be viewed.
        QVERIFY(!Form->RTUDefaultsButton->isEnabled());
        QVERIFY(!Form->ASCIIDefaultsButton->isEnabled());
        // The greyed page can still be looked at.
        QVERIFY(Form->PageControl1->isTabEnabled(Form->PageControl1->indexOf(Form->SerialCommTabSheet)));
        Form->HostEdit->setText(QStringLiteral("127.0.0.1"));
        SaveScreenshot(*Form, QStringLiteral("ConnectionOptionsNetwork.png"));

        // Leaving the Network page with a valid host must raise no message.
        Form->PageControl1->setCurrentWidget(Form->TransactionMgmtTabSheet);
        QCOMPARE(Watcher.MessageTexts(), QStringList());
        Click(Form->ConnectionModeRadioGroup, cmServer);
        QVERIFY(!Form->ConnectTimeoutEdit->isEnabled());
        QVERIFY(!Form->ConnectTimeoutLabel->isEnabled());
        // The server mode greys only the connect timeout and its label; the host remains editable.
        QVERIFY(Form->HostEdit->isEnabled());
        Click(Form->ConnectionModeRadioGroup, cmClient);
        QVERIFY(Form->ConnectTimeoutEdit->isEnabled());

        // Back to a serial port from another page: that page stays in front.
        Click(Form->PortKindRadioGroup, TForm::pkSerial);
        QCOMPARE(Form->PageControl1->currentWidget(), Form->TransactionMgmtTabSheet);
        QCOMPARE(Otherwise(SerialOnly, true), QStringList());
        QCOMPARE(Otherwise(NetworkOnly, false), QStringList());
        QVERIFY(!Form->DTREnabledCheckBox->isEnabled());
        // From the Network page, the serial page comes to the front.
        Click(Form->PortKindRadioGroup, TForm::pkNetwork);
        // The page is set by hand, so the switch back starts from the Network page.
        Form->PageControl1->setCurrentWidget(Form->NetworkTabSheet);
        Click(Form->PortKindRadioGroup, TForm::pkSerial);
        QCOMPARE(Form->PageControl1->currentWidget(), Form->SerialCommTabSheet);
        QVERIFY(Form->RTUDefaultsButton->isEnabled());
    }

    // Each row gives the typed host and port, the protocol index, the stored port name, the
    // resulting transmission mode and the host the dialog shows on reload.
    void NetworkAppliedAndLoadedBack_data() {
        QTest::addColumn<QString>("Host");
        QTest::addColumn<QString>("Port");
        QTest::addColumn<int>("Protocol");
        QTest::addColumn<QString>("PortName");
        QTest::addColumn<int>("Mode");
        QTest::addColumn<QString>("HostShown"); // when the dialog shows the connection again
        QTest::newRow("IPv4, Modbus TCP")
            << "127.0.0.1"
            << "1502" << int(TForm::npModbusTcp) << "tcp://127.0.0.1:1502" << int(tmTCP) << "127.0.0.1";
        // Blanks around the host are trimmed. "$1F6" is 1*256 + 15*16 + 6 = 502.
        QTest::newRow("name with blanks, hexadecimal port, RTU over TCP")
            << " plc-7.local "
            << "$1F6" << int(TForm::npRtuOverTcp) << "tcp://plc-7.local:502" << int(tmRTU) << "plc-7.local";
        // An IPv6 address is wrapped in brackets in the stored name, so the port's colon stays
        // unambiguous.
        QTest::newRow("IPv6, ASCII over TCP")
            << "::1"
            << "502" << int(TForm::npAsciiOverTcp) << "tcp://[::1]:502" << int(tmASCII) << "::1";
        // Brackets typed around the address are accepted and dropped on reload. The zone after '%'
        // is kept, and 65535 is the largest port accepted.
        QTest::newRow("IPv6 in brackets, with a zone")
            << "[fe80::1%eth0]"
            << "65535" << int(TForm::npModbusTcp) << "tcp://[fe80::1%eth0]:65535" << int(tmTCP)
            << "fe80::1%eth0";
    }

    // OK writes the port "tcp://HOST:PORT", the protocol's mode and the
    // connect timeout, turns the echo off and leaves the other serial settings
    // as they were, edited or not; the dialog shows the connection so again.
    void NetworkAppliedAndLoadedBack() {
        QFETCH(QString, Host);
        QFETCH(QString, Port);
        QFETCH(int, Protocol);
        QFETCH(QString, PortName);
        QFETCH(int, Mode);
        QFETCH(QString, HostShown);
        TModbusConnection C(nullptr);
        C.SetPort("/dev/ttyS3");
        C.SetBaudRate(br9600);
        C.SetTransmissionMode(tmASCII);
        C.SetEchoQueryBeforeReply(true);
        TModalWatcher Watcher;
        WhenDialogShown([&](TForm& Form) {
            // Serial edits made before switching to the network port are not applied: the baud
            // rate stays 9600.
            Form.BaudRateComboBox->setCurrentIndex(br4800);
            Form.SilentIntervalEdit->setText(QStringLiteral("x")); // not checked for a network port
            Click(Form.PortKindRadioGroup, TForm::pkNetwork);
            Form.HostEdit->setText(Host);
            Form.PortNumberEdit->setText(Port);
            Click(Form.ProtocolRadioGroup, Protocol);
            Form.ConnectTimeoutEdit->setText(QStringLiteral("1500"));
            Form.OKButton->click();
        });
        QVERIFY(EditModbusConnection(C, QStringLiteral("Options")));
        QCOMPARE(Watcher.MessageTexts(), QStringList());
        QCOMPARE(QString::fromStdString(C.Port()), PortName);
        QVERIFY(C.IsTcp());
        QCOMPARE(int(C.TransmissionMode()), Mode);
        QCOMPARE(C.ConnectTimeout(), 1500u);
        QCOMPARE(C.BaudRate(), br9600);
        // The unchecked "x" left the silent interval at 4.
        QCOMPARE(C.SilentInterval(), 4u);
        // A socket echoes nothing; a single write's reply is no echo of it.
        QVERIFY(!C.EchoQueryBeforeReply());

        // Reopens the dialog on the updated connection to check that the stored port name is read
        // back into the network controls.
        const auto Form = ShowFor(C);
        QCOMPARE(TForm::ItemIndex(Form->PortKindRadioGroup), int(TForm::pkNetwork));
        QCOMPARE(Form->PageControl1->currentWidget(), Form->NetworkTabSheet);
        QCOMPARE(Form->HostEdit->text(), HostShown);
        QCOMPARE(Form->PortNumberEdit->text(), PortName.section(QLatin1Char(':'), -1));
        QCOMPARE(TForm::ItemIndex(Form->ProtocolRadioGroup), Protocol);
        QCOMPARE(Form->ConnectTimeoutEdit->text(), QStringLiteral("1500"));
        // The serial port box is empty for a network port.
        QCOMPARE(Form->PortComboBox->currentText(), QString());
        // The page widget itself is disabled here, although its tab is still selectable, as the
        // previous test showed.
        QVERIFY(!Form->SerialCommTabSheet->isEnabled());
    }

    // Each row gives host, port, timeout and mode. Edit names the control that must take the
    // focus, and Message is the error without its final full stop.
    void NetworkEntriesChecked_data() {
        QTest::addColumn<QString>("Host");
        QTest::addColumn<QString>("Port");
        QTest::addColumn<QString>("Timeout");
        QTest::addColumn<bool>("Server");
        QTest::addColumn<QString>("Edit");    // the one that takes the focus
        QTest::addColumn<QString>("Message"); // empty: accepted
        const QString BadHost = QStringLiteral("'%1' is not a valid host name or IP address");
        const QString PortRange = QStringLiteral("Value must be between 1 and 65535");
        QTest::newRow("no host") << ""
                                 << "502"
                                 << "3000" << false << "HostEdit"
                                 << "The host name or IP address is missing";
        QTest::newRow("blank inside the host") << "my plc"
                                               << "502"
                                               << "3000" << false << "HostEdit" << BadHost.arg("my plc");
        QTest::newRow("user part") << "admin@plc"
                                   << "502"
                                   << "3000" << false << "HostEdit" << BadHost.arg("admin@plc");
        // Brackets are accepted around an IPv6 address but not around an IPv4 address.
        QTest::newRow("IPv4 in brackets") << "[10.0.0.1]"
                                          << "502"
                                          << "3000" << false << "HostEdit" << BadHost.arg("[10.0.0.1]");
        QTest::newRow("scheme typed into the host")
            << "tcp://plc"
            << "502"
            << "3000" << false << "HostEdit" << BadHost.arg("tcp://plc");
        // The port range is 1 to 65535, so both 0 and 65536 are refused.
        QTest::newRow("port 0") << "plc"
                                << "0"
                                << "3000" << false << "PortNumberEdit" << PortRange;
        QTest::newRow("port beyond 65535") << "plc"
                                           << "65536"
                                           << "3000" << false << "PortNumberEdit" << PortRange;
        QTest::newRow("port no number") << "plc"
                                        << "502a"
                                        << "3000" << false << "PortNumberEdit"
                                        << "'502a' is not a valid integer value";
        QTest::newRow("connect timeout 0") << "plc"
                                           << "502"
                                           << "0" << false << "ConnectTimeoutEdit"
                                           << "Value must be between 1 and 4294967295";
        QTest::newRow("connect timeout unchecked for a server") << "0.0.0.0"
                                                                << "502"
                                                                << "0" << true << ""
                                                                << "";
        QTest::newRow("IPv6 with a zone") << "fe80::1%eth0"
                                          << "502"
                                          << "3000" << false << ""
                                          << "";
    }

    // The Network page is checked when it is left and by OK: a failing entry
    // keeps the page in front, shows the message, takes the focus and keeps
    // the dialog open.
    void NetworkEntriesChecked() {
        QFETCH(QString, Host);
        QFETCH(QString, Port);
        QFETCH(QString, Timeout);
        QFETCH(bool, Server);
        QFETCH(QString, Edit);
        QFETCH(QString, Message);
        TModbusConnection C(nullptr);
        C.SetConnectionMode(Server ? cmServer : cmClient);
        TModalWatcher Watcher;
        const auto Form = ShowFor(C);
        // Choosing the network port brings the Network page to the front, so the next page change
        // is leaving that page.
        Click(Form->PortKindRadioGroup, TForm::pkNetwork);
        Form->HostEdit->setText(Host);
        Form->PortNumberEdit->setText(Port);
        Form->ConnectTimeoutEdit->setText(Timeout);
        Form->OKButton->setFocus();
        // Leaving the Network page runs its check.
        Form->PageControl1->setCurrentWidget(Form->TransactionMgmtTabSheet);
        if (Message.isEmpty()) {
            QCOMPARE(Watcher.MessageTexts(), QStringList());
            QCOMPARE(Form->PageControl1->currentWidget(), Form->TransactionMgmtTabSheet);
            // ShowFor did not use a modal loop, so an accepted OK is seen as the form being
            // hidden.
            Form->OKButton->click();
            QVERIFY(!Form->isVisible());
            return;
        }
        QCOMPARE(Watcher.MessageTexts(), QStringList({Message + QLatin1Char('.')}));
        QCOMPARE(Form->PageControl1->currentWidget(), Form->NetworkTabSheet);
        QCOMPARE(Form->focusWidget(), Form->findChild<QLineEdit*>(Edit));
        // OK repeats the check, which fails again, adds a second message and keeps the dialog
        // visible.
        Form->OKButton->click();
        QVERIFY(Form->isVisible());
        QCOMPARE(Watcher.MessageTexts().size(), 2);
    }

    // A network address typed as a serial port would be opened with the
    // serial framing: the dialog sends it to the Network page.
    void NetworkAddressTypedAsASerialPortIsRefused() {
        TModbusConnection C(nullptr);
        TModalWatcher Watcher;
        const auto Form = ShowFor(C);
        Form->PortComboBox->setEditText(QStringLiteral("TCP://127.0.0.1:502"));
        Form->OKButton->click();
        QVERIFY(Form->isVisible());
        QCOMPARE(
            Watcher.MessageTexts(),
            QStringList({QStringLiteral("'TCP://127.0.0.1:502' is a network address: choose Network (TCP) "
                                        "and enter its host and port number.")}));
    }

    // A settings file that never used a network port keeps every line when
    // the options are saved.
    void SerialSettingsKeepEveryLine() {
        // A hand-written file with a comment line, CRLF endings and an explicit value for every
        // serial key. An OK without changes must rewrite it byte for byte.
        QuorvelTest::TPtyPair Line;
        TDataDir Dir;
        Dir.CopyIntroduction();
        const QByteArray Stored = QStringLiteral("; by hand\r\n"
                                                 "[General]\r\n"
                                                 "LogTransactionsToFile=0\r\n"
                                                 "[ModbusConnection1]\r\n"
                                                 "BaudRate=6\r\n"
                                                 "ConnectionMode=0\r\n"
                                                 "DataBits=0\r\n"
                                                 "DTREnabled=1\r\n"
                                                 "EchoQueryBeforeReply=0\r\n"
                                                 "FlowControl=0\r\n"
                                                 "MaxRetries=1\r\n"
                                                 "Parity=2\r\n"
                                                 "Port=%1\r\n"
                                                 "ReceiveTimeout=1000\r\n"
                                                 "RefetchDelay=0\r\n"
                                                 "RTSEnabled=1\r\n"
                                                 "SendTimeout=1000\r\n"
                                                 "SilentInterval=1000\r\n"
                                                 "StopBits=0\r\n"
                                                 "ThreadPriority=3\r\n"
                                                 "TransmissionMode=1\r\n"
                                                 "TurnaroundDelay=100\r\n"
                                                 "[ModbusClient1]\r\n"
                                                 "ServerAddress=1\r\n"
                                                 "[ModbusServer1]\r\n"
                                                 "Address=1\r\n")
                                      .arg(QString::fromStdString(Line.SlavePath()))
                                      .toUtf8();
        // Written directly rather than through WriteSettings, so the exact bytes and line endings
        // are under the test's control.
        Dir.Write(Settings, Stored);
        TModalWatcher Watcher;
        TQuorvelDemoMainForm Form(nullptr, Dir.Path());
        QVERIFY(Form.ModbusConnection1->Active());
        bool Serial = false;
        WhenDialogShown([&](TForm& Dialog) {
            Serial = TForm::ItemIndex(Dialog.PortKindRadioGroup) == TForm::pkSerial;
            Dialog.OKButton->click();
        });
        MenuItem(Form, "ToolsConnectionOptionsItem")->trigger();
        QVERIFY(Serial);
        QCOMPARE(Watcher.MessageTexts(), QStringList());
        // Compared as text so that a failure prints readable differences.
        QCOMPARE(QString::fromUtf8(Dir.Read(Settings)), QString::fromUtf8(Stored));
    }

    // Rows give the [ModbusConnection1] lines, an optional --port value, and the expected mode,
    // connect timeout and rejected keys.
    void NetworkSettingsLoad_data() {
        QTest::addColumn<QStringList>("Lines");
        QTest::addColumn<QString>("PortOverride"); // --port
        QTest::addColumn<int>("Mode");
        QTest::addColumn<uint>("ConnectTimeout");
        QTest::addColumn<QStringList>("Rejected"); // keys named by a log line
        // <free>: a loopback port nothing listens on; <missing>: a serial port that is not there.
        const QString Port = QStringLiteral("Port=tcp://127.0.0.1:<free>");
        QTest::newRow("RTU over TCP")
            << QStringList{Port, "TransmissionMode=1", "NetworkProtocol=1", "ConnectTimeout=1500"} << ""
            << int(tmRTU) << 1500u << QStringList();
        // Without NetworkProtocol a network port uses Modbus TCP regardless of TransmissionMode=1,
        // and the connect timeout is 3000.
        QTest::newRow("Modbus TCP without the keys")
            << QStringList{Port, "TransmissionMode=1"} << "" << int(tmTCP) << 3000u << QStringList();
        // Out-of-range values are each named by a log line, and the defaults are used in their
        // place.
        QTest::newRow("values out of range")
            << QStringList{Port, "NetworkProtocol=3", "ConnectTimeout=0"} << "" << int(tmTCP) << 3000u
            << QStringList{"NetworkProtocol", "ConnectTimeout"};
        // For a serial port TransmissionMode=1 gives tmASCII, and NetworkProtocol is not applied.
        QTest::newRow("a serial port ignores the protocol")
            << QStringList{"Port=<missing>", "TransmissionMode=1", "NetworkProtocol=0"} << "" << int(tmASCII)
            << 3000u << QStringList();
        // The command-line network port replaces the file's serial port; this row expects tmASCII
        // and the default timeout.
        QTest::newRow("network port given on the command line")
            << QStringList{"Port=<missing>", "TransmissionMode=1", "NetworkProtocol=2"}
            << "tcp://127.0.0.1:<free>" << int(tmASCII) << 3000u << QStringList();
        QTest::newRow("serial port given on the command line")
            << QStringList{Port, "TransmissionMode=1", "NetworkProtocol=0"} << "<missing>" << int(tmASCII)
            << 3000u << QStringList();
    }

    // The network's keys as the window reads them, the dialog's view of them,
    // and a refused network port's open failure with the system's reason.
    void NetworkSettingsLoad() {
        // Exercises loading: the values read, the rejected keys, the untouched file, the failure
        // message for a network port, and what the dialog then shows.
        QFETCH(QStringList, Lines);
        QFETCH(QString, PortOverride);
        QFETCH(int, Mode);
        QFETCH(uint, ConnectTimeout);
        QFETCH(QStringList, Rejected);
        TDataDir Dir;
        Dir.CopyIntroduction();
        // A port nothing listens on: the connection is refused at once.
        QTcpServer Probe;
        QVERIFY(Probe.listen(QHostAddress::LocalHost));
        const quint16 Free = Probe.serverPort();
        Probe.close();
        // Substitutes both placeholders in the settings lines and in the override. An empty
        // override stays empty.
        const auto Filled = [&](QString Text) {
            return Text.replace(QStringLiteral("<free>"), QString::number(Free))
                .replace(QStringLiteral("<missing>"), Dir.MissingPort());
        };
        for (QString& L : Lines)
            L = Filled(L);
        Dir.WriteSettings(QStringList{QStringLiteral("[ModbusConnection1]")} + Lines);
        const QByteArray Stored = Dir.Read(Settings);
        TModalWatcher Watcher;
        // The third argument is the --port override; an empty one leaves the file's port in place.
        TQuorvelDemoMainForm Form(nullptr, Dir.Path(), Filled(PortOverride));
        const TModbusConnection& C = *Form.ModbusConnection1;
        // Each row ends closed: either the serial port is missing or the network port refuses.
        QVERIFY(!C.Active());
        QCOMPARE(int(C.TransmissionMode()), Mode);
        QCOMPARE(C.ConnectTimeout(), ConnectTimeout);
        // The second blank-separated word of each "Setting " log line is taken as a key name;
        // "Setting ConnectTimeout ..." gives ConnectTimeout.
        QStringList Named;
        for (const QString& Text : LogTexts(Form))
            if (Text.startsWith(QStringLiteral("Setting ")))
                Named << Text.section(QLatin1Char(' '), 1, 1);
        QCOMPARE(Named, Rejected);
        // Loading, even with rejected values or an override, leaves the settings file untouched.
        QCOMPARE(Dir.Read(Settings), Stored);
        if (C.IsTcp()) {
            const QString Name = QStringLiteral("tcp://127.0.0.1:%1").arg(Free);
            // The failure line for a network port uses the same "Could not open serial port"
            // wording, followed by the name and the system's reason in parentheses.
            QVERIFY2(LogTexts(Form).contains(
                         QStringLiteral("Failed to open Modbus connection. Could not open serial port "
                                        "(%1: Connection refused)")
                             .arg(Name)),
                     qPrintable(LogTexts(Form).join(QLatin1Char('\n'))));
        }

        int Kind = -1;
        int Protocol = -1;
        QString Host, Number;
        // Records what the dialog shows, then cancels so that nothing changes.
        WhenDialogShown([&](TForm& Dialog) {
            Kind = TForm::ItemIndex(Dialog.PortKindRadioGroup);
            Protocol = TForm::ItemIndex(Dialog.ProtocolRadioGroup);
            Host = Dialog.HostEdit->text();
            Number = Dialog.PortNumberEdit->text();
            Dialog.CancelButton->click();
        });
        MenuItem(Form, "ToolsConnectionOptionsItem")->trigger();
        QCOMPARE(Kind, int(C.IsTcp() ? TForm::pkNetwork : TForm::pkSerial));
        if (C.IsTcp()) {
            // The protocol shown must match the loaded transmission mode under the form's
            // ModeProtocol mapping.
            QCOMPARE(Protocol, TForm::ModeProtocol(C.TransmissionMode()));
            QCOMPARE(Host, QStringLiteral("127.0.0.1"));
            QCOMPARE(Number, QString::number(Free));
        }
    }

    // A bad network port name from the file or the command line: the open
    // failure says what is wrong with it.
    void BadNetworkPortNameIsExplained_data() {
        // Each row gives a malformed network port name and the explanation its open failure must
        // carry.
        QTest::addColumn<QString>("Port");
        QTest::addColumn<QString>("Reason");
        QTest::newRow("no port") << "tcp://plc"
                                 << "'tcp://plc' has no port: write tcp://HOST:PORT";
        QTest::newRow("no host") << "tcp://:502"
                                 << "'tcp://:502' has no host: write tcp://HOST:PORT";
        QTest::newRow("port 0") << "tcp://plc:0"
                                << "bad port number '0' in 'tcp://plc:0' (1 to 65535)";
        QTest::newRow("bad host") << "tcp://p l c:502"
                                  << "bad host name 'p l c' in 'tcp://p l c:502'";
    }

    void BadNetworkPortNameIsExplained() {
        QFETCH(QString, Port);
        QFETCH(QString, Reason);
        TDataDir Dir;
        // The file names a missing serial port, so the only candidate is the bad name given on the
        // command line.
        WriteSettingsFor(Dir, Dir.MissingPort());
        TModalWatcher Watcher;
        // The bad name arrives as the --port override.
        TQuorvelDemoMainForm Form(nullptr, Dir.Path(), Port);
        QVERIFY(!Form.ModbusConnection1->Active());
        // arg(Port, Reason) fills %1 and %2 in one pass, so a '%' inside the port name cannot be
        // mistaken for a placeholder.
        const QString Line =
            QStringLiteral("Failed to open Modbus connection. Could not open serial port (%1: %2)")
                .arg(Port, Reason);
        QVERIFY2(LogTexts(Form).contains(Line), qPrintable(LogTexts(Form).join(QLatin1Char('\n'))));
    }

    // --port replaces the settings' port for the run without writing it; the
    // next saved change stores it.
    void PortFromTheCommandLine() {
        // The file names a missing port, but the override points at a real pseudo-terminal, so the
        // connection opens on the override.
        QuorvelTest::TPtyPair Line;
        const QString Path = QString::fromStdString(Line.SlavePath());
        TDataDir Dir;
        WriteSettingsFor(Dir, Dir.MissingPort());
        const QByteArray Stored = Dir.Read(Settings);
        TModalWatcher Watcher;
        TQuorvelDemoMainForm Form(nullptr, Dir.Path(), Path);
        QCOMPARE(Watcher.MessageTexts(), QStringList());
        QVERIFY(Form.ModbusConnection1->Active());
        QCOMPARE(Form.ModbusConnection1->Port(), Path.toStdString());
        QVERIFY(LogTexts(Form).contains(QStringLiteral("Opening Modbus connection on %1...").arg(Path)));
        // The override is used for the run without being written.
        QCOMPARE(Dir.Read(Settings), Stored);

        // The answer "17" is what the client options command receives, as the saved ServerAddress
        // shows.
        Watcher.Answer(QStringLiteral("17"));
        MenuItem(Form, "ToolsClientOptionsItem")->trigger();
        QCOMPARE(Setting(Dir, QStringLiteral("ServerAddress")), QStringLiteral("17"));
        // Saving after another change also stores the port taken from the command line.
        QCOMPARE(Setting(Dir, QStringLiteral("Port")), Path);
    }
};

QUORVEL_DEMO_SUITE(ConnectionEditorTest);

#include "ConnectionEditorTest.moc"
