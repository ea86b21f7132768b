// The main window's client operation pages ("Discrete Access", "Register
// Access", "Server Diagnostics"): their buttons, edits and lists, and the
// reports of the client's completion events.
//
// A button checks the edits it needs, starts one request and logs its request
// line; the report follows whenever the client fires the command's event.
// Errors of buttons, edits and lists go to the standard error box; an error in
// a completion handler goes back to the library, which shows it.

#include "QuorvelDemoMain.h"

#include "IntegerConversion.h"
#include "QuorvelDemoApplication.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScopeGuard>
#include <QStringList>
#include <QTableWidget>

#include <functional>
#include <optional>
#include <stdexcept>

using namespace Quorvel;

namespace {

// Command titles of the request and completion lines.
const QString ReadCoilsTitle = QStringLiteral("Read Coils (code $01)");
// Each title is used in three places: the request line a button writes through LogInit, the
// completion line its handler writes through LogDone, and CommandTitle. The two lines of one
// transaction therefore always carry the same text, and editing a title here changes all three at
// once.
const QString ReadDiscreteInputsTitle = QStringLiteral("Read Discrete Inputs (code $02)");
const QString ReadHoldingRegistersTitle = QStringLiteral("Read Holding Registers (code $03)");
const QString ReadInputRegistersTitle = QStringLiteral("Read Input Registers (code $04)");
const QString WriteSingleCoilTitle = QStringLiteral("Write Single Coil (code $05)");
const QString WriteSingleRegisterTitle = QStringLiteral("Write Single Register (code $06)");
const QString ReadExceptionStatusTitle = QStringLiteral("Read Exception Status (code $07)");
const QString DiagnosticsTitle = QStringLiteral("Diagnostics (code $08)");
const QString WriteMultipleCoilsTitle = QStringLiteral("Write Multiple Coils (code $0F)");
const QString WriteMultipleRegistersTitle = QStringLiteral("Write Multiple Registers (code $10)");
const QString ReportServerIDTitle = QStringLiteral("Report Server ID (code $11)");
const QString MaskWriteRegisterTitle = QStringLiteral("Mask Write Register (code $16)");
const QString ReadWriteMultipleRegistersTitle = QStringLiteral("Read/Write Multiple Registers (code $17)");

// Edit limits: addresses and masks are 16-bit; the counts are the protocol's
// limits per command.
constexpr std::int64_t MaxWord = 65535;
// The count limits come from the library's Protocol constants rather than from numbers written
// here, so a change there reaches these edit checks. CheckEditValue takes each one as the upper
// bound and 1 as the lower bound, so a count of zero is never accepted.
constexpr std::int64_t MaxReadBitCount = Quorvel::Protocol::MaxReadBits;
constexpr std::int64_t MaxWriteBitCount = Quorvel::Protocol::MaxWriteBits;
constexpr std::int64_t MaxReadRegCount = Quorvel::Protocol::MaxReadRegisters;
constexpr std::int64_t MaxWriteRegCount = Quorvel::Protocol::MaxWriteRegisters;

// Row labels: "Coil %d" in the coil list, "Register %d" in the register list's
// address cells; the address follows the prefix.
const QString CoilLabel = QStringLiteral("Coil %1");
// 5 is the length of "Coil " in CoilLabel. For example, "Coil 12".mid(5) gives "12", which
// CoilListStart parses back into the start address. If the label's wording changes, this length
// must change with it.
constexpr int CoilPrefixLength = 5;
const QString RegisterLabel = QStringLiteral("Register %1");
// 9 is the length of "Register " in RegisterLabel. For example, "Register 40".mid(9) gives "40".
// This must stay in step with the label's text, for the same reason as CoilPrefixLength.
constexpr int RegisterPrefixLength = 9;

// The register list's columns: the value is the row's own text, the address
// its second cell.
constexpr int ValueColumn = 0;
constexpr int AddressColumn = 1;

// Passes one widget's events to a handler; the handler returns true for an
// event it has used up. Owned by the widget.
class TEventHook : public QObject {
public:
    using THandler = std::function<bool(QEvent*)>;

    // The hook is given Target as its parent, so it is deleted together with the widget and never
    // filters events for a widget that no longer exists. The filter is installed here, so every
    // event from now on passes through the handler.
    TEventHook(QObject* Target, THandler Handler) : QObject(Target), fHandler(std::move(Handler)) {
        Target->installEventFilter(this);
    }

protected:
    // If the handler returns true, the event stops here and the widget never sees it. If it
    // returns false, the event goes on to the widget unchanged. The watched object is ignored
    // because each hook watches exactly one widget.
    bool eventFilter(QObject*, QEvent* Event) override { return fHandler(Event); }

private:
    THandler fHandler;
};

// Runs Handler when Edit loses the focus to another control of the window,
// and when Enter is pressed in it (the value is taken without leaving the
// edit). The window itself losing the focus (a message box, another program)
// is no exit from the edit.
void OnExit(QLineEdit* Edit, QWidget* Parent, std::function<void()> Handler) {
    // The hook is created with new and becomes a child of Edit (see TEventHook). Nothing here
    // keeps a pointer to it or frees it.
    new TEventHook(Edit, [Parent, Handler = std::move(Handler)](QEvent* Event) {
        if (Event->type() == QEvent::FocusOut) {
            const Qt::FocusReason Reason = static_cast<QFocusEvent*>(Event)->reason();
            // ActiveWindowFocusReason means the whole window lost the focus, and PopupFocusReason
            // means a popup opened. In both cases the user has not moved to another control of the
            // window, so the list is not rebuilt.
            if (Reason != Qt::ActiveWindowFocusReason && Reason != Qt::PopupFocusReason)
                RunHandler(Parent, Handler);
        } else if (Event->type() == QEvent::KeyPress) {
            const int Key = static_cast<QKeyEvent*>(Event)->key();
            if (Key == Qt::Key_Return || Key == Qt::Key_Enter) {
                // Enter runs the same handler that a real exit runs. Returning true consumes the
                // key, so Enter does not travel any further once its value has been taken.
                RunHandler(Parent, Handler);
                return true;
            }
        }
        // Every other event, including every other key, goes on to the edit untouched.
        return false;
    });
}

// A single write button follows its count edit as it is typed in: a count of
// 1 enables it before the edit is left, so that a click on it is not lost.
// The click takes the focus, and leaving the edit applies the count first.
void FollowCount(QLineEdit* Count, QAbstractButton* SingleWrite) {
    // textEdited fires only for the user's own typing, not for setText. The button therefore
    // follows what is typed, not text the program puts into the edit.
    QObject::connect(Count, &QLineEdit::textEdited, SingleWrite, [SingleWrite](const QString& Text) {
        // Only a text that parses to 1 enables the button. "1", "$1" or "0x1" enable it, while
        // "12", "abc" or an empty edit disable it. UpdateCoilList and UpdateRegisterList set the
        // same state again from the row count once the edit is left.
        SingleWrite->setEnabled(TextToInt64(Text) == std::optional<std::int64_t>(1));
    });
}

[[noreturn]] void RaiseNotAnInteger(const QString& Text) {
    // The edit checks and both list readers share this message. The offending text is quoted
    // exactly as it stands.
    throw std::runtime_error(QStringLiteral("'%1' is not a valid integer value").arg(Text).toStdString());
}

// A whole number written by the lists themselves (a label's address, a value).
std::int32_t ListNumber(const QString& Text) {
    // The numbers read here are the ones the lists wrote themselves: label addresses up to the
    // start plus the count, and values that RegisterListViewEdited has folded into 16 bits. A
    // 32-bit parse holds all of them.
    const std::optional<std::int32_t> Value = TextToInt32(Text);
    if (!Value)
        RaiseNotAnInteger(Text);
    return *Value;
}

// A checked edit's value; CheckEditValue has accepted it.
std::int64_t EditValue(const QLineEdit* Edit) {
    // The text is parsed again instead of keeping the value CheckEditValue returned. The text is
    // the same, so a failure here can only mean the edit was not checked before this call.
    const std::optional<std::int64_t> Value = TextToInt64(Edit->text());
    if (!Value)
        RaiseNotAnInteger(Edit->text());
    return *Value;
}

std::uint16_t Word(std::int64_t Value) {
    // Keeps the low 16 bits: 65535 stays 65535, and 65536 would become 0. The callers here
    // range-check their values before passing them in.
    return static_cast<std::uint16_t>(Value);
}

QString CommandHint(const QString& Title, const QStringList& Lines) {
    // The first tooltip line is fixed and names the command. Each entry of Lines follows it on its
    // own line.
    return (QStringList{
                QStringLiteral("Asynchronously initiates a transaction based on Modbus command \"%1\".")
                    .arg(Title)} +
            Lines)
        .join(QLatin1Char('\n'));
}

} // namespace

