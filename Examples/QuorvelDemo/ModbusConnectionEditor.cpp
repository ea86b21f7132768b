/*
 * Builds and runs the connection options dialog. The constructor fills the radio groups and lists
 * and wires each control to its handler. LoadFromConnection copies a connection into the controls
 * without running any handler, and FormShow then brings the dependent controls in line once the
 * dialog is shown. Leaving a tab page or pressing OK runs the page checks, which raise an error
 * and move the focus to the offending edit; fShownPage records which page a check belongs to.
 * EditModbusConnection drives the whole cycle: fill, run modally, then on acceptance close the
 * connection where needed, apply the controls and reopen it.
 */
#include "ModbusConnectionEditor.h"

#include "IntegerConversion.h"
#include "NetworkAddress.h"
#include "QuorvelDemoApplication.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCompleter>
#include <QGridLayout>
#include <QRadioButton>
#include <QShowEvent>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace Quorvel;

namespace {

// Held as a 64-bit value so it can serve as CheckEditValue's upper bound, and so that a value
// passing that check converts to uint32 unchanged.
constexpr std::int64_t MaxUInt32 = std::numeric_limits<std::uint32_t>::max();

// The entries of the baud rate list; entry i is the TBaudRate of ordinal i.
const char* const BaudRateItems[] = {"110",    "300",    "600",    "1200",  "2400",  "4800",
                                     "9600",   "14400",  "19200",  "38400", "56000", "57600",
                                     "115200", "128000", "256000", "Custom"};
// Ties the list to the enum: brCustom must be the last ordinal, so the combo box index and the
// TBaudRate ordinal stay the same number.
static_assert(std::size(BaudRateItems) == brCustom + 1);

// Puts the focus on Control where it can take it, and raises Message.
[[noreturn]] void FailAt(QWidget* Control, const std::string& Message) {
    // Focus is only moved where it can land; the error is raised either way, so a hidden or
    // disabled control still stops the caller.
    if (Control->isVisible() && Control->isEnabled())
        Control->setFocus();
    throw EQuorvelError(Message);
}

// The ordinal if it names an item of a list of Count, else the default.
template <typename T>
int ItemOrDefault(T Value, int Count, T Default) {
    // For example, a stored flow control of 5 with Count 4 gives fcNone's ordinal, while 2 gives
    // 2; a negative ordinal also falls back to the default.
    const int Ordinal = static_cast<int>(Value);
    return Ordinal >= 0 && Ordinal < Count ? Ordinal : static_cast<int>(Default);
}

} // namespace

// --- Construction -----------------------------------------------------------------------

