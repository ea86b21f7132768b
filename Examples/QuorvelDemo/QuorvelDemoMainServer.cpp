// The main window's local server item map ("Local Server's Item Map"): the
// map's page, its file "ServerItems.dat" and the server's item events.

#include "QuorvelDemoMain.h"

#include "FileAccess.h"
#include "QuorvelDemoApplication.h"
#include "ServerItemEditor.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Quorvel;

namespace {

// Hands Enter on the list to the window; every other key goes on to the list.
class TKeyDownFilter : public QObject {
public:
    // The KeyDown callback returns true when it has used the key. The form is the filter's Qt
    // parent, so the filter is deleted with the form.
    TKeyDownFilter(QObject* Parent, std::function<bool(int)> KeyDown)
        : QObject(Parent), FKeyDown(std::move(KeyDown)) {}

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        // Only key presses reach the callback. A true result consumes the press, so the list never
        // sees it. A false result, and every other event type, falls through to QObject's default,
        // which lets the event go on to the list.
        if (Event->type() == QEvent::KeyPress && FKeyDown(static_cast<QKeyEvent*>(Event)->key()))
            return true;
        return QObject::eventFilter(Watched, Event);
    }

private:
    // Called with the Qt key code of each press on the list; its result decides whether the press
    // stops here.
    std::function<bool(int)> FKeyDown;
};

// The path of the map file for the system's calls.
std::string SystemPath(const QString& FileName) {
    // encodeName gives the bytes in the local file system's encoding, so a name with non-ASCII
    // characters reaches the system's calls in the form they expect.
    return QFile::encodeName(FileName).toStdString();
}

// The demo's message for a failed file operation on the map.
std::string FileErrorText(const QString& FileName, const QuorvelCommon::EItemMapFileError& Error) {
    // An error value of 0 is shown as the not-a-regular-file text. Any other value is taken as an
    // errno and worded by ErrnoText.
    const QString Reason = Error.Error() == 0 ? NotRegularFileText() : ErrnoText(Error.Error());
    // Only a failure at the write step gives the cannot-write text; a failure at any other step
    // gives the cannot-open text.
    return Error.Step() == QuorvelCommon::EItemMapFileError::fsWrite ? CannotWriteFileText(FileName, Reason)
                                                                     : CannotOpenFileText(FileName, Reason);
}

// Used in two cases: when SaveServerItems refuses because the start-up load failed, and when
// SaveItemMap throws EItemMapNotWritten. Both cases leave the file untouched.
std::string NotWrittenOverText(const QString& FileName) {
    return QStringLiteral("The item map \"%1\" could not be read at start-up, so it is not written over. "
                          "The change is kept in this window only.")
        .arg(FileName)
        .toStdString();
}

} // namespace