QString PrintableRun(const std::vector<std::uint8_t>& Bytes) {
    // Scans each run of bytes from 0x20 to 0x7E (space to tilde) and keeps the longest. Because
    // the comparison is a strict >, an equal run found later does not replace an earlier one.
    // Example: {0x01,'A','B','C','D',0x00,'x','y'} gives runs of length 0 at 0, 4 at 1 and 2 at 6,
    // so the result is "ABCD".
    std::size_t BestStart = 0;
    std::size_t BestLength = 0;
    for (std::size_t I = 0; I < Bytes.size();) {
        std::size_t J = I;
        while (J < Bytes.size() && Bytes[J] >= 0x20 && Bytes[J] <= 0x7E)
            ++J;
        if (J - I > BestLength) {
            BestStart = I;
            BestLength = J - I;
        }
        I = J + 1;
    }
    // A run of one or two characters counts as no text, so stray printable bytes inside binary
    // data are not shown as words. An empty Bytes also ends here.
    if (BestLength < MinPrintableRun)
        return QString();
    // Latin-1 maps every byte from 0x20 to 0x7E to the same character, so the text is exactly the
    // bytes of the run.
    return QString::fromLatin1(reinterpret_cast<const char*>(Bytes.data() + BestStart),
                               static_cast<qsizetype>(BestLength));
}

QString CommandTitle(std::uint8_t FunctionCode) {
    // The cases are the library's Protocol function code constants, one per title above. Any other
    // code falls to default and gives an empty title.
    switch (FunctionCode) {
    case Protocol::FnReadCoils:
        return ReadCoilsTitle;
    case Protocol::FnReadDiscreteInputs:
        return ReadDiscreteInputsTitle;
    case Protocol::FnReadHoldingRegisters:
        return ReadHoldingRegistersTitle;
    case Protocol::FnReadInputRegisters:
        return ReadInputRegistersTitle;
    case Protocol::FnWriteSingleCoil:
        return WriteSingleCoilTitle;
    case Protocol::FnWriteSingleRegister:
        return WriteSingleRegisterTitle;
    case Protocol::FnReadExceptionStatus:
        return ReadExceptionStatusTitle;
    case Protocol::FnDiagnostics:
        return DiagnosticsTitle;
    case Protocol::FnWriteMultipleCoils:
        return WriteMultipleCoilsTitle;
    case Protocol::FnWriteMultipleRegisters:
        return WriteMultipleRegistersTitle;
    case Protocol::FnReportServerID:
        return ReportServerIDTitle;
    case Protocol::FnMaskWriteRegister:
        return MaskWriteRegisterTitle;
    case Protocol::FnReadWriteMultipleRegisters:
        return ReadWriteMultipleRegistersTitle;
    default:
        return QString();
    }
}

namespace {

QString Hint(const QStringList& Lines) {
    // Unlike CommandHint, Hint adds no title line. It is used for the edits, the lists and the
    // broadcast boxes.
    return Lines.join(QLatin1Char('\n'));
}

} // namespace

// --- Wiring and start-up -------------------------------------------------------------------