TModbusConnectionEditForm::TModbusConnectionEditForm(QWidget* AOwner) : QDialog(AOwner) {
    // Must come first: every control used below, and the group boxes SetRadioItems fills, are
    // created here.
    setupUi(this);

    SetRadioItems(DataBitsRadioGroup, {QStringLiteral("7 bits"), QStringLiteral("8 bits")}, 2);
    SetRadioItems(ParitySchemeRadioGroup,
                  {QStringLiteral("None"), QStringLiteral("Odd"), QStringLiteral("Even")}, 1);
    SetRadioItems(StopBitsRadioGroup, {QStringLiteral("1 bit"), QStringLiteral("2 bits")}, 2);
    SetRadioItems(FlowControlRadioGroup,
                  {QStringLiteral("None"), QStringLiteral("RTS Toggle"), QStringLiteral("RTS/CTS"),
                   QStringLiteral("DTR/DSR")},
                  1);
    SetRadioItems(TransmissionModeRadioGroup, {QStringLiteral("RTU"), QStringLiteral("ASCII")}, 2);
    SetRadioItems(ConnectionModeRadioGroup, {QStringLiteral("Client"), QStringLiteral("Server")}, 2);
    SetRadioItems(PortKindRadioGroup, {QStringLiteral("Serial Port"), QStringLiteral("Network (TCP)")}, 2);
    SetRadioItems(
        ProtocolRadioGroup,
        {QStringLiteral("Modbus TCP"), QStringLiteral("RTU over TCP"), QStringLiteral("ASCII over TCP")}, 1);
    SetRadioItems(ThreadPriorityRadioGroup,
                  {QStringLiteral("Idle"), QStringLiteral("Lowest"), QStringLiteral("Lower"),
                   QStringLiteral("Normal"), QStringLiteral("Higher"), QStringLiteral("Highest"),
                   QStringLiteral("Time Critical")},
                  2);

    // The machine's ports, sorted; any other name may be typed. A typed name
    // is taken exactly as it stands: no case-blind completion, and Return
    // confirms the dialog instead of adding the name to the list.
    std::vector<std::string> Ports;
    // Sorted without regard to case, with ties broken by case-sensitive order so the result is
    // fixed: "COM1" and "com1" compare equal case-blind, then "COM1" < "com1" puts the upper-case
    // one first.
    EnumSerialPorts(Ports);
    QStringList PortNames;
    for (const std::string& Port : Ports)
        PortNames << QString::fromStdString(Port);
    std::sort(PortNames.begin(), PortNames.end(), [](const QString& A, const QString& B) {
        const int Order = A.compare(B, Qt::CaseInsensitive);
        return Order != 0 ? Order < 0 : A < B;
    });
    PortComboBox->addItems(PortNames);
    // The combo box may have no completer, so it is checked before use.
    if (QCompleter* Completer = PortComboBox->completer())
        Completer->setCaseSensitivity(Qt::CaseSensitive);

    for (const char* Item : BaudRateItems)
        BaudRateComboBox->addItem(QLatin1String(Item));

    // Set before the currentChanged connection below, so no check runs; fShownPage must match the
    // front page before the first tab change, because PageControl1Changing checks the page it
    // names.
    PageControl1->setCurrentWidget(SerialCommTabSheet);
    fShownPage = PageControl1->currentIndex();

    // Turns a handler member into a slot that runs it through RunHandler with this form.
    const auto Handle = [this](void (TModbusConnectionEditForm::*Handler)()) {
        return [this, Handler] { RunHandler(this, [this, Handler] { (this->*Handler)(); }); };
    };
    connect(BaudRateComboBox, &QComboBox::currentIndexChanged, this,
            Handle(&TModbusConnectionEditForm::BaudRateComboBoxClick));
    const auto OnClick = [&](QGroupBox* Group, void (TModbusConnectionEditForm::*Handler)()) {
        // Finds the button group SetRadioItems created in the group box, so the SetRadioItems
        // calls above must come first. idClicked fires on a click or click(), not on setChecked.
        connect(Group->findChild<QButtonGroup*>(), &QButtonGroup::idClicked, this, Handle(Handler));
    };
    OnClick(FlowControlRadioGroup, &TModbusConnectionEditForm::FlowControlRadioGroupClick);
    OnClick(TransmissionModeRadioGroup, &TModbusConnectionEditForm::TransmissionModeRadioGroupClick);
    OnClick(ConnectionModeRadioGroup, &TModbusConnectionEditForm::ConnectionModeRadioGroupClick);
    OnClick(PortKindRadioGroup, &TModbusConnectionEditForm::PortKindRadioGroupClick);
    connect(RTUDefaultsButton, &QPushButton::clicked, this,
            Handle(&TModbusConnectionEditForm::RTUDefaultsButtonClick));
    connect(ASCIIDefaultsButton, &QPushButton::clicked, this,
            Handle(&TModbusConnectionEditForm::ASCIIDefaultsButtonClick));
    connect(OKButton, &QPushButton::clicked, this, Handle(&TModbusConnectionEditForm::OKButtonClick));
    // Cancel closes at once: no page is checked.
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(PageControl1, &QTabWidget::currentChanged, this,
            [this](int Index) { RunHandler(this, [this, Index] { PageControl1Changing(Index); }); });
}