// Wires the page's buttons, menu, list and keys, then the local server's hooks. Qt keeps duplicate
// connections, so calling this twice would run every click handler twice.
void TQuorvelDemoMainForm::ConnectServerItemMap() {
    TServerMapPage* Page = ServerMapTabSheet;
    // Taking a member-function pointer lets the four buttons share one connect pattern. Each click
    // then runs its handler through RunHandler, like every other event in this method.
    const auto OnClick = [this](QPushButton* Button, void (TQuorvelDemoMainForm::*Handler)()) {
        connect(Button, &QPushButton::clicked, this,
                [this, Handler] { RunHandler(this, [this, Handler] { (this->*Handler)(); }); });
    };
    OnClick(Page->AddButton, &TQuorvelDemoMainForm::AddButtonClick);
    OnClick(Page->EditButton, &TQuorvelDemoMainForm::EditButtonClick);
    OnClick(Page->RemoveButton, &TQuorvelDemoMainForm::RemoveButtonClick);
    OnClick(Page->RemoveAllButton, &TQuorvelDemoMainForm::RemoveAllButtonClick);
    // Every action of the add menu adds an item. Which kind it adds is read from the action's data
    // in AddServerItemClick.
    for (QAction* Item : Page->PopupMenu1->actions())
        connect(Item, &QAction::triggered, this,
                [this, Item] { RunHandler(this, [this, Item] { AddServerItemClick(Item); }); });
    connect(Page->ServerItemsListView, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* Row) {
        RunHandler(this, [this, Row] { ServerItemsListViewDblClick(Row); });
    });
    // Used starts false and is set only inside the handler, so if the handler does not set it, the
    // key goes on to the list.
    Page->ServerItemsListView->installEventFilter(new TKeyDownFilter(this, [this](int Key) {
        bool Used = false;
        RunHandler(this, [&] { Used = ServerItemsListViewKeyDown(Key); });
        return Used;
    }));

    // The server answers from the rows' records through the map's shared
    // answers (Common/ItemMap.h), as the tool's serve command does; refusals go
    // to the log.
    QuorvelCommon::TItemMapAnswers Answers;
    // The answerer's callbacks take kind first, while FindServerItem takes the address first; the
    // arguments are swapped here on purpose.
    Answers.Find = [this](TItemKind Kind, std::uint16_t Addr) { return FindServerItem(Addr, Kind); };
    Answers.OnReadRefused = [this](TItemKind Kind, std::uint16_t Addr) { LogReadRequestError(Kind, Addr); };
    // The item pointer the answerer passes is not needed for the log line and is dropped.
    Answers.OnWriteRefused = [this](TItemKind Kind, std::uint16_t Addr, TItemWriteStatus Status,
                                    std::uint16_t Value,
                                    const TServerItem*) { LogWriteRequestError(Kind, Addr, Status, Value); };
    // Remote writes change the map in memory only; the file follows with the
    // next change the user makes.
    Answers.OnWritten = [this](const TServerItem& Item) {
        // A remote write redraws the matching row. If no row has that kind and address, nothing is
        // shown.
        if (TServerItemRow* Row = FindServerItemRow(Item.Addr, Item.Kind))
            ShowServerItem(Row);
    };
    // The answerer must exist before the server's hooks below can fire, because every
    // ModbusServer1 handler dereferences fServerAnswers without a check.
    fServerAnswers = std::make_unique<QuorvelCommon::TItemMapAnswerer>(std::move(Answers));

    // Each hook forwards the server's arguments unchanged to the member handler of the same name.
    TModbusServer& S = *ModbusServer1;
    S.OnAcceptCommand = [this](TComponent* Sender, std::uint8_t Command, bool& Accept) {
        ModbusServer1AcceptCommand(Sender, Command, Accept);
    };
    S.OnCanReadCoil = [this](TComponent* Sender, std::uint16_t Addr, bool& Allow) {
        ModbusServer1CanReadCoil(Sender, Addr, Allow);
    };
    S.OnCanReadDiscreteInput = [this](TComponent* Sender, std::uint16_t Addr, bool& Allow) {
        ModbusServer1CanReadDiscreteInput(Sender, Addr, Allow);
    };
    S.OnCanReadHoldingRegister = [this](TComponent* Sender, std::uint16_t Addr, bool& Allow) {
        ModbusServer1CanReadHoldingRegister(Sender, Addr, Allow);
    };
    S.OnCanReadInputRegister = [this](TComponent* Sender, std::uint16_t Addr, bool& Allow) {
        ModbusServer1CanReadInputRegister(Sender, Addr, Allow);
    };
    S.OnCanWriteCoil = [this](TComponent* Sender, std::uint16_t Addr, bool Value, TItemWriteStatus& Status) {
        ModbusServer1CanWriteCoil(Sender, Addr, Value, Status);
    };
    S.OnCanWriteHoldingRegister = [this](TComponent* Sender, std::uint16_t Addr, std::uint16_t Value,
                                         TItemWriteStatus& Status) {
        ModbusServer1CanWriteHoldingRegister(Sender, Addr, Value, Status);
    };
    S.OnGetCoilValue = [this](TComponent* Sender, std::uint16_t Addr, bool& Value) {
        ModbusServer1GetCoilValue(Sender, Addr, Value);
    };
    S.OnGetDiscreteInputValue = [this](TComponent* Sender, std::uint16_t Addr, bool& Value) {
        ModbusServer1GetDiscreteInputValue(Sender, Addr, Value);
    };
    S.OnGetHoldingRegisterValue = [this](TComponent* Sender, std::uint16_t Addr, std::uint16_t& Value) {
        ModbusServer1GetHoldingRegisterValue(Sender, Addr, Value);
    };
    S.OnGetInputRegisterValue = [this](TComponent* Sender, std::uint16_t Addr, std::uint16_t& Value) {
        ModbusServer1GetInputRegisterValue(Sender, Addr, Value);
    };
    S.OnSetCoilValue = [this](TComponent* Sender, std::uint16_t Addr, bool Value) {
        ModbusServer1SetCoilValue(Sender, Addr, Value);
    };
    S.OnSetHoldingRegisterValue = [this](TComponent* Sender, std::uint16_t Addr, std::uint16_t Value) {
        ModbusServer1SetHoldingRegisterValue(Sender, Addr, Value);
    };
}