void TQuorvelDemoMainForm::ConnectClientPanels() {
    TDiscreteAccessPage* D = DiscreteAccessTabSheet;
    TRegisterAccessPage* R = RegisterAccessTabSheet;
    TDiagnosticsPage* G = DiagnosticsTabSheet;

    // OnClick connects a button's clicked signal to a member function, run through RunHandler. The
    // window is the context object, so the connection ends when the window is destroyed.
    const auto OnClick = [this](QAbstractButton* Button, void (TQuorvelDemoMainForm::*Handler)()) {
        connect(Button, &QAbstractButton::clicked, this,
                [this, Handler] { RunHandler(this, [this, Handler] { (this->*Handler)(); }); });
    };
    // There is one button per command title, and each is wired to the member handler of the same
    // name.
    OnClick(D->ReadCoilsButton, &TQuorvelDemoMainForm::ReadCoilsButtonClick);
    OnClick(D->ReadDiscreteInputsButton, &TQuorvelDemoMainForm::ReadDiscreteInputsButtonClick);
    OnClick(D->WriteSingleCoilButton, &TQuorvelDemoMainForm::WriteSingleCoilButtonClick);
    OnClick(D->WriteMultipleCoilsButton, &TQuorvelDemoMainForm::WriteMultipleCoilsButtonClick);
    OnClick(R->ReadHoldingRegistersButton, &TQuorvelDemoMainForm::ReadHoldingRegistersButtonClick);
    OnClick(R->ReadInputRegistersButton, &TQuorvelDemoMainForm::ReadInputRegistersButtonClick);
    OnClick(R->WriteSingleRegisterButton, &TQuorvelDemoMainForm::WriteSingleRegisterButtonClick);
    OnClick(R->WriteMultipleRegistersButton, &TQuorvelDemoMainForm::WriteMultipleRegistersButtonClick);
    OnClick(R->MaskWriteSingleRegisterButton, &TQuorvelDemoMainForm::MaskWriteSingleRegisterButtonClick);
    OnClick(R->ReadWriteMultipleRegistersButton,
            &TQuorvelDemoMainForm::ReadWriteMultipleRegistersButtonClick);
    OnClick(G->DiagnosticsButton, &TQuorvelDemoMainForm::DiagnosticsButtonClick);
    OnClick(G->ReadExceptionStatusButton, &TQuorvelDemoMainForm::ReadExceptionStatusButtonClick);
    OnClick(G->ReportServerIDButton, &TQuorvelDemoMainForm::ReportServerIDButtonClick);

    // Leaving either write edit of a page rebuilds that page's write list. The read edits have no
    // exit handler and are checked only when one of their buttons is clicked.
    OnExit(D->WriteStartBitEdit, this, [this] { WriteStartBitEditExit(); });
    OnExit(D->WriteBitCountEdit, this, [this] { WriteBitCountEditExit(); });
    OnExit(R->WriteStartRegEdit, this, [this] { WriteStartRegEditExit(); });
    OnExit(R->WriteRegCountEdit, this, [this] { WriteRegCountEditExit(); });
    // Only the count edits drive the single write buttons, because the start edit changes the
    // labels but not the number of rows.
    FollowCount(D->WriteBitCountEdit, D->WriteSingleCoilButton);
    FollowCount(R->WriteRegCountEdit, R->WriteSingleRegisterButton);

    QTableWidget* Registers = R->RegisterListView;
    // Used starts false, so the key goes on to the table unless the handler ran and reported that
    // it used the key.
    new TEventHook(Registers, [this](QEvent* Event) {
        if (Event->type() != QEvent::KeyPress)
            return false;
        bool Used = false;
        RunHandler(this, [&] { Used = RegisterListViewKeyDown(static_cast<QKeyEvent*>(Event)->key()); });
        return Used;
    });
    // The same hook for the coil list. Space is not caught here, so the table's own handling of
    // checkable items keeps it.
    new TEventHook(D->DiscreteListView, [this](QEvent* Event) {
        if (Event->type() != QEvent::KeyPress)
            return false;
        bool Used = false;
        RunHandler(this, [&] { Used = DiscreteListViewKeyDown(static_cast<QKeyEvent*>(Event)->key()); });
        return Used;
    });
    // A scroll area's mouse events arrive at its viewport, so the double click is hooked there.
    // Pos is therefore in viewport coordinates, which is what itemAt expects.
    new TEventHook(Registers->viewport(), [this](QEvent* Event) {
        if (Event->type() == QEvent::MouseButtonDblClick) {
            const QPoint Pos = static_cast<QMouseEvent*>(Event)->position().toPoint();
            RunHandler(this, [&] { RegisterListViewDblClick(Pos); });
        }
        // Returning false lets the table's own double-click handling run as well.
        return false;
    });
    // The page passes the editor's text to this callback. S is both input and output:
    // RegisterListViewEdited rewrites it before the cell takes it.
    R->OnRegisterValueEdited = [this](int Row, QString& S) { RegisterListViewEdited(Row, S); };
    // A selected row edits its value, whichever cell was clicked: the
    // toolkit's own edit keys act on the current cell.
    connect(Registers, &QTableWidget::currentCellChanged, this, [Registers](int Row, int Column, int, int) {
        // Moving onto the address cell of a row makes that row's value cell current, and NoUpdate
        // leaves the selection as it was. Example: a click on the address of row 2 makes (2,
        // ValueColumn) current. That setCurrentCell fires this signal again with ValueColumn,
        // which ends the chain.
        if (Row >= 0 && Column != ValueColumn)
            Registers->setCurrentCell(Row, ValueColumn, QItemSelectionModel::NoUpdate);
    });

    // Hints.
    D->ReadCoilsButton->setToolTip(CommandHint(
        ReadCoilsTitle,
        {QStringLiteral(
            "This command is used to read the status of a contiguous block of coils in a remote server.")}));
    D->ReadDiscreteInputsButton->setToolTip(
        CommandHint(ReadDiscreteInputsTitle,
                    {QStringLiteral("This command is used to read the status of a "
                                    "contiguous block of discrete inputs in a remote server.")}));
    D->WriteSingleCoilButton->setToolTip(
        CommandHint(WriteSingleCoilTitle,
                    {QStringLiteral("This command is used to write a single coil in a remote server.")}));
    D->WriteMultipleCoilsButton->setToolTip(CommandHint(
        WriteMultipleCoilsTitle,
        {QStringLiteral("This command is used to write a contiguous block of coils in a remote server.")}));
    R->ReadHoldingRegistersButton->setToolTip(
        CommandHint(ReadHoldingRegistersTitle,
                    {QStringLiteral("This command is used to read the contents of a "
                                    "contiguous block of holding registers in a remote server.")}));
    R->ReadInputRegistersButton->setToolTip(
        CommandHint(ReadInputRegistersTitle,
                    {QStringLiteral("This command is used to read the contents of a "
                                    "contiguous block of input registers in a remote server.")}));
    R->WriteSingleRegisterButton->setToolTip(CommandHint(
        WriteSingleRegisterTitle,
        {QStringLiteral("This command is used to write a single holding register in a remote server.")}));
    R->WriteMultipleRegistersButton->setToolTip(CommandHint(
        WriteMultipleRegistersTitle,
        {QStringLiteral(
            "This command is used to write a contiguous block of holding registers in a remote server.")}));
    R->MaskWriteSingleRegisterButton->setToolTip(CommandHint(
        MaskWriteRegisterTitle,
        {QStringLiteral(
             "This command is used to modify the contents of a specified holding register in a remote "
             "server using"),
         QStringLiteral("a combination of an AND mask, an OR mask, and the register's current contents.")}));
    R->ReadWriteMultipleRegistersButton->setToolTip(CommandHint(
        ReadWriteMultipleRegistersTitle,
        {QStringLiteral("This command is used to perform a combination of one read operation and one "
                        "write operation in a single Modbus transaction.")}));
    G->DiagnosticsButton->setToolTip(CommandHint(
        DiagnosticsTitle,
        {QStringLiteral(
             "This command is used to perform a series of tests for checking the communication system"),
         QStringLiteral(
             "between a client and a server, or for checking various internal error conditions within a "
             "server.")}));
    G->ReadExceptionStatusButton->setToolTip(CommandHint(
        ReadExceptionStatusTitle, {QStringLiteral("This command is used to read the contents of eight "
                                                  "exception status outputs in a remote server.")}));
    G->ReportServerIDButton->setToolTip(
        CommandHint(ReportServerIDTitle,
                    {QStringLiteral("This command is used to read the description of the type, the "
                                    "current status, and other information specific to a remote server.")}));

    D->ReadStartBitEdit->setToolTip(QStringLiteral(
        "Specifies the address of a coil (or discrete input) at which the reading is to be started."));
    D->ReadBitCountEdit->setToolTip(
        QStringLiteral("Specifies the quantity of coils (or discrete inputs) to be read."));
    D->WriteStartBitEdit->setToolTip(
        QStringLiteral("Specifies the address of a coil at which the writing is to be started."));
    D->WriteBitCountEdit->setToolTip(QStringLiteral("Specifies the quantity of coils to be written."));
    D->DiscreteListView->setToolTip(
        Hint({QStringLiteral("Specifies the desired coil value(s) to be written."),
              QStringLiteral("Press spacebar to toggle the state of the currently selected coil.")}));
    R->ReadStartRegEdit->setToolTip(QStringLiteral(
        "Specifies the address of a holding (or input) register at which the reading is to be started."));
    R->ReadRegCountEdit->setToolTip(
        QStringLiteral("Specifies the quantity of holding (or input) registers to be read."));
    R->WriteStartRegEdit->setToolTip(
        QStringLiteral("Specifies the address of a holding register at which the writing is to be started."));
    R->WriteRegCountEdit->setToolTip(
        QStringLiteral("Specifies the quantity of holding registers to be written."));
    R->RegisterListView->setToolTip(
        Hint({QStringLiteral("Specifies the desired register value(s) to be written."),
              QStringLiteral("Press Enter to edit the currently selected register value.")}));
    R->MaskWriteRegAddrEdit->setToolTip(
        QStringLiteral("Specifies the address of a holding register to be modified."));
    R->AndMaskEdit->setToolTip(QStringLiteral("Specifies the data to be used as an AND mask."));
    R->OrMaskEdit->setToolTip(QStringLiteral("Specifies the data to be used as an OR mask."));
    // One tooltip text serves both broadcast boxes, the coil page's and the register page's.
    const QString BroadcastHint =
        Hint({QStringLiteral(
                  "When checked, the query will be broadcasted to all remote servers instead of a single"),
              QStringLiteral("remote server in case of the unicast mode."),
              QStringLiteral(
                  "No reply is expected to be returned from a remote server(s) in the broadcasting mode.")});
    D->DiscreteBroadcastCheckBox->setToolTip(BroadcastHint);
    R->RegisterBroadcastCheckBox->setToolTip(BroadcastHint);
    G->DiagnosticActionRadioGroup->setToolTip(
        QStringLiteral("Specifies the kind of diagnostic action to be performed by a remote server."));

    // Completion events.
    ModbusClient1->OnCoilsRead = [this](TComponent* Sender, const TTransactionInfo& Info,
                                        std::uint16_t StartBit, std::uint16_t BitCount,
                                        const TBitValues& BitValues) {
        // Each completion event forwards its arguments unchanged to the member handler of the
        // matching name. The handlers ignore Sender, because all of these events come from the one
        // client.
        ModbusClient1CoilsRead(Sender, Info, StartBit, BitCount, BitValues);
    };
    ModbusClient1->OnDiscreteInputsRead = [this](TComponent* Sender, const TTransactionInfo& Info,
                                                 std::uint16_t StartBit, std::uint16_t BitCount,
                                                 const TBitValues& BitValues) {
        ModbusClient1DiscreteInputsRead(Sender, Info, StartBit, BitCount, BitValues);
    };
    ModbusClient1->OnSingleCoilWrite = [this](TComponent* Sender, const TTransactionInfo& Info,
                                              std::uint16_t BitAddr, bool BitValue) {
        ModbusClient1SingleCoilWrite(Sender, Info, BitAddr, BitValue);
    };
    ModbusClient1->OnMultipleCoilsWrite = [this](TComponent* Sender, const TTransactionInfo& Info,
                                                 std::uint16_t StartBit, std::uint16_t BitCount,
                                                 const TBitValues& BitValues) {
        ModbusClient1MultipleCoilsWrite(Sender, Info, StartBit, BitCount, BitValues);
    };
    ModbusClient1->OnHoldingRegistersRead = [this](TComponent* Sender, const TTransactionInfo& Info,
                                                   std::uint16_t StartReg, std::uint16_t RegCount,
                                                   const TRegValues& RegValues) {
        ModbusClient1HoldingRegistersRead(Sender, Info, StartReg, RegCount, RegValues);
    };
    ModbusClient1->OnInputRegistersRead = [this](TComponent* Sender, const TTransactionInfo& Info,
                                                 std::uint16_t StartReg, std::uint16_t RegCount,
                                                 const TRegValues& RegValues) {
        ModbusClient1InputRegistersRead(Sender, Info, StartReg, RegCount, RegValues);
    };
    ModbusClient1->OnSingleRegisterWrite = [this](TComponent* Sender, const TTransactionInfo& Info,
                                                  std::uint16_t RegAddr, std::uint16_t RegValue) {
        ModbusClient1SingleRegisterWrite(Sender, Info, RegAddr, RegValue);
    };
    ModbusClient1->OnMultipleRegistersWrite = [this](TComponent* Sender, const TTransactionInfo& Info,
                                                     std::uint16_t StartReg, std::uint16_t RegCount,
                                                     const TRegValues& RegValues) {
        ModbusClient1MultipleRegistersWrite(Sender, Info, StartReg, RegCount, RegValues);
    };
    ModbusClient1->OnSingleRegisterMaskWrite = [this](TComponent* Sender, const TTransactionInfo& Info,
                                                      std::uint16_t RegAddr, std::uint16_t AndMask,
                                                      std::uint16_t OrMask) {
        ModbusClient1SingleRegisterMaskWrite(Sender, Info, RegAddr, AndMask, OrMask);
    };
    // This event carries both halves of the combined transaction, read and write, each with its
    // own start, count and values.
    ModbusClient1->OnMultipleRegistersReadWrite =
        [this](TComponent* Sender, const TTransactionInfo& Info, std::uint16_t StartRegToRead,
               std::uint16_t RegCountToRead, const TRegValues& RegValuesToRead, std::uint16_t StartRegToWrite,
               std::uint16_t RegCountToWrite, const TRegValues& RegValuesToWrite) {
            ModbusClient1MultipleRegistersReadWrite(Sender, Info, StartRegToRead, RegCountToRead,
                                                    RegValuesToRead, StartRegToWrite, RegCountToWrite,
                                                    RegValuesToWrite);
        };
    ModbusClient1->OnDiagnostics = [this](TComponent* Sender, const TTransactionInfo& Info,
                                          TDiagnosticAction Action, std::uint16_t Result) {
        ModbusClient1Diagnostics(Sender, Info, Action, Result);
    };
    ModbusClient1->OnExceptionStatusRead = [this](TComponent* Sender, const TTransactionInfo& Info,
                                                  const TExceptionStatusValues& StatusValues) {
        ModbusClient1ExceptionStatusRead(Sender, Info, StatusValues);
    };
    ModbusClient1->OnServerIdentificationReport = [this](TComponent* Sender, const TTransactionInfo& Info,
                                                         std::int32_t Count,
                                                         const TServerIdentificationData& Data) {
        ModbusClient1ServerIdentificationReport(Sender, Info, Count, Data);
    };
}