// The layout and button group are children of Group, so ItemIndex and SetItemIndex find the group
// by findChild; each button's id is its ordinal.
void TModbusConnectionEditForm::SetRadioItems(QGroupBox* Group, const QStringList& Captions, int Columns) {
    auto* Layout = new QGridLayout(Group);
    // Tight rows: the serial page holds seven groups in the dialog's fixed size.
    Layout->setContentsMargins(6, 2, 6, 2);
    Layout->setVerticalSpacing(0);
    auto* Items = new QButtonGroup(Group);
    // Rows rounded up: 7 thread priorities in 2 columns give (7 + 1) / 2 = 4 rows, so item 5 lands
    // at row 1, column 1.
    const int Rows = (static_cast<int>(Captions.size()) + Columns - 1) / Columns;
    for (int I = 0; I < Captions.size(); ++I) {
        auto* Button = new QRadioButton(Captions[I], Group);
        Button->setObjectName(Group->objectName() + QStringLiteral("Item%1").arg(I));
        Items->addButton(Button, I);
        // Items run down the first column, then the next.
        Layout->addWidget(Button, I % Rows, I / Rows);
    }
}

// checkedId gives -1 when no button is checked.
int TModbusConnectionEditForm::ItemIndex(const QGroupBox* Group) {
    return Group->findChild<QButtonGroup*>()->checkedId();
}

void TModbusConnectionEditForm::SetItemIndex(QGroupBox* Group, int Index) {
    // An index with no button (for example -1 or past the list) selects nothing and runs no
    // handler.
    QAbstractButton* Button = Group->findChild<QButtonGroup*>()->button(Index);
    if (Button == nullptr)
        return;
    // A click, so the group's handler updates what depends on it.
    Button->click();
}

// --- Filling and applying ---------------------------------------------------------------------

void TModbusConnectionEditForm::LoadFromConnection(const TModbusConnection& Connection) {
    // setChecked fires no idClicked, so no handler runs while filling; FormShow updates the
    // dependent controls later. button(Index) is used without a null check, so each index passed
    // must lie in its list, as ItemOrDefault and the ternaries below ensure.
    const auto Select = [](QGroupBox* Group, int Index) {
        Group->findChild<QButtonGroup*>()->button(Index)->setChecked(true);
    };
    // A network port fills the Network page, which comes to the front; the
    // serial port box is left empty then.
    const bool Network = Connection.IsTcp();
    const QString Port = QString::fromStdString(Connection.Port());
    Select(PortKindRadioGroup, Network ? pkNetwork : pkSerial);
    PortComboBox->setEditText(Network ? QString() : Port);
    // The split runs for either kind; for a serial port its Host still goes into HostEdit, while
    // the port number box shows 502.
    const TNetworkAddress Address = SplitTcpPortName(Port);
    HostEdit->setText(Address.Host);
    PortNumberEdit->setText(Network ? Address.Port : QStringLiteral("502")); // Modbus TCP's own port
    Select(ProtocolRadioGroup, Network ? ModeProtocol(Connection.TransmissionMode()) : npModbusTcp);
    ConnectTimeoutEdit->setText(QString::number(Connection.ConnectTimeout()));
    {
        // Blocked so that PageControl1Changing does not run and check a page while the controls
        // are only half filled.
        const QSignalBlocker Quiet(PageControl1);
        PageControl1->setCurrentWidget(Network ? NetworkTabSheet : SerialCommTabSheet);
    }
    // Kept in step with the page just set, since the blocked change never reached
    // PageControl1Changing.
    fShownPage = PageControl1->currentIndex();
    // The list has 16 entries; a stored ordinal past brCustom shows as 19200.
    BaudRateComboBox->setCurrentIndex(
        ItemOrDefault(Connection.BaudRate(), static_cast<int>(std::size(BaudRateItems)), br19200));
    CustomBaudRateEdit->setText(QString::number(Connection.CustomBaudRate()));
    EchoCheckBox->setChecked(Connection.EchoQueryBeforeReply());
    Select(DataBitsRadioGroup, ItemOrDefault(Connection.DataBits(), 2, db8));
    Select(ParitySchemeRadioGroup, ItemOrDefault(Connection.Parity(), 3, psEven));
    Select(StopBitsRadioGroup, ItemOrDefault(Connection.StopBits(), 2, sb1));
    Select(FlowControlRadioGroup, ItemOrDefault(Connection.FlowControl(), 4, fcNone));
    DTREnabledCheckBox->setChecked(Connection.DTREnabled());
    RTSEnabledCheckBox->setChecked(Connection.RTSEnabled());
    Select(TransmissionModeRadioGroup, ItemOrDefault(Connection.TransmissionMode(), 2, tmRTU));
    SilentIntervalEdit->setText(QString::number(Connection.SilentInterval()));
    // Any frame end other than feExpectedLength shows unchecked and is applied back as feSilence.
    FrameEndCheckBox->setChecked(Connection.FrameEnd() == feExpectedLength);
    Select(ConnectionModeRadioGroup, ItemOrDefault(Connection.ConnectionMode(), 2, cmClient));
    Select(ThreadPriorityRadioGroup, ItemOrDefault(Connection.ThreadPriority(), 7, tpNormal));
    RefetchDelayEdit->setText(QString::number(Connection.RefetchDelay()));
    SendTimeoutEdit->setText(QString::number(Connection.SendTimeout()));
    ReceiveTimeoutEdit->setText(QString::number(Connection.ReceiveTimeout()));
    MaxRetriesEdit->setText(QString::number(Connection.MaxRetries()));
    TurnaroundDelayEdit->setText(QString::number(Connection.TurnaroundDelay()));
}