// --- The server's events ------------------------------------------------------------------

void TQuorvelDemoMainForm::ModbusServer1AcceptCommand(TComponent*, std::uint8_t Command, bool& Accept) {
    // Function codes the shared map cannot answer are refused before any item is looked at.
    Accept = QuorvelCommon::AnswersFunction(Command);
}

void TQuorvelDemoMainForm::ModbusServer1CanReadCoil(TComponent*, std::uint16_t BitAddr, bool& Allow) {
    // Each read check asks the answerer with the item kind fixed by the event; the sender is not
    // used.
    Allow = fServerAnswers->CanRead(ikCoil, BitAddr);
}

void TQuorvelDemoMainForm::ModbusServer1CanReadDiscreteInput(TComponent*, std::uint16_t BitAddr,
                                                             bool& Allow) {
    Allow = fServerAnswers->CanRead(ikDiscreteInput, BitAddr);
}

void TQuorvelDemoMainForm::ModbusServer1CanReadHoldingRegister(TComponent*, std::uint16_t RegAddr,
                                                               bool& Allow) {
    Allow = fServerAnswers->CanRead(ikHoldingRegister, RegAddr);
}

void TQuorvelDemoMainForm::ModbusServer1CanReadInputRegister(TComponent*, std::uint16_t RegAddr,
                                                             bool& Allow) {
    Allow = fServerAnswers->CanRead(ikInputRegister, RegAddr);
}

// A write check yields a status rather than a bool, so the server can tell an address with no
// writeable item from a value that is not allowed.
void TQuorvelDemoMainForm::ModbusServer1CanWriteCoil(TComponent*, std::uint16_t BitAddr, bool BitValue,
                                                     TItemWriteStatus& Status) {
    Status = fServerAnswers->CanWriteCoil(BitAddr, BitValue);
}

void TQuorvelDemoMainForm::ModbusServer1CanWriteHoldingRegister(TComponent*, std::uint16_t RegAddr,
                                                                std::uint16_t RegValue,
                                                                TItemWriteStatus& Status) {
    Status = fServerAnswers->CanWriteHoldingRegister(RegAddr, RegValue);
}

void TQuorvelDemoMainForm::ModbusServer1GetCoilValue(TComponent*, std::uint16_t BitAddr, bool& BitValue) {
    // GetBit writes the answer through the BitValue reference.
    fServerAnswers->GetBit(ikCoil, BitAddr, BitValue);
}

void TQuorvelDemoMainForm::ModbusServer1GetDiscreteInputValue(TComponent*, std::uint16_t BitAddr,
                                                              bool& BitValue) {
    fServerAnswers->GetBit(ikDiscreteInput, BitAddr, BitValue);
}

void TQuorvelDemoMainForm::ModbusServer1GetHoldingRegisterValue(TComponent*, std::uint16_t RegAddr,
                                                                std::uint16_t& RegValue) {
    fServerAnswers->GetRegister(ikHoldingRegister, RegAddr, RegValue);
}