void TQuorvelDemoMainForm::PrepareClientPanels() {
    // The address first, the value it is edited beside second.
    QHeaderView* Header = RegisterAccessTabSheet->RegisterListView->horizontalHeader();
    // visualIndex finds where the address column is shown now, and moveSection puts it first. A
    // list shown as value | address becomes address | value, while the logical indices that the
    // code uses stay the same.
    Header->moveSection(Header->visualIndex(AddressColumn), 0);
    // Building the lists checks the write edits. A stored text outside its range raises here, and
    // UpdateRegisterList then does not run.
    UpdateCoilList();
    UpdateRegisterList();
}

// --- Edit checks --------------------------------------------------------------------------

std::int64_t TQuorvelDemoMainForm::CheckEditValue(QLineEdit* Edit, std::int64_t MinValue,
                                                  std::int64_t MaxValue) {
    // The edit takes the focus only when it is visible and enabled, so an edit on a hidden page is
    // never given the focus.
    const auto Focus = [Edit] {
        if (Edit->isVisible() && Edit->isEnabled())
            Edit->setFocus(Qt::OtherFocusReason);
    };
    const std::optional<std::int64_t> Value = TextToInt64(Edit->text());
    if (!Value) {
        // The focus moves before the error is raised, so the user is back on the faulty edit when
        // the error is shown.
        Focus();
        RaiseNotAnInteger(Edit->text());
    }
    // Both bounds are inclusive. With 1..MaxReadBitCount, 0 fails, while 1 and MaxReadBitCount
    // both pass.
    if (*Value < MinValue || *Value > MaxValue) {
        Focus();
        // The message gives the bounds in decimal, even when the text was typed in hexadecimal.
        throw std::runtime_error(
            QStringLiteral("Value must be between %1 and %2").arg(MinValue).arg(MaxValue).toStdString());
    }
    // Most callers here discard this value and read the text again with EditValue once all the
    // checks of a button have passed.
    return *Value;
}