bool TModbusConnectionEditForm::NeedsReopen(const TModbusConnection& Connection) const {
    // An inactive or designing connection takes every setting as it is, so it is never closed.
    if (!Connection.Active() || Connection.IsDesigning())
        return false;
    // The modem lines are not applied to a network port.
    const bool Lines = !NetworkSelected() && (ItemIndex(FlowControlRadioGroup) != Connection.FlowControl() ||
                                              DTREnabledCheckBox->isChecked() != Connection.DTREnabled() ||
                                              RTSEnabledCheckBox->isChecked() != Connection.RTSEnabled());
    return NewPort() != Connection.Port() || Lines ||
           NewTransmissionMode() != Connection.TransmissionMode() ||
           ItemIndex(ConnectionModeRadioGroup) != Connection.ConnectionMode();
}

void TModbusConnectionEditForm::ApplyToConnection(TModbusConnection& Connection) {
    // The checks have passed, so every edit converts and is in its range.
    const auto Value = [](QLineEdit* Edit, std::int64_t MinValue) {
        // Runs the edit's check again rather than trusting the page checks. Each edit is read only
        // under the same conditions in which its page check runs (custom baud rate, network
        // client's connect timeout and so on), so these calls succeed after a passing check.
        return static_cast<std::uint32_t>(CheckEditValue(Edit, MinValue, MaxUInt32));
    };
    const bool Client = ClientSelected();
    // A network port leaves the serial settings as they were: they mean
    // nothing on a socket, and the page that shows them is greyed out. The
    // echo is turned off there: a socket echoes nothing, and a reply that
    // repeats its query (a single write's) would be taken for the echo.
    const bool Serial = !NetworkSelected();
    // The port comes first, ahead of the settings that belong to it.
    Connection.SetPort(NewPort());
    if (Serial) {
        Connection.SetBaudRate(static_cast<TBaudRate>(BaudRateComboBox->currentIndex()));
        if (BaudRateComboBox->currentIndex() == brCustom)
            Connection.SetCustomBaudRate(Value(CustomBaudRateEdit, 0));
    }
    // On a network port this is always false, whatever the check box shows.
    Connection.SetEchoQueryBeforeReply(Serial && EchoCheckBox->isChecked());
    if (Serial) {
        Connection.SetDataBits(static_cast<TDataBits>(ItemIndex(DataBitsRadioGroup)));
        Connection.SetParity(static_cast<TParityScheme>(ItemIndex(ParitySchemeRadioGroup)));
        Connection.SetStopBits(static_cast<TStopBits>(ItemIndex(StopBitsRadioGroup)));
        Connection.SetFlowControl(static_cast<TFlowControl>(ItemIndex(FlowControlRadioGroup)));
        Connection.SetDTREnabled(DTREnabledCheckBox->isChecked());
        Connection.SetRTSEnabled(RTSEnabledCheckBox->isChecked());
    }
    Connection.SetTransmissionMode(NewTransmissionMode());
    if (Serial) {
        Connection.SetSilentInterval(Value(SilentIntervalEdit, 0));
        Connection.SetFrameEnd(FrameEndCheckBox->isChecked() ? feExpectedLength : feSilence);
    } else if (Client) {
        Connection.SetConnectTimeout(Value(ConnectTimeoutEdit, 1));
    }
    Connection.SetConnectionMode(static_cast<TConnectionMode>(ItemIndex(ConnectionModeRadioGroup)));
    Connection.SetThreadPriority(static_cast<TThreadPriority>(ItemIndex(ThreadPriorityRadioGroup)));
    // The refetch delay, retries and turnaround are client settings; a server leaves them as they
    // were.
    if (Client)
        Connection.SetRefetchDelay(Value(RefetchDelayEdit, 0));
    Connection.SetSendTimeout(Value(SendTimeoutEdit, 0));
    Connection.SetReceiveTimeout(Value(ReceiveTimeoutEdit, 0));
    if (Client) {
        Connection.SetMaxRetries(Value(MaxRetriesEdit, 1));
        Connection.SetTurnaroundDelay(Value(TurnaroundDelayEdit, 0));
    }
}