void TQuorvelDemoMainForm::ModbusServer1GetInputRegisterValue(TComponent*, std::uint16_t RegAddr,
                                                              std::uint16_t& RegValue) {
    fServerAnswers->GetRegister(ikInputRegister, RegAddr, RegValue);
}

void TQuorvelDemoMainForm::ModbusServer1SetCoilValue(TComponent*, std::uint16_t BitAddr, bool BitValue) {
    // Set takes one numeric value for both kinds, so a coil is stored as 1 or 0.
    fServerAnswers->Set(ikCoil, BitAddr, BitValue ? 1 : 0);
}

void TQuorvelDemoMainForm::ModbusServer1SetHoldingRegisterValue(TComponent*, std::uint16_t RegAddr,
                                                                std::uint16_t RegValue) {
    fServerAnswers->Set(ikHoldingRegister, RegAddr, RegValue);
}

// --- The map and its file ---------------------------------------------------------------

void TQuorvelDemoMainForm::LoadServerItems(const QString& aFileName) {
    QTreeWidget* List = ServerMapTabSheet->ServerItemsListView;
    // The list is emptied first, so a load that then fails leaves the map empty.
    List->clear(); // each row frees its record

    // No file: the map is empty. Damaged records and a trailing part shorter
    // than a record are skipped, each with a line in the log; such a file is
    // then never written over (SaveServerItems).
    QuorvelCommon::TItemMapFile File;
    // Only EItemMapFileError is turned into a runtime_error carrying the demo's message; other
    // exceptions pass through unchanged.
    try {
        File = QuorvelCommon::LoadItemMap(SystemPath(aFileName), QuorvelCommon::mmEmpty);
    } catch (const QuorvelCommon::EItemMapFileError& E) {
        throw std::runtime_error(FileErrorText(aFileName, E));
    }
    // Repainting is off while the rows go in. The catch below turns it back on and sorts, so a
    // throw leaves the rows added so far visible and in order.
    List->setUpdatesEnabled(false);
    try {
        for (const TServerItem& Item : File.Items) {
            // Each row owns its own copy of the file's record.
            auto* Row = new TServerItemRow(std::make_unique<TServerItem>(Item));
            Row->Show();
            List->addTopLevelItem(Row);
        }
    } catch (...) {
        List->sortItems(0, Qt::AscendingOrder);
        List->setUpdatesEnabled(true);
        throw;
    }
    // One stable sort: rows of equal kind and address keep the file's order.
    List->sortItems(0, Qt::AscendingOrder);
    List->setUpdatesEnabled(true);
    // The load notes go to the log only after the list is complete, one log line per note.
    for (const std::string& Line : QuorvelCommon::ItemMapLoadNotes(File, aFileName.toStdString()))
        AddLogLine(QString::fromStdString(Line));
}

// Throws runtime_error with the demo's wording whenever the file is not written. By then the list
// already holds the change.
void TQuorvelDemoMainForm::SaveServerItems(const QString& aFileName) {
    // A map that could not be read at start-up is still the user's: the list
    // holds none of its items, so writing the list would lose them. The same
    // holds for a map that was read only in part (SaveItemMap checks).
    if (fServerItemsLoadFailed && QFileInfo::exists(aFileName))
        throw std::runtime_error(NotWrittenOverText(aFileName));
    std::vector<TServerItem> Items;
    const QTreeWidget* List = ServerMapTabSheet->ServerItemsListView;
    // The items are gathered in list order, which is the sorted order. Each record is copied, so
    // SaveItemMap never touches the rows.
    Items.reserve(static_cast<std::size_t>(List->topLevelItemCount()));
    for (int I = 0; I < List->topLevelItemCount(); ++I)
        Items.push_back(*static_cast<TServerItemRow*>(List->topLevelItem(I))->Item());
    try {
        QuorvelCommon::SaveItemMap(SystemPath(aFileName), Items);
    } catch (const QuorvelCommon::EItemMapNotWritten&) {
        throw std::runtime_error(NotWrittenOverText(aFileName));
    } catch (const QuorvelCommon::EItemMapFileError& E) {
        throw std::runtime_error(FileErrorText(aFileName, E));
    }
}