void TQuorvelDemoMainForm::CheckReadBitEdits() {
    // The start is checked before the count. The first failing edit raises and gets the focus, and
    // the edit after it is not checked at all.
    CheckEditValue(DiscreteAccessTabSheet->ReadStartBitEdit, 0, MaxWord);
    CheckEditValue(DiscreteAccessTabSheet->ReadBitCountEdit, 1, MaxReadBitCount);
}

void TQuorvelDemoMainForm::CheckWriteBitEdits() {
    CheckEditValue(DiscreteAccessTabSheet->WriteStartBitEdit, 0, MaxWord);
    CheckEditValue(DiscreteAccessTabSheet->WriteBitCountEdit, 1, MaxWriteBitCount);
}

void TQuorvelDemoMainForm::CheckReadRegEdits() {
    CheckEditValue(RegisterAccessTabSheet->ReadStartRegEdit, 0, MaxWord);
    CheckEditValue(RegisterAccessTabSheet->ReadRegCountEdit, 1, MaxReadRegCount);
}

void TQuorvelDemoMainForm::CheckWriteRegEdits() {
    CheckEditValue(RegisterAccessTabSheet->WriteStartRegEdit, 0, MaxWord);
    CheckEditValue(RegisterAccessTabSheet->WriteRegCountEdit, 1, MaxWriteRegCount);
}

void TQuorvelDemoMainForm::CheckMaskWriteEdits() {
    CheckEditValue(RegisterAccessTabSheet->MaskWriteRegAddrEdit, 0, MaxWord);
    // All three mask-write values are plain 16-bit words, so the address and both masks share the
    // range 0..MaxWord.
    CheckEditValue(RegisterAccessTabSheet->AndMaskEdit, 0, MaxWord);
    CheckEditValue(RegisterAccessTabSheet->OrMaskEdit, 0, MaxWord);
}

// --- The write lists ------------------------------------------------------------------------

void TQuorvelDemoMainForm::UpdateCoilList() {
    TDiscreteAccessPage* Page = DiscreteAccessTabSheet;
    // A failing check raises before any row changes, so the list keeps the start and count it was
    // last built from.
    CheckWriteBitEdits();
    // After the check, Start is at most MaxWord, so Word keeps it unchanged. It is held as an int
    // so that Start + Row can go past 65535 in the labels.
    const int Start = Word(EditValue(Page->WriteStartBitEdit));
    const int Count = static_cast<int>(EditValue(Page->WriteBitCountEdit));

    QTableWidget* List = Page->DiscreteListView;
    // Drawing is paused while rows change. The guard turns drawing back on and enables the single
    // write button only for exactly one row, whether the function returns normally or raises.
    List->setUpdatesEnabled(false);
    const auto Resume = qScopeGuard([&] {
        List->setUpdatesEnabled(true);
        Page->WriteSingleCoilButton->setEnabled(List->rowCount() == 1);
    });
    // New rows are unchecked; existing rows keep their values.
    for (int Row = List->rowCount(); Row < Count; ++Row) {
        List->insertRow(Row);
        auto* Item = new QTableWidgetItem;
        // The item can be checked but not edited: its check state is the coil's value, and its
        // text is only the label.
        Item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        Item->setCheckState(Qt::Unchecked);
        List->setItem(Row, 0, Item);
    }
    // When the list shrinks, this removes the surplus rows. After growing, the count is already
    // Count and nothing changes.
    List->setRowCount(Count);
    // The label's address is not reduced to 16 bits: past 65535 it names an
    // address the request will refuse.
    for (int Row = 0; Row < Count; ++Row)
        List->item(Row, 0)->setText(CoilLabel.arg(Start + Row));
}

void TQuorvelDemoMainForm::UpdateRegisterList() {
    TRegisterAccessPage* Page = RegisterAccessTabSheet;
    CheckWriteRegEdits();
    // Same steps as UpdateCoilList: the checks run before any row changes, and Start fits an int
    // so that Start + Row can pass 65535.
    const int Start = Word(EditValue(Page->WriteStartRegEdit));
    const int Count = static_cast<int>(EditValue(Page->WriteRegCountEdit));

    QTableWidget* List = Page->RegisterListView;
    List->setUpdatesEnabled(false);
    const auto Resume = qScopeGuard([&] {
        List->setUpdatesEnabled(true);
        Page->WriteSingleRegisterButton->setEnabled(List->rowCount() == 1);
    });
    // Only rows beyond the current count are created. Existing rows keep the values already typed
    // into them.
    for (int Row = List->rowCount(); Row < Count; ++Row) {
        List->insertRow(Row);
        // A new register's value starts as "0". Only the value cell is editable; the address cell
        // can only be selected.
        auto* Value = new QTableWidgetItem(QStringLiteral("0"));
        Value->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable);
        List->setItem(Row, ValueColumn, Value);
        auto* Address = new QTableWidgetItem;
        Address->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        List->setItem(Row, AddressColumn, Address);
    }
    List->setRowCount(Count);
    // Every address cell is relabelled, even on rows that kept their values, because the start may
    // have changed.
    for (int Row = 0; Row < Count; ++Row)
        List->item(Row, AddressColumn)->setText(RegisterLabel.arg(Start + Row));
}

void TQuorvelDemoMainForm::WriteStartBitEditExit() {
    // Each exit handler rebuilds its list from both of its edits, not only from the one that was
    // left.
    UpdateCoilList();
}

void TQuorvelDemoMainForm::WriteBitCountEditExit() {
    UpdateCoilList();
}

void TQuorvelDemoMainForm::WriteStartRegEditExit() {
    UpdateRegisterList();
}

void TQuorvelDemoMainForm::WriteRegCountEditExit() {
    UpdateRegisterList();
}

bool TQuorvelDemoMainForm::RegisterListViewKeyDown(int Key) {
    TRegisterAccessPage* Page = RegisterAccessTabSheet;
    // Only Return and Enter are used. While a value is being edited, the key is left alone so the
    // editing in progress gets it.
    if ((Key != Qt::Key_Return && Key != Qt::Key_Enter) || Page->RegisterValueEditing())
        return false;
    QTableWidget* List = Page->RegisterListView;
    // The current row (the one the arrows move), else the selected one.
    int Row = List->currentRow();
    if (Row < 0) {
        const QList<QTableWidgetItem*> Selected = List->selectedItems();
        if (Selected.isEmpty())
            return false;
        Row = Selected.front()->row();
    }
    // Edits the value cell of that row, whichever column is current.
    List->editItem(List->item(Row, ValueColumn));
    return true;
}