// --- Dependent controls ---------------------------------------------------------------------

void TModbusConnectionEditForm::showEvent(QShowEvent* Event) {
    QDialog::showEvent(Event);
    // Spontaneous show events come from the window system, for example on restoring a minimised
    // dialog; FormShow runs only when the program itself shows the dialog, which follows
    // LoadFromConnection.
    if (!Event->spontaneous())
        RunHandler(this, [this] { FormShow(); });
}

void TModbusConnectionEditForm::FormShow() {
    // Each handler is called directly because LoadFromConnection set the controls without firing
    // any of them. PortKindRadioGroupClick runs last; it repeats ConnectionModeRadioGroupClick and
    // PageControl1Change after the port kind is applied.
    BaudRateComboBoxClick();
    FlowControlRadioGroupClick();
    TransmissionModeRadioGroupClick();
    PageControl1Change();
    ConnectionModeRadioGroupClick();
    PortKindRadioGroupClick();
}

void TModbusConnectionEditForm::BaudRateComboBoxClick() {
    CustomBaudRateEdit->setVisible(BaudRateComboBox->currentIndex() == brCustom);
}

void TModbusConnectionEditForm::FlowControlRadioGroupClick() {
    const int Flow = ItemIndex(FlowControlRadioGroup);
    // The lines under flow control keep their check marks; they are applied as shown.
    DTREnabledCheckBox->setEnabled(Flow != fcDtrDsr);
    RTSEnabledCheckBox->setEnabled(Flow != fcRtsToggle && Flow != fcRtsCts);
}

void TModbusConnectionEditForm::TransmissionModeRadioGroupClick() {
    // The serial mode group has only RTU and ASCII, so any other index shows character times; "&"
    // marks the label's keyboard shortcut.
    Label3->setText(QStringLiteral("Silent &Interval [%1]:")
                        .arg(ItemIndex(TransmissionModeRadioGroup) == tmASCII
                                 ? QStringLiteral("milliseconds")
                                 : QStringLiteral("character times")));
}