// A linear search that returns the first match in list order. A loaded file may hold duplicates,
// which the stable sort keeps in file order, so the first duplicate from the file wins.
TServerItemRow* TQuorvelDemoMainForm::FindServerItemRow(std::uint16_t Addr, TItemKind Kind) const {
    const QTreeWidget* List = ServerMapTabSheet->ServerItemsListView;
    for (int I = 0; I < List->topLevelItemCount(); ++I) {
        auto* Row = static_cast<TServerItemRow*>(List->topLevelItem(I));
        if (Row->Item()->Addr == Addr && Row->Item()->Kind == Kind)
            return Row;
    }
    return nullptr;
}

PServerItem TQuorvelDemoMainForm::FindServerItem(std::uint16_t Addr, TItemKind Kind) const {
    const TServerItemRow* Row = FindServerItemRow(Addr, Kind);
    // Returns the record owned by the row, or null when no row has that kind and address.
    return Row == nullptr ? nullptr : Row->Item();
}

TServerItemRow* TQuorvelDemoMainForm::SelectedServerItemRow() const {
    const QList<QTreeWidgetItem*> Selected = ServerMapTabSheet->ServerItemsListView->selectedItems();
    // Takes the first entry of selectedItems, or null when nothing is selected.
    return Selected.isEmpty() ? nullptr : static_cast<TServerItemRow*>(Selected.front());
}

void TQuorvelDemoMainForm::ShowServerItem(TServerItemRow* Row) {
    // The single place where a row is redrawn from its record.
    Row->Show();
}

// --- Commands of the page -----------------------------------------------------------------

void TQuorvelDemoMainForm::AddButtonClick() {
    QPushButton* Button = ServerMapTabSheet->AddButton;
    // The point (0, height) maps to the button's lower-left corner, so the menu opens just below
    // the button.
    ServerMapTabSheet->PopupMenu1->popup(Button->mapToGlobal(QPoint(0, Button->height())));
}

void TQuorvelDemoMainForm::AddServerItemClick(QAction* Sender) {
    // The action's data carries the item kind as an integer.
    const auto Kind = static_cast<TItemKind>(Sender->data().toInt());
    auto Item = std::make_unique<TServerItem>(QuorvelCommon::DefaultItem(Kind));
    // The new record starts from the kind's default. A cancelled editor returns false, so nothing
    // is added and nothing is saved.
    if (!EditServerItem(Item.get(), true, this))
        return;
    // Adding an item that exists replaces it.
    if (TServerItemRow* Row = FindServerItemRow(Item->Addr, Kind)) {
        *Row->Item() = *Item;
        // The existing row keeps its place, since its kind and address, the sort keys, are
        // unchanged.
        ShowServerItem(Row);
    } else {
        QTreeWidget* List = ServerMapTabSheet->ServerItemsListView;
        auto* NewRow = new TServerItemRow(std::move(Item));
        ShowServerItem(NewRow);
        // The new row is drawn before it is added, and the list is re-sorted afterwards so the row
        // lands in order.
        List->addTopLevelItem(NewRow);
        List->sortItems(0, Qt::AscendingOrder);
    }
    // The file is saved after every change. A failed save throws, but the change stays in the
    // list.
    SaveServerItems(ServerItemsFileName());
}

void TQuorvelDemoMainForm::EditSelectedServerItem() {
    TServerItemRow* Row = SelectedServerItemRow();
    if (Row == nullptr) {
        // With no row selected, the edit only beeps.
        QApplication::beep();
        return;
    }
    // The row's own record goes to the editor, passing false for the flag that AddServerItemClick
    // sets to true.
    if (!EditServerItem(Row->Item(), false, this))
        return;
    // The row shows the record as edited even when the save fails.
    ShowServerItem(Row);
    SaveServerItems(ServerItemsFileName());
}

void TQuorvelDemoMainForm::EditButtonClick() {
    EditSelectedServerItem();
}