bool TQuorvelDemoMainForm::DiscreteListViewKeyDown(int Key) {
    // Enter and F2 change the current coil's value, as Space does.
    if (Key != Qt::Key_Return && Key != Qt::Key_Enter && Key != Qt::Key_F2)
        return false;
    QTableWidget* List = DiscreteAccessTabSheet->DiscreteListView;
    // Only the current row counts here, not the selection. With no current row, the key passes on
    // unused.
    QTableWidgetItem* Item = List->currentRow() >= 0 ? List->item(List->currentRow(), 0) : nullptr;
    if (Item == nullptr)
        return false;
    // A checked coil becomes unchecked, and any other state becomes checked.
    Item->setCheckState(Item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    return true;
}

void TQuorvelDemoMainForm::RegisterListViewDblClick(const QPoint& Pos) {
    QTableWidget* List = RegisterAccessTabSheet->RegisterListView;
    // itemAt returns null over an empty part of the viewport, so nothing happens there. A hit on
    // either cell of a row opens that row's value for editing.
    if (const QTableWidgetItem* Item = List->itemAt(Pos))
        List->editItem(List->item(Item->row(), ValueColumn));
}

void TQuorvelDemoMainForm::RegisterListViewEdited(int Row, QString& S) {
    QTableWidget* List = RegisterAccessTabSheet->RegisterListView;
    // The parse is 32-bit, so a typed value outside 0..65535 is accepted here and folded into 16
    // bits below.
    const std::optional<std::int32_t> Value = TextToInt32(S);
    if (!Value) {
        // S is reset to the cell's current text before the error is raised, so the cell keeps its
        // old value. The message names the row by its address label.
        S = List->item(Row, ValueColumn)->text();
        throw std::runtime_error(QStringLiteral("You've entered an invalid value for '%1'")
                                     .arg(List->item(Row, AddressColumn)->text())
                                     .toStdString());
    }
    // The two's-complement value's low 16 bits: -1 is 65535, 65536 is 0.
    S = QString::number(static_cast<std::uint16_t>(*Value));
}

// The addresses and values to write, as the lists hold them.
namespace {

std::uint16_t CoilListStart(const QTableWidget* List) {
    // Only row 0's label is parsed. The rows that follow are taken as consecutive from it, as
    // UpdateCoilList numbers them.
    return Word(ListNumber(List->item(0, 0)->text().mid(CoilPrefixLength)));
}

// Produces one bool per row, in row order, true for a checked coil. Its length is the list's row
// count.
TBitValues CoilListValues(const QTableWidget* List) {
    TBitValues Values;
    for (int Row = 0; Row < List->rowCount(); ++Row)
        Values.push_back(List->item(Row, 0)->checkState() == Qt::Checked);
    return Values;
}

// The start is parsed from row 0's address cell. The value column is not involved.
std::uint16_t RegisterListStart(const QTableWidget* List) {
    return Word(ListNumber(List->item(0, AddressColumn)->text().mid(RegisterPrefixLength)));
}

// The value cells hold numbers from RegisterListViewEdited, or the "0" of a new row, so Word keeps
// each one unchanged.
TRegValues RegisterListValues(const QTableWidget* List) {
    TRegValues Values;
    for (int Row = 0; Row < List->rowCount(); ++Row)
        Values.push_back(Word(ListNumber(List->item(Row, ValueColumn)->text())));
    return Values;
}

} // namespace

// --- Buttons ------------------------------------------------------------------------------------

void TQuorvelDemoMainForm::ReadCoilsButtonClick() {
    // The edits are checked first. A bad edit raises before the request, so nothing is sent and
    // nothing is logged.
    CheckReadBitEdits();
    // The request returns the transaction's ID. LogInit writes it with the title, and the
    // completion handler later writes the same ID from Info.ID.
    const std::uint32_t ID =
        ModbusClient1->ReadCoils(Word(EditValue(DiscreteAccessTabSheet->ReadStartBitEdit)),
                                 Word(EditValue(DiscreteAccessTabSheet->ReadBitCountEdit)), nullptr);
    LogInit(ID, ReadCoilsTitle);
}

void TQuorvelDemoMainForm::ReadDiscreteInputsButtonClick() {
    CheckReadBitEdits();
    const std::uint32_t ID =
        ModbusClient1->ReadDiscreteInputs(Word(EditValue(DiscreteAccessTabSheet->ReadStartBitEdit)),
                                          Word(EditValue(DiscreteAccessTabSheet->ReadBitCountEdit)), nullptr);
    LogInit(ID, ReadDiscreteInputsTitle);
}

void TQuorvelDemoMainForm::WriteSingleCoilButtonClick() {
    const QTableWidget* List = DiscreteAccessTabSheet->DiscreteListView;
    // The count typed was not taken (leaving its edit failed its check).
    if (List->rowCount() != 1)
        return;
    // The address comes from row 0's label, and the value from row 0's check state.
    const std::uint16_t Address = CoilListStart(List);
    const bool Value = List->item(0, 0)->checkState() == Qt::Checked;
    // A broadcast goes through the connection rather than through the client, and the broadcast
    // note follows the request line.
    if (DiscreteAccessTabSheet->DiscreteBroadcastCheckBox->isChecked()) {
        LogInit(ModbusConnection1->WriteSingleCoil(Address, Value, nullptr), WriteSingleCoilTitle);
        LogBroadcastNote();
    } else {
        LogInit(ModbusClient1->WriteSingleCoil(Address, Value, nullptr), WriteSingleCoilTitle);
    }
}

void TQuorvelDemoMainForm::WriteMultipleCoilsButtonClick() {
    const QTableWidget* List = DiscreteAccessTabSheet->DiscreteListView;
    // No edit check here. The list is used as it was last built, with the start and count of the
    // last accepted exit from the write edits.
    const std::uint16_t Start = CoilListStart(List);
    const TBitValues Values = CoilListValues(List);
    if (DiscreteAccessTabSheet->DiscreteBroadcastCheckBox->isChecked()) {
        LogInit(ModbusConnection1->WriteMultipleCoils(Start, Values, nullptr), WriteMultipleCoilsTitle);
        LogBroadcastNote();
    } else {
        LogInit(ModbusClient1->WriteMultipleCoils(Start, Values, nullptr), WriteMultipleCoilsTitle);
    }
}

void TQuorvelDemoMainForm::ReadHoldingRegistersButtonClick() {
    CheckReadRegEdits();
    const std::uint32_t ID = ModbusClient1->ReadHoldingRegisters(
        Word(EditValue(RegisterAccessTabSheet->ReadStartRegEdit)),
        Word(EditValue(RegisterAccessTabSheet->ReadRegCountEdit)), nullptr);
    LogInit(ID, ReadHoldingRegistersTitle);
}

void TQuorvelDemoMainForm::ReadInputRegistersButtonClick() {
    CheckReadRegEdits();
    const std::uint32_t ID =
        ModbusClient1->ReadInputRegisters(Word(EditValue(RegisterAccessTabSheet->ReadStartRegEdit)),
                                          Word(EditValue(RegisterAccessTabSheet->ReadRegCountEdit)), nullptr);
    LogInit(ID, ReadInputRegistersTitle);
}

void TQuorvelDemoMainForm::WriteSingleRegisterButtonClick() {
    const QTableWidget* List = RegisterAccessTabSheet->RegisterListView;
    // The count typed was not taken (leaving its edit failed its check).
    if (List->rowCount() != 1)
        return;
    // As for the single coil: the address comes from the label, and the value from row 0's value
    // cell.
    const std::uint16_t Address = RegisterListStart(List);
    const std::uint16_t Value = Word(ListNumber(List->item(0, ValueColumn)->text()));
    if (RegisterAccessTabSheet->RegisterBroadcastCheckBox->isChecked()) {
        LogInit(ModbusConnection1->WriteSingleRegister(Address, Value, nullptr), WriteSingleRegisterTitle);
        LogBroadcastNote();
    } else {
        LogInit(ModbusClient1->WriteSingleRegister(Address, Value, nullptr), WriteSingleRegisterTitle);
    }
}

void TQuorvelDemoMainForm::WriteMultipleRegistersButtonClick() {
    const QTableWidget* List = RegisterAccessTabSheet->RegisterListView;
    // The start comes from row 0's address cell, and the values from every row of the list in
    // order.
    const std::uint16_t Start = RegisterListStart(List);
    const TRegValues Values = RegisterListValues(List);
    if (RegisterAccessTabSheet->RegisterBroadcastCheckBox->isChecked()) {
        LogInit(ModbusConnection1->WriteMultipleRegisters(Start, Values, nullptr),
                WriteMultipleRegistersTitle);
        LogBroadcastNote();
    } else {
        LogInit(ModbusClient1->WriteMultipleRegisters(Start, Values, nullptr), WriteMultipleRegistersTitle);
    }
}

void TQuorvelDemoMainForm::MaskWriteSingleRegisterButtonClick() {
    // The address and both masks are checked together. The first bad one raises before any request
    // is made.
    CheckMaskWriteEdits();
    const std::uint32_t ID =
        ModbusClient1->MaskWriteSingleRegister(Word(EditValue(RegisterAccessTabSheet->MaskWriteRegAddrEdit)),
                                               Word(EditValue(RegisterAccessTabSheet->AndMaskEdit)),
                                               Word(EditValue(RegisterAccessTabSheet->OrMaskEdit)), nullptr);
    LogInit(ID, MaskWriteRegisterTitle);
}

void TQuorvelDemoMainForm::ReadWriteMultipleRegistersButtonClick() {
    // The write part comes from the register list, which its own edits have
    // already shaped.
    CheckReadRegEdits();
    const QTableWidget* List = RegisterAccessTabSheet->RegisterListView;
    // The read part comes from the read edits checked just above. The write part is the register
    // list's start and values.
    const std::uint32_t ID =
        ModbusClient1->ReadWriteMultipleRegisters(Word(EditValue(RegisterAccessTabSheet->ReadStartRegEdit)),
                                                  Word(EditValue(RegisterAccessTabSheet->ReadRegCountEdit)),
                                                  RegisterListStart(List), RegisterListValues(List), nullptr);
    LogInit(ID, ReadWriteMultipleRegistersTitle);
}

void TQuorvelDemoMainForm::DiagnosticsButtonClick() {
    // Any index outside daReturnQueryData..daClearOverrunCounterAndFlag is refused before a
    // request is made, so the cast below only ever sees indices in that span.
    const int Index = DiagnosticsTabSheet->DiagnosticActionIndex();
    if (Index < daReturnQueryData || Index > daClearOverrunCounterAndFlag)
        throw std::runtime_error("No diagnostic action is selected");
    LogInit(ModbusClient1->Diagnostics(static_cast<TDiagnosticAction>(Index), nullptr), DiagnosticsTitle);
}

void TQuorvelDemoMainForm::ReadExceptionStatusButtonClick() {
    // This command takes no arguments, so there is nothing to check before sending it.
    LogInit(ModbusClient1->ReadExceptionStatus(nullptr), ReadExceptionStatusTitle);
}

void TQuorvelDemoMainForm::ReportServerIDButtonClick() {
    LogInit(ModbusClient1->ReportServerID(nullptr), ReportServerIDTitle);
}

// --- Completion reports ---------------------------------------------------------------------------
//
// Each writes the completion line and the outcome, the data of a normal reply,
// and an empty line. The loops stop at the delivered values as well as at the
// count, so a short sequence can never be read past its end.

void TQuorvelDemoMainForm::ModbusClient1CoilsRead(TComponent*, const TTransactionInfo& Info,
                                                  std::uint16_t StartBit, std::uint16_t BitCount,
                                                  const TBitValues& BitValues) {
    // RoutePollReply hands a poll's outcome to its window first. It returns false when that window
    // does not log polls, and the report then stops here. Bit values go in and the register values
    // are empty.
    if (!RoutePollReply(Info, BitValues, {}))
        return; // a poll that is not logged
    LogDone(Info.ID, ReadCoilsTitle);
    LogReply(Info);
    if (Info.Reply == srNormalReply) {
        LogBitCount(BitCount, likCoils);
        // Example: with a BitCount of 10 but only 8 values delivered, 8 value lines are written
        // under a count line of 10.
        for (std::size_t I = 0; I < BitCount && I < BitValues.size(); ++I)
            LogBitValue(StartBit + static_cast<int>(I), BitValues[I], likCoils);
    }
    AddLogLine(QString());
}

void TQuorvelDemoMainForm::ModbusClient1DiscreteInputsRead(TComponent*, const TTransactionInfo& Info,
                                                           std::uint16_t StartBit, std::uint16_t BitCount,
                                                           const TBitValues& BitValues) {
    if (!RoutePollReply(Info, BitValues, {}))
        return; // a poll that is not logged
    LogDone(Info.ID, ReadDiscreteInputsTitle);
    LogReply(Info);
    if (Info.Reply == srNormalReply) {
        LogBitCount(BitCount, likDiscreteInputs);
        for (std::size_t I = 0; I < BitCount && I < BitValues.size(); ++I)
            LogBitValue(StartBit + static_cast<int>(I), BitValues[I], likDiscreteInputs);
    }
    AddLogLine(QString());
}

void TQuorvelDemoMainForm::ModbusClient1SingleCoilWrite(TComponent*, const TTransactionInfo& Info,
                                                        std::uint16_t BitAddr, bool BitValue) {
    // Unlike the read handlers, the write handlers do not call RoutePollReply. Every completion of
    // a write is logged.
    LogDone(Info.ID, WriteSingleCoilTitle);
    LogReply(Info);
    if (Info.Reply == srNormalReply) {
        // A single write always reports one coil, with the address and value the event carries.
        LogBitCount(1, likCoils);
        LogBitValue(BitAddr, BitValue, likCoils);
    }
    AddLogLine(QString());
}

void TQuorvelDemoMainForm::ModbusClient1MultipleCoilsWrite(TComponent*, const TTransactionInfo& Info,
                                                           std::uint16_t StartBit, std::uint16_t BitCount,
                                                           const TBitValues& BitValues) {
    LogDone(Info.ID, WriteMultipleCoilsTitle);
    LogReply(Info);
    if (Info.Reply == srNormalReply) {
        LogBitCount(BitCount, likCoils);
        for (std::size_t I = 0; I < BitCount && I < BitValues.size(); ++I)
            LogBitValue(StartBit + static_cast<int>(I), BitValues[I], likCoils);
    }
    AddLogLine(QString());
}

void TQuorvelDemoMainForm::ModbusClient1HoldingRegistersRead(TComponent*, const TTransactionInfo& Info,
                                                             std::uint16_t StartReg, std::uint16_t RegCount,
                                                             const TRegValues& RegValues) {
    // As for coils, the outcome goes through RoutePollReply first, but with empty bits and the
    // register values.
    if (!RoutePollReply(Info, {}, RegValues))
        return; // a poll that is not logged
    LogDone(Info.ID, ReadHoldingRegistersTitle);
    LogReply(Info);
    if (Info.Reply == srNormalReply) {
        LogRegisterCount(RegCount, likHoldingRegisters);
        for (std::size_t I = 0; I < RegCount && I < RegValues.size(); ++I)
            LogRegisterValue(StartReg + static_cast<int>(I), RegValues[I], likHoldingRegisters);
    }
    AddLogLine(QString());
}

void TQuorvelDemoMainForm::ModbusClient1InputRegistersRead(TComponent*, const TTransactionInfo& Info,
                                                           std::uint16_t StartReg, std::uint16_t RegCount,
                                                           const TRegValues& RegValues) {
    if (!RoutePollReply(Info, {}, RegValues))
        return; // a poll that is not logged
    LogDone(Info.ID, ReadInputRegistersTitle);
    LogReply(Info);
    if (Info.Reply == srNormalReply) {
        LogRegisterCount(RegCount, likInputRegisters);
        for (std::size_t I = 0; I < RegCount && I < RegValues.size(); ++I)
            LogRegisterValue(StartReg + static_cast<int>(I), RegValues[I], likInputRegisters);
    }
    AddLogLine(QString());
}

void TQuorvelDemoMainForm::ModbusClient1SingleRegisterWrite(TComponent*, const TTransactionInfo& Info,
                                                            std::uint16_t RegAddr, std::uint16_t RegValue) {
    LogDone(Info.ID, WriteSingleRegisterTitle);
    LogReply(Info);
    if (Info.Reply == srNormalReply) {
        // A single write always reports one register, with its address and value.
        LogRegisterCount(1, likHoldingRegisters);
        LogRegisterValue(RegAddr, RegValue, likHoldingRegisters);
    }
    AddLogLine(QString());
}

void TQuorvelDemoMainForm::ModbusClient1MultipleRegistersWrite(TComponent*, const TTransactionInfo& Info,
                                                               std::uint16_t StartReg, std::uint16_t RegCount,
                                                               const TRegValues& RegValues) {
    LogDone(Info.ID, WriteMultipleRegistersTitle);
    LogReply(Info);
    if (Info.Reply == srNormalReply) {
        LogRegisterCount(RegCount, likHoldingRegisters);
        for (std::size_t I = 0; I < RegCount && I < RegValues.size(); ++I)
            LogRegisterValue(StartReg + static_cast<int>(I), RegValues[I], likHoldingRegisters);
    }
    AddLogLine(QString());
}

void TQuorvelDemoMainForm::ModbusClient1SingleRegisterMaskWrite(TComponent*, const TTransactionInfo& Info,
                                                                std::uint16_t RegAddr, std::uint16_t AndMask,
                                                                std::uint16_t OrMask) {
    LogDone(Info.ID, MaskWriteRegisterTitle);
    LogReply(Info);
    if (Info.Reply == srNormalReply) {
        LogRegisterCount(1, likHoldingRegisters);
        // The masks are typed in hex as often as not: the line gives both.
        AddLogLine(QStringLiteral("Register: %1 | AND mask: %2 | OR mask: %3 (hex: AND $%4, OR $%5)")
                       .arg(RegAddr)
                       .arg(AndMask)
                       .arg(OrMask)
                       .arg(QStringLiteral("%1").arg(AndMask, 4, 16, QLatin1Char('0')).toUpper())
                       .arg(QStringLiteral("%1").arg(OrMask, 4, 16, QLatin1Char('0')).toUpper()));
    }
    AddLogLine(QString());
}

void TQuorvelDemoMainForm::ModbusClient1MultipleRegistersReadWrite(
    TComponent*, const TTransactionInfo& Info, std::uint16_t StartRegToRead, std::uint16_t RegCountToRead,
    const TRegValues& RegValuesToRead, std::uint16_t StartRegToWrite, std::uint16_t RegCountToWrite,
    const TRegValues& RegValuesToWrite) {
    LogDone(Info.ID, ReadWriteMultipleRegistersTitle);
    LogReply(Info);
    if (Info.Reply == srNormalReply) {
        // The server writes before it reads; the report keeps that order.
        AddLogLine(QStringLiteral("WRITE OPERATION:"));
        // Each half is written under its own count, and each loop stops at its own count or at the
        // values delivered, whichever is smaller.
        LogRegisterCount(RegCountToWrite, likHoldingRegisters);
        for (std::size_t I = 0; I < RegCountToWrite && I < RegValuesToWrite.size(); ++I)
            LogRegisterValue(StartRegToWrite + static_cast<int>(I), RegValuesToWrite[I], likHoldingRegisters);
        AddLogLine(QStringLiteral("READ OPERATION:"));
        LogRegisterCount(RegCountToRead, likHoldingRegisters);
        for (std::size_t I = 0; I < RegCountToRead && I < RegValuesToRead.size(); ++I)
            LogRegisterValue(StartRegToRead + static_cast<int>(I), RegValuesToRead[I], likHoldingRegisters);
    }
    AddLogLine(QString());
}

void TQuorvelDemoMainForm::ModbusClient1Diagnostics(TComponent*, const TTransactionInfo& Info,
                                                    TDiagnosticAction Action, std::uint16_t Result) {
    LogDone(Info.ID, DiagnosticsTitle);
    LogReply(Info);
    if (Info.Reply == srNormalReply) {
        QString Suffix;
        // Actions not listed fall to default, which reports the server's Result as a decimal
        // number. The actions listed only confirm that the action was performed.
        switch (Action) {
        case daReturnQueryData:
            Suffix = QStringLiteral(" action was performed by the server. It appears to be responding.");
            break;
        case daRestartCommsOption:
        case daRestartCommsOptionAndClearEventLog:
        case daClearCountersAndDiagnosticRegister:
        case daClearOverrunCounterAndFlag:
            Suffix = QStringLiteral(" action was performed by the server.");
            break;
        case daForceListenOnlyMode:
            Suffix = QStringLiteral(" action was performed by the server. It should never go here.");
            break;
        default:
            Suffix = QStringLiteral(" action returned the value %1.").arg(Result);
            break;
        }
        // The action is named by the page's caption for it, in double quotes, followed by the
        // suffix chosen above.
        AddLogLine(QLatin1Char('"') + DiagnosticsTabSheet->DiagnosticActionCaption(Action) +
                   QLatin1Char('"') + Suffix);
    }
    AddLogLine(QString());
}

void TQuorvelDemoMainForm::ModbusClient1ExceptionStatusRead(TComponent*, const TTransactionInfo& Info,
                                                            const TExceptionStatusValues& StatusValues) {
    LogDone(Info.ID, ReadExceptionStatusTitle);
    LogReply(Info);
    if (Info.Reply == srNormalReply) {
        AddLogLine(QStringLiteral("8 exception status bits were processed."));
        // One line per delivered status value, with indices counted from 0.
        for (std::size_t I = 0; I < StatusValues.size(); ++I)
            LogExceptionStatusBit(static_cast<int>(I), StatusValues[I]);
    }
    AddLogLine(QString());
}

void TQuorvelDemoMainForm::ModbusClient1ServerIdentificationReport(TComponent*, const TTransactionInfo& Info,
                                                                   std::int32_t Count,
                                                                   const TServerIdentificationData& Data) {
    LogDone(Info.ID, ReportServerIDTitle);
    LogReply(Info);
    if (Info.Reply == srNormalReply) {
        // Count is the size as the event reports it. The hex dump below shows every byte of Data.
        AddLogLine(QStringLiteral("Size of server identification info is %1 bytes.").arg(Count));
        LogHexDump(Data);
        // A server's ID is often readable text among binary bytes.
        const QString Text = PrintableRun(Data);
        // An empty Text means no printable run of at least MinPrintableRun characters was found,
        // and then no text line is written.
        if (!Text.isEmpty())
            AddLogLine(QStringLiteral("As text: \"%1\"").arg(Text));
    }
    AddLogLine(QString());
}