void TModbusConnectionEditForm::ConnectionModeRadioGroupClick() {
    const bool Client = ClientSelected();
    for (QLineEdit* Edit : {RefetchDelayEdit, ReceiveTimeoutEdit, MaxRetriesEdit, TurnaroundDelayEdit})
        SetEditEnabled(Edit, Client);
    for (QLabel* Label : {RefetchDelayLabel, ReceiveTimeoutLabel, MaxRetriesLabel, TurnaroundDelayLabel})
        Label->setEnabled(Client);
    // Only a client connects; a server listens.
    const bool Connects = Client && NetworkSelected();
    SetEditEnabled(ConnectTimeoutEdit, Connects);
    ConnectTimeoutLabel->setEnabled(Connects);
}

void TModbusConnectionEditForm::PortKindRadioGroupClick() {
    const bool Network = NetworkSelected();
    // The whole serial page follows the choice; its controls keep their own
    // states (flow control's lines, the echo) for when it comes back.
    SerialCommTabSheet->setEnabled(!Network);
    SetEditEnabled(SilentIntervalEdit, !Network);
    SetEditEnabled(CustomBaudRateEdit, !Network);
    SetEditEnabled(HostEdit, Network);
    SetEditEnabled(PortNumberEdit, Network);
    for (QWidget* Control : {static_cast<QWidget*>(HostLabel), static_cast<QWidget*>(PortNumberLabel),
                             static_cast<QWidget*>(ProtocolRadioGroup)})
        Control->setEnabled(Network);
    // Redone because the connect timeout depends on the port kind as well as on the mode.
    ConnectionModeRadioGroupClick();
    // The chosen kind's page comes to the front in place of the other's.
    QWidget* Shown = PageControl1->currentWidget();
    // This change is not blocked, so PageControl1Changing runs and checks the page being left;
    // that check returns at once, since the port kind has already switched away from it.
    if (Network && Shown == SerialCommTabSheet)
        PageControl1->setCurrentWidget(NetworkTabSheet);
    else if (!Network && Shown == NetworkTabSheet)
        PageControl1->setCurrentWidget(SerialCommTabSheet);
    // Run again because the front page may have just changed.
    PageControl1Change();
}