void TQuorvelDemoMainForm::ServerItemsListViewDblClick(QTreeWidgetItem* Row) {
    if (Row == nullptr)
        return;
    // The double-clicked row is made current first, because EditSelectedServerItem works from the
    // selection.
    ServerMapTabSheet->ServerItemsListView->setCurrentItem(Row);
    EditSelectedServerItem();
}

// Returns true only when the key was used. With no row selected, even Enter goes on to the list.
bool TQuorvelDemoMainForm::ServerItemsListViewKeyDown(int Key) {
    // F2 edits as Enter does, as in other desktop lists.
    if ((Key != Qt::Key_Return && Key != Qt::Key_Enter && Key != Qt::Key_F2) ||
        SelectedServerItemRow() == nullptr)
        return false;
    EditSelectedServerItem();
    return true;
}

bool TQuorvelDemoMainForm::ConfirmServerMapChange(const QString& Question) {
    QMessageBox Box(QMessageBox::Question, ApplicationTitle(), Question, QMessageBox::Yes | QMessageBox::No,
                    this);
    // Any answer other than Yes counts as a refusal.
    return Box.exec() == QMessageBox::Yes;
}

void TQuorvelDemoMainForm::RemoveButtonClick() {
    TServerItemRow* Row = SelectedServerItemRow();
    if (Row == nullptr) {
        QApplication::beep();
        return;
    }
    if (!ConfirmServerMapChange(QStringLiteral("Remove selected entry from the item map?")))
        return;
    // The server may have answered queries while the question was open, but it
    // never deletes rows: Row is still there.
    delete Row;
    // A removal is saved at once, just like an edit.
    SaveServerItems(ServerItemsFileName());
}

void TQuorvelDemoMainForm::RemoveAllButtonClick() {
    QTreeWidget* List = ServerMapTabSheet->ServerItemsListView;
    // An empty list beeps and asks nothing.
    if (List->topLevelItemCount() == 0) {
        QApplication::beep();
        return;
    }
    if (!ConfirmServerMapChange(QStringLiteral("Remove all entries from the item map?")))
        return;
    // Repainting is held off while clear deletes every row and its record.
    List->setUpdatesEnabled(false);
    List->clear();
    List->setUpdatesEnabled(true);
    SaveServerItems(ServerItemsFileName());
}

// --- Refusal lines -------------------------------------------------------------------------

void TQuorvelDemoMainForm::LogServerLine(const QString& Text) {
    // LogServerLine runs inside the server's hooks, so an exception must not escape into the
    // server's answer. It is kept and handed to HandleException once control is back in the event
    // loop.
    try {
        AddLogLine(Text);
    } catch (...) {
        // The server still answers the query; the error is shown after it.
        const std::exception_ptr Error = std::current_exception();
        QTimer::singleShot(0, this, [this, Error] { HandleException(Error, this); });
    }
}

void TQuorvelDemoMainForm::LogReadRequestError(TItemKind Kind, std::uint16_t Addr) {
    // Read refusals are logged for all four kinds.
    LogServerLine(QStringLiteral("[Read Request Error] No %1 found at local server address %2.")
                      .arg(ServerItemKindWord(Kind))
                      .arg(Addr));
}

void TQuorvelDemoMainForm::LogWriteRequestError(TItemKind Kind, std::uint16_t Addr, TItemWriteStatus Status,
                                                std::uint16_t Value) {
    // Only coils and holding registers take remote writes; a refusal for any other kind is not
    // logged.
    if (Kind != ikCoil && Kind != ikHoldingRegister)
        return;
    // Only the two statuses handled below produce a log line; any other status logs nothing.
    if (Status == iwsIllegalAddress)
        LogServerLine(
            QStringLiteral("[Write Request Error] No writeable %1 found at local server address %2.")
                .arg(ServerItemKindWord(Kind))
                .arg(Addr));
    else if (Status == iwsIllegalValue)
        LogServerLine(
            QStringLiteral("[Write Request Error] Illegal value (%1) for %2 at local server address %3.")
                .arg(Value)
                .arg(ServerItemKindWord(Kind))
                .arg(Addr));
}