void TModbusConnectionEditForm::SetEditEnabled(QLineEdit* Edit, bool Enabled) {
    Edit->setEnabled(Enabled);
    // A disabled edit looks like the dialog's face, an enabled one like a window.
    const QPalette Standard = QApplication::palette(Edit);
    QPalette Palette = Edit->palette();
    const QColor Face = Standard.color(QPalette::Active, QPalette::Button);
    const QColor Window = Standard.color(QPalette::Active, QPalette::Base);
    // Every colour group gets the same Base, so a disabled edit keeps the face colour even when
    // the window is inactive.
    for (const auto Group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        Palette.setColor(Group, QPalette::Base, Enabled ? Window : Face);
    Edit->setPalette(Palette);
}

void TModbusConnectionEditForm::PageControl1Change() {
    // Defaults apply only to serial framing, so the buttons work only on the serial page with a
    // serial port chosen.
    const bool Serial = PageControl1->currentWidget() == SerialCommTabSheet && !NetworkSelected();
    RTUDefaultsButton->setEnabled(Serial);
    ASCIIDefaultsButton->setEnabled(Serial);
}

// The tab widget changes its page before it tells: the page that was left is
// brought back for its check, and the change is made again only when the
// check passes. So the check's focus lands on a visible edit.
void TModbusConnectionEditForm::PageControl1Changing(int NewIndex) {
    // fShownPage still holds the page being left, since currentIndex already reports the new one.
    const int OldIndex = fShownPage;
    // The same index means no page was left, so there is nothing to check.
    if (NewIndex == OldIndex)
        return;
    {
        // Blocked so that turning back does not call this handler again.
        const QSignalBlocker Quiet(PageControl1);
        PageControl1->setCurrentIndex(OldIndex);
    }
    QWidget* Old = PageControl1->widget(OldIndex);
    // Any page that is neither the serial nor the network page is taken to be the transaction
    // page. A check that raises leaves the old page in front and fShownPage unchanged.
    if (Old == SerialCommTabSheet)
        CheckSerialCommPage();
    else if (Old == NetworkTabSheet)
        CheckNetworkPage();
    else
        CheckTransactionMgmtPage();
    {
        const QSignalBlocker Quiet(PageControl1);
        PageControl1->setCurrentIndex(NewIndex);
    }
    // Updated only after the checks pass, so a failed check keeps recording the page still shown.
    fShownPage = NewIndex;
    PageControl1Change();
}

void TModbusConnectionEditForm::SetDefaults(int DataBits, int Parity, int StopBits, int Mode,
                                            const QString& SilentInterval) {
    // SetItemIndex clicks, so the transmission mode's handler relabels the silent interval to
    // match the mode.
    SetItemIndex(DataBitsRadioGroup, DataBits);
    SetItemIndex(ParitySchemeRadioGroup, Parity);
    SetItemIndex(StopBitsRadioGroup, StopBits);
    SetItemIndex(TransmissionModeRadioGroup, Mode);
    SilentIntervalEdit->setText(SilentInterval);
}

void TModbusConnectionEditForm::RTUDefaultsButtonClick() {
    // RTU: 8 data bits, even parity, 1 stop bit, a silent interval of 4 (character times in RTU,
    // per the label).
    SetDefaults(db8, psEven, sb1, tmRTU, QStringLiteral("4"));
}

void TModbusConnectionEditForm::ASCIIDefaultsButtonClick() {
    // ASCII: 7 data bits, even parity, 1 stop bit, 1000 as the silent interval (milliseconds in
    // ASCII).
    SetDefaults(db7, psEven, sb1, tmASCII, QStringLiteral("1000"));
}

// --- Checks ---------------------------------------------------------------------------------------

bool TModbusConnectionEditForm::ClientSelected() const {
    return ItemIndex(ConnectionModeRadioGroup) == cmClient;
}

bool TModbusConnectionEditForm::NetworkSelected() const {
    return ItemIndex(PortKindRadioGroup) == pkNetwork;
}

// Any protocol index outside the two named ones, including -1 for none checked, gives tmTCP.
TTransmissionMode TModbusConnectionEditForm::ProtocolMode(int Protocol) {
    switch (Protocol) {
    case npRtuOverTcp:
        return tmRTU;
    case npAsciiOverTcp:
        return tmASCII;
    default:
        return tmTCP;
    }
}

// Any mode but RTU and ASCII shows as plain Modbus TCP.
int TModbusConnectionEditForm::ModeProtocol(TTransmissionMode Mode) {
    switch (Mode) {
    case tmRTU:
        return npRtuOverTcp;
    case tmASCII:
        return npAsciiOverTcp;
    default:
        return npModbusTcp;
    }
}

std::string TModbusConnectionEditForm::NewPort() const {
    // A serial port name is the combo box text exactly as typed, untrimmed.
    if (!NetworkSelected())
        return PortComboBox->currentText().toStdString();
    const std::optional<std::int64_t> Number = TextToInt64(PortNumberEdit->text());
    // A port number that does not convert or lies outside 1 to 65535 becomes 0; for example
    // "70000" gives port 0. CheckNetworkPage rejects such a number before OK accepts.
    const auto Port = static_cast<std::uint16_t>(Number && *Number >= 1 && *Number <= 65535 ? *Number : 0);
    return TcpPortName(HostEdit->text().trimmed(), Port).toStdString();
}

TTransmissionMode TModbusConnectionEditForm::NewTransmissionMode() const {
    return NetworkSelected() ? ProtocolMode(ItemIndex(ProtocolRadioGroup))
                             : static_cast<TTransmissionMode>(ItemIndex(TransmissionModeRadioGroup));
}

std::int64_t TModbusConnectionEditForm::CheckEditValue(QLineEdit* Edit, std::int64_t MinValue,
                                                       std::int64_t MaxValue) {
    const auto Fail = [Edit](const std::string& Message) { FailAt(Edit, Message); };
    // Example: "abc" fails as not an integer; "-1" against a minimum of 0 fails as out of range
    // with both bounds in the message. FailAt throws, so the dereferences below are reached only
    // with a value in range.
    const std::optional<std::int64_t> Value = TextToInt64(Edit->text());
    if (!Value)
        Fail(QStringLiteral("'%1' is not a valid integer value").arg(Edit->text()).toStdString());
    if (*Value < MinValue || *Value > MaxValue)
        Fail(EQuorvelError(qmValueOutOfRange, {MinValue, MaxValue}).what());
    return *Value;
}

void TModbusConnectionEditForm::CheckSerialCommPage() {
    // The echo of a query only matters to a client waiting for its reply.
    EchoCheckBox->setEnabled(ClientSelected());
    if (NetworkSelected())
        return;
    // A network address typed as a serial port would be opened with the
    // serial framing: the Network page is where it belongs.
    const QString Port = PortComboBox->currentText();
    // A port name that is a network address is rejected here, so the serial page cannot carry one
    // to NewPort.
    if (IsTcpPort(Port.toStdString()))
        FailAt(PortComboBox,
               QStringLiteral(
                   "'%1' is a network address: choose Network (TCP) and enter its host and port number")
                   .arg(Port)
                   .toStdString());
    // The custom rate is checked only when chosen, as ApplyToConnection reads it only then.
    if (BaudRateComboBox->currentIndex() == brCustom)
        CheckEditValue(CustomBaudRateEdit, 0, MaxUInt32);
    CheckEditValue(SilentIntervalEdit, 0, MaxUInt32);
}

void TModbusConnectionEditForm::CheckNetworkPage() {
    if (!NetworkSelected())
        return;
    // An empty message means the host is acceptable.
    const QString Problem = TcpHostProblem(HostEdit->text().trimmed());
    if (!Problem.isEmpty())
        FailAt(HostEdit, Problem.toStdString());
    CheckEditValue(PortNumberEdit, 1, 65535);
    if (ClientSelected())
        CheckEditValue(ConnectTimeoutEdit, 1, MaxUInt32);
}

void TModbusConnectionEditForm::CheckTransactionMgmtPage() {
    // The client-only edits are checked only for a client, as ApplyToConnection reads them only
    // then.
    const bool Client = ClientSelected();
    if (Client)
        CheckEditValue(RefetchDelayEdit, 0, MaxUInt32);
    CheckEditValue(SendTimeoutEdit, 0, MaxUInt32);
    CheckEditValue(ReceiveTimeoutEdit, 0, MaxUInt32);
    if (Client) {
        CheckEditValue(MaxRetriesEdit, 1, MaxUInt32);
        CheckEditValue(TurnaroundDelayEdit, 0, MaxUInt32);
    }
}

void TModbusConnectionEditForm::OKButtonClick() {
    // A failed check keeps the dialog open; its error goes to the error box.
    CheckSerialCommPage();
    CheckNetworkPage();
    CheckTransactionMgmtPage();
    accept();
}

// --- The dialog's use --------------------------------------------------------------------------

bool EditModbusConnection(TModbusConnection& Connection, const QString& Caption) {
    // A new form for each call, destroyed on return.
    TModbusConnectionEditForm Form;
    Form.setWindowTitle(Caption);
    Form.LoadFromConnection(Connection);
    if (Form.exec() != QDialog::Accepted)
        return false;

    // Must be asked before applying: it compares the controls with the connection's current
    // values, which would match once applied.
    const bool Reopen = Form.NeedsReopen(Connection);
    // Closed before any setter runs, because these settings only change while closed.
    if (Reopen)
        Connection.Close();
    try {
        Form.ApplyToConnection(Connection);
    } catch (...) {
        // The connection goes back to work with what was applied; should that
        // fail too, its error is the one that leaves.
        if (Reopen)
            Connection.Open();
        // The original error is raised again once the connection is reopened.
        throw;
    }
    if (Reopen)
        Connection.Open();
    return true;
}
