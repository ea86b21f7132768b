// The local server's item map: its 10-byte records and their file, loading
// and sorting, add with replace, edit, remove and remove-all with their
// questions, the item editor's per-kind view and validation, and the map
// answering real clients (pymodbus, mbpoll) in server mode over a pty bridge.
// Every window works in a temporary folder standing in for the executable's.

#include "DemoFixture.h"
#include "DemoSuites.h"

#include "Support/PeerProcess.h"
#include "Support/PtyBridge.h"

#include "QuorvelDemoMain.h"
#include "ServerItem.h"
#include "ServerItemEditor.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontMetrics>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryFile>
#include <QTest>
#include <QTreeWidget>

#include <csignal>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace QuorvelDemoTest;
using namespace Quorvel;

namespace {

// Name of the item map file inside each test's temporary data folder; the tests write it before a
// window starts and read it back afterwards to see what the window saved.
const QString MapFile = QStringLiteral("ServerItems.dat");

using TEditorStep = std::function<void(TServerItemEditorForm&)>;

// Stands in for the user at the modal dialogs: runs the scripted steps on the
// item editor (Cancel when none is left), and records every message box and
// answers it with the scripted button (No where there is one, else OK).
class TDialogDriver : public QObject {
public:
    // Both timers run the same Poll. While a step is running inside one timer's handler, the other
    // timer keeps polling, so it can answer a message box that the step's OK raises. FBusy stops
    // that second timer from also running a step on the editor meanwhile.
    TDialogDriver() {
        // Two timers: a timer does not fire again while its own handler runs,
        // and an editor step waits inside its error box.
        for (QTimer* T : {&FTimer, &FEditorTimer}) {
            // Polls happen only while an event loop runs, such as a modal exec or qWait. At 20 ms,
            // each dialog is handled shortly after it becomes the active modal widget.
            T->setInterval(20);
            connect(T, &QTimer::timeout, this, [this] { Poll(); });
            T->start();
        }
    }

    // Steps are kept first in, first out. One step is used each time an item editor is seen.
    void Edit(TEditorStep Step) { FSteps.push_back(std::move(Step)); }
    // Answers are used one per message box, in order. Once none are queued, Poll falls back to No
    // or OK.
    void Answer(QMessageBox::StandardButton Button) { FAnswers.push_back(Button); }
    // Cleared by StartOffline and by tests, so each check sees only the boxes raised since then.
    QStringList Boxes; // the texts of the message boxes, in order
    QList<TModalRecord> BoxRecords;
    QStringList EditorCaptions;

private:
    // Looks only at the active modal widget. A message box is recorded and then closed with a
    // button. An editor gets the next scripted step, or Cancel when no step is left.
    void Poll() {
        QWidget* Modal = QApplication::activeModalWidget();
        // A modal widget that is not yet visible is left for a later poll, so nothing is answered
        // while it is still being set up.
        if (Modal == nullptr || !Modal->isVisible())
            return;
        if (auto* Box = qobject_cast<QMessageBox*>(Modal)) {
            Boxes << Box->text();
            BoxRecords.append({QStringLiteral("QMessageBox"), Box->windowTitle(), Box->text(), QString(),
                               static_cast<int>(Box->icon()), static_cast<int>(Box->standardButtons())});
            // With no scripted answer, a question box that has a No button is declined, and an
            // error box with only OK is acknowledged. For example, a remove question is answered
            // No unless Answer(Yes) was queued.
            QMessageBox::StandardButton Button =
                Box->button(QMessageBox::No) != nullptr ? QMessageBox::No : QMessageBox::Ok;
            if (!FAnswers.empty()) {
                Button = FAnswers.front();
                FAnswers.pop_front();
            }
            // done() ends the box's exec with this button as its result, so the code that opened
            // the box sees the button as if it had been pressed.
            Box->done(Button);
        } else if (auto* Editor = qobject_cast<TServerItemEditorForm*>(Modal)) {
            // Once a step's error box closes, the editor is again the active modal widget while
            // the step is still running. Without this check, the other timer would start the next
            // step on it or reject it.
            if (FBusy)
                return; // a step's own error box is being answered
            // A caption is recorded each time an editor is acted on. Tests use this to check which
            // editors opened, for example "New Coil" or "Edit Holding Register".
            EditorCaptions << Editor->windowTitle();
            if (FSteps.empty()) {
                // An editor that no test scripted is cancelled, so it never blocks the test.
                Editor->reject();
                return;
            }
            // The step is taken off the queue before it runs, so a later poll cannot run the same
            // step twice.
            TEditorStep Step = std::move(FSteps.front());
            FSteps.pop_front();
            FBusy = true;
            Step(*Editor);
            FBusy = false;
        }
    }

    QTimer FTimer;
    QTimer FEditorTimer;
    bool FBusy = false;
    std::deque<TEditorStep> FSteps;
    std::deque<QMessageBox::StandardButton> FAnswers;
};

// Fills the editor's edits that are shown, then presses OK.
TEditorStep Enter(int Addr, int Value, int Min = 0, int Max = 65535, bool Writeable = true) {
    // The lambda captures by value, so it outlives the call. The address is typed only when the
    // edit accepts typing, which is for a new item. Register kinds get value, min and max. Bit
    // kinds get only the check box, set from Value != 0: Enter(7, 1) on a coil turns it on and
    // ignores Min and Max.
    return [=](TServerItemEditorForm& F) {
        if (!F.AddressEdit->isReadOnly())
            F.AddressEdit->setText(QString::number(Addr));
        if (F.ValueEdit->isVisibleTo(&F)) {
            F.ValueEdit->setText(QString::number(Value));
            F.MinValueEdit->setText(QString::number(Min));
            F.MaxValueEdit->setText(QString::number(Max));
        } else {
            F.ValueCheckBox->setChecked(Value != 0);
        }
        F.WriteableCheckBox->setChecked(Writeable);
        F.OKButton->click();
    };
}

// One item encoded as ServerItemSize bytes. RecordBytes shows this to be 10 bytes for Hr100.
QByteArray Record(const TServerItem& Item) {
    const TServerItemRecord R = EncodeServerItem(Item);
    return QByteArray(reinterpret_cast<const char*>(R.data()), ServerItemSize);
}

// Records are joined in the order given, so a test can build the exact bytes it expects the file
// to hold.
QByteArray Records(std::initializer_list<TServerItem> Items) {
    QByteArray Bytes;
    for (const TServerItem& I : Items)
        Bytes += Record(I);
    return Bytes;
}

// Finds the list by object name; it is the same list in every window.
QTreeWidget* List(const TQuorvelDemoMainForm& Form) {
    return Form.findChild<QTreeWidget*>(QStringLiteral("ServerItemsListView"));
}

// Every row's six cells joined with "|", in display order.
QStringList Rows(const TQuorvelDemoMainForm& Form) {
    // Reads six cells per row: address, kind, value, min, max and access, as the expected strings
    // show, for example "5|Holding Register|7|1|9|Read-Only".
    QStringList R;
    const QTreeWidget* L = List(Form);
    for (int I = 0; I < L->topLevelItemCount(); ++I) {
        QStringList Cells;
        for (int C = 0; C < 6; ++C)
            Cells << L->topLevelItem(I)->text(C);
        R << Cells.join(QLatin1Char('|'));
    }
    return R;
}

// Finds the button by object name and clicks it. Any modal dialog the click opens runs inside
// click() and is answered there by a TDialogDriver.
void Click(const TQuorvelDemoMainForm& Form, const char* Name) {
    auto* Button = Form.findChild<QPushButton*>(QLatin1String(Name));
    QVERIFY2(Button != nullptr, Name);
    Button->click();
}

void AddItem(const TQuorvelDemoMainForm& Form, TDialogDriver& Driver, TItemKind Kind, TEditorStep Step) {
    // The menu actions are indexed by the numeric kind. AddButtonOpensTheKindMenu shows that Coil,
    // Discrete Input, Holding Register and Input Register carry kinds 0 to 3 in this order.
    static const char* const Entries[] = {"AddCoilItem", "AddDiscreteInputItem", "AddHoldingRegisterItem",
                                          "AddInputRegisterItem"};
    // The step must be queued before trigger(), because trigger() opens the editor modally and
    // returns only after the editor has closed.
    Driver.Edit(std::move(Step));
    QAction* Entry = Form.findChild<QAction*>(QLatin1String(Entries[Kind]));
    QVERIFY(Entry != nullptr);
    Entry->trigger();
}

void Select(const TQuorvelDemoMainForm& Form, int Row) {
    // Makes the row current. ButtonsFollowTheListAndItsSelection shows that this enables Edit and
    // Remove.
    List(Form)->setCurrentItem(List(Form)->topLevelItem(Row));
}

// A window in server mode on a port that does not exist: the open fails, and
// its error box is answered.
std::unique_ptr<TQuorvelDemoMainForm> StartOffline(const TDataDir& Dir, TDialogDriver& Driver) {
    // ConnectionMode=1 is server mode, and the port does not exist. Opening the port therefore
    // fails while the window is being built, and the driver answers the error box that results.
    Dir.WriteSettings({QStringLiteral("[ModbusConnection1]"), QStringLiteral("Port=") + Dir.MissingPort(),
                       QStringLiteral("ConnectionMode=1")});
    auto Form = std::make_unique<TQuorvelDemoMainForm>(nullptr, Dir.Path());
    // The port's error box is dropped from the record, so tests see only the boxes raised by their
    // own actions.
    Driver.Boxes.clear();
    Driver.BoxRecords.clear();
    return Form;
}

// Encodes as 64 00 | 02 | d2 04 | 00 00 | d0 07 | 01. That is address 100, kind 2, value 1234, min
// 0, max 2000 and writeable 1, with each 16-bit field stored low byte first.
const TServerItem Hr100{100, ikHoldingRegister, 1234, 0, 2000, true};

} // namespace

class ServerItemMapTest : public QObject {
    Q_OBJECT

private slots:
    void RecordBytes() {
        // The format shared with the command-line tool: 16-bit fields low byte first.
        QCOMPARE(Record(Hr100).toHex(' '), QByteArray("64 00 02 d2 04 00 00 d0 07 01"));

        // An in-memory device stands in for the file, so writing and reading run without a folder.
        QBuffer Buffer;
        Buffer.open(QIODevice::ReadWrite);
        const TServerItem Coil{65535, ikCoil, 1, 0, 65535, false};
        WriteServerItem(Coil, Buffer);
        WriteServerItem(Hr100, Buffer);
        // The writes leave the position at the end, so reading starts from the beginning again.
        Buffer.seek(0);
        TServerItem Back;
        QVERIFY(ReadServerItem(Back, Buffer));
        QVERIFY(Back == Coil);
        QVERIFY(ReadServerItem(Back, Buffer));
        QVERIFY(Back == Hr100);
        // A short read is an error, not a record.
        bool Raised = false;
        try {
            // Two records were written and two read, so this third read finds no bytes and must
            // throw rather than return false.
            ReadServerItem(Back, Buffer);
        } catch (const std::exception&) {
            Raised = true;
        }
        QVERIFY(Raised);
    }

    // With 16-bit fields stored low byte first, the bytes split as address, kind, value, min, max,
    // writeable. Kind 4 lies outside kinds 0 to 3. A writeable byte of 2 and a coil value of 2 are
    // not 0 or 1. A discrete input of 1 and a register at 65535 are sound.
    void DamagedRecordsAreRefused_data() {
        QTest::addColumn<QByteArray>("Bytes");
        QTest::addColumn<bool>("Sound");
        QTest::newRow("kind 4") << QByteArray::fromHex("0100040000000000ff01") << false;
        QTest::newRow("writeable 2") << QByteArray::fromHex("0100020000000000ff02") << false;
        QTest::newRow("coil value 2") << QByteArray::fromHex("0100000200000000ff01") << false;
        QTest::newRow("discrete input value 1") << QByteArray::fromHex("0100010100000000ff00") << true;
        QTest::newRow("register value 65535") << QByteArray::fromHex("010003ffff0000ffff00") << true;
    }
    // A refused record must leave the target item as it was and report a damage text. A sound
    // record must report none.
    void DamagedRecordsAreRefused() {
        QFETCH(QByteArray, Bytes);
        QFETCH(bool, Sound);
        TServerItemRecord R{};
        // Every data row holds exactly 10 bytes, the record size, so the copy fills the whole
        // record.
        std::copy(Bytes.begin(), Bytes.end(), R.begin());
        TServerItem Item{7, ikCoil, 0, 0, 0, false};
        const TServerItem Before = Item;
        QString Damage;
        QCOMPARE(DecodeServerItem(R, Item, &Damage), Sound);
        QCOMPARE(Damage.isEmpty(), Sound);
        if (!Sound)
            QVERIFY(Item == Before);
    }

    // The damaged record is the fourth in the file, so the log names "record 4". The two records
    // after it still load. The 5 trailing bytes are no whole record and produce no "damaged" line.
    void LoadSortsShowsAndSkipsDamage() {
        TDataDir Dir;
        // Unsorted, with a damaged record in the middle and 5 trailing bytes.
        const QByteArray Bytes =
            Records({{5, ikHoldingRegister, 7, 1, 9, false},
                     {12, ikInputRegister, 300, 0, 65535, true},
                     {7, ikCoil, 1, 0, 65535, true}}) +
            QByteArray::fromHex("0100090000000000ff01") +
            Records({{2, ikCoil, 0, 0, 65535, false}, {4, ikDiscreteInput, 1, 0, 65535, true}}) +
            QByteArray("\x01\x02\x03\x04\x05", 5);
        Dir.Write(MapFile, Bytes);
        TDialogDriver Driver;
        const auto Form = StartOffline(Dir, Driver);

        // Rows are ordered by kind and then by address: coils 2 and 7, discrete input 4, holding
        // register 5, input register 12. The file held them in a different order.
        QCOMPARE(Rows(*Form), (QStringList{
                                  "2|Coil|Off|N/A|N/A|Read-Only",
                                  "7|Coil|On|N/A|N/A|Read/Write",
                                  "4|Discrete Input|On|N/A|N/A|Read-Only",
                                  "5|Holding Register|7|1|9|Read-Only",
                                  "12|Input Register|300|0|65535|Read-Only",
                              }));
        const QStringList Damaged = LogTexts(*Form).filter(QStringLiteral("damaged"));
        QCOMPARE(Damaged.size(), 1);
        QVERIFY2(Damaged[0].contains(QStringLiteral("record 4")), qPrintable(Damaged[0]));
        // Loading writes nothing back.
        QCOMPARE(Dir.Read(MapFile), Bytes);
    }

    // 25 bytes hold two whole records (20 bytes) and 5 bytes left over. The remainder is dropped
    // without a "damaged" log line.
    void TwentyFiveBytesLoadTwoItems() {
        TDataDir Dir;
        Dir.Write(MapFile, Records({Hr100, {3, ikCoil, 1, 0, 65535, false}}) + QByteArray(5, '\x07'));
        TDialogDriver Driver;
        const auto Form = StartOffline(Dir, Driver);
        QCOMPARE(List(*Form)->topLevelItemCount(), 2);
        QVERIFY(LogTexts(*Form).filter(QStringLiteral("damaged")).isEmpty());
    }

    // Each add sorts the rows and saves the whole map. An add with the same kind and address
    // replaces the row. Cancel leaves rows and file as they were.
    void AddSortsSavesAndReplaces() {
        TDataDir Dir;
        TDialogDriver Driver;
        const auto Form = StartOffline(Dir, Driver);
        QCOMPARE(List(*Form)->topLevelItemCount(), 0);
        // No file exists yet, so the window starts with an empty list.
        QVERIFY(!Dir.Exists(MapFile));

        AddItem(*Form, Driver, ikHoldingRegister, Enter(5, 50, 10, 90, false));
        QVERIFY(Dir.Exists(MapFile)); // the first add creates the file
        AddItem(*Form, Driver, ikCoil, Enter(7, 1));
        // Min and Max are ignored for a coil, so the stored record keeps the default range 0 to
        // 65535, as the expected bytes show.
        AddItem(*Form, Driver, ikCoil, Enter(2, 0, 0, 0, false));
        AddItem(*Form, Driver, ikHoldingRegister, Enter(2, 65535));
        QCOMPARE(Driver.EditorCaptions,
                 (QStringList{"New Holding Register", "New Coil", "New Coil", "New Holding Register"}));
        const QStringList Expected = {
            "2|Coil|Off|N/A|N/A|Read-Only",
            "7|Coil|On|N/A|N/A|Read/Write",
            "2|Holding Register|65535|0|65535|Read/Write",
            "5|Holding Register|50|10|90|Read-Only",
        };
        QCOMPARE(Rows(*Form), Expected);
        // The file is written in the same order as the rows, which is sorted by kind and then
        // address.
        QCOMPARE(Dir.Read(MapFile), Records({{2, ikCoil, 0, 0, 65535, false},
                                             {7, ikCoil, 1, 0, 65535, true},
                                             {2, ikHoldingRegister, 65535, 0, 65535, true},
                                             {5, ikHoldingRegister, 50, 10, 90, false}}));

        // Adding an existing item replaces it, without a question.
        AddItem(*Form, Driver, ikHoldingRegister, Enter(5, 1000, 0, 2000));
        // Holding register 5 already exists, so the count stays at 4.
        QCOMPARE(List(*Form)->topLevelItemCount(), 4);
        QCOMPARE(Rows(*Form)[3], QStringLiteral("5|Holding Register|1000|0|2000|Read/Write"));
        QVERIFY(Driver.Boxes.isEmpty());
        // The replaced item is the fourth row, so its record starts at byte 30 (3 × 10).
        QCOMPARE(Dir.Read(MapFile).mid(30), Record({5, ikHoldingRegister, 1000, 0, 2000, true}));

        // Cancel adds nothing and saves nothing.
        const QByteArray Saved = Dir.Read(MapFile);
        AddItem(*Form, Driver, ikInputRegister, [](TServerItemEditorForm& F) { F.Button1->click(); });
        QCOMPARE(List(*Form)->topLevelItemCount(), 4);
        QCOMPARE(Dir.Read(MapFile), Saved);

        // A new window loads what was saved.
        const auto Again = StartOffline(Dir, Driver);
        QCOMPARE(Rows(*Again), Rows(*Form));
    }

    // Entries are checked as text=data, where the data is the kind number.
    void AddButtonOpensTheKindMenu() {
        TDataDir Dir;
        TDialogDriver Driver;
        const auto Form = StartOffline(Dir, Driver);
        Form->show();
        QVERIFY(QTest::qWaitForWindowExposed(Form.get()));
        Click(*Form, "AddButton");
        auto* Menu = Form->findChild<QMenu*>(QStringLiteral("PopupMenu1"));
        QVERIFY(Menu != nullptr);
        QTRY_VERIFY(Menu->isVisible());
        QStringList Entries;
        for (QAction* A : Menu->actions())
            Entries << A->text() + QLatin1Char('=') + A->data().toString();
        QCOMPARE(Entries,
                 (QStringList{"Coil=0", "Discrete Input=1", "Holding Register=2", "Input Register=3"}));
        auto* Button = Form->findChild<QPushButton*>(QStringLiteral("AddButton"));
        // The menu opens at the button's bottom-left corner, in global coordinates.
        QCOMPARE(Menu->pos(), Button->mapToGlobal(QPoint(0, Button->height())));
        Menu->close();
    }

    void EditByButtonDoubleClickAndEnter() {
        TDataDir Dir;
        Dir.Write(MapFile, Records({Hr100, {3, ikCoil, 0, 0, 65535, true}}));
        TDialogDriver Driver;
        const auto Form = StartOffline(Dir, Driver);
        // Shows the tab that holds the list, so the list is laid out before the mouse clicks
        // below.
        Form->findChild<QTabWidget*>(QStringLiteral("PageControl1"))
            ->setCurrentWidget(Control(*Form, "ServerMapTabSheet"));
        Form->show();
        QVERIFY(QTest::qWaitForWindowExposed(Form.get()));

        // Without a selected row: a beep, no dialog.
        List(*Form)->clearSelection();
        List(*Form)->setCurrentItem(nullptr);
        Click(*Form, "EditButton");
        // No editor opened, since no caption was recorded.
        QVERIFY(Driver.EditorCaptions.isEmpty());

        // The address of an existing item cannot be changed; OK saves.
        Select(*Form, 1);
        Driver.Edit([](TServerItemEditorForm& F) {
            QVERIFY(F.AddressEdit->isReadOnly());
            QTest::keyClicks(F.AddressEdit, QStringLiteral("7")); // typing changes nothing
            QCOMPARE(F.AddressEdit->text(), QStringLiteral("100"));
            F.ValueEdit->setText(QStringLiteral("1500"));
            F.OKButton->click();
        });
        Click(*Form, "EditButton");
        QCOMPARE(Rows(*Form)[1], QStringLiteral("100|Holding Register|1500|0|2000|Read/Write"));
        // The second record, starting at byte 10, holds the edited value.
        QCOMPARE(Dir.Read(MapFile).mid(10), Record({100, ikHoldingRegister, 1500, 0, 2000, true}));

        // Double click on a row selects and edits it.
        Driver.Edit(Enter(0, 1));
        QTreeWidget* L = List(*Form);
        // Row 0 is coil 3.
        const QRect CoilRect = L->visualItemRect(L->topLevelItem(0));
        // A view acts on a double click only where the press before it was.
        QTest::mouseClick(L->viewport(), Qt::LeftButton, {}, CoilRect.center());
        QTest::mouseDClick(L->viewport(), Qt::LeftButton, {}, CoilRect.center());
        QCOMPARE(Rows(*Form)[0], QStringLiteral("3|Coil|On|N/A|N/A|Read/Write"));
        // A double click below the rows does nothing.
        const int Shown = Driver.EditorCaptions.size();
        // The point is 3 pixels above the viewport's bottom edge, below the only two rows.
        const QPoint Below(10, L->viewport()->height() - 3);
        QTest::mouseClick(L->viewport(), Qt::LeftButton, {}, Below);
        QTest::mouseDClick(L->viewport(), Qt::LeftButton, {}, Below);
        // Lets any editor the double click might open be seen by the driver before the count is
        // compared.
        QTest::qWait(100);
        QCOMPARE(Driver.EditorCaptions.size(), Shown);

        // Enter on the selected row edits it; Cancel leaves record and file.
        const QByteArray Saved = Dir.Read(MapFile);
        Select(*Form, 1);
        Driver.Edit([](TServerItemEditorForm& F) {
            F.ValueEdit->setText(QStringLiteral("7"));
            F.WriteableCheckBox->setChecked(false);
            F.Button1->click();
        });
        // Return on the list edits the current row. The step presses Button1, so the value 7 and
        // the cleared flag are never stored.
        QTest::keyClick(L, Qt::Key_Return);
        QCOMPARE(Driver.EditorCaptions.last(), QStringLiteral("Edit Holding Register"));
        QCOMPARE(Rows(*Form)[1], QStringLiteral("100|Holding Register|1500|0|2000|Read/Write"));
        QCOMPARE(Dir.Read(MapFile), Saved);
    }

    // Register kinds show the value, min and max edits. Bit kinds show one check box. The
    // writeable box appears only for coils and holding registers.
    void EditorViewByKind_data() {
        QTest::addColumn<int>("Kind");
        QTest::addColumn<bool>("IsNew");
        QTest::addColumn<QString>("Caption");
        QTest::addColumn<bool>("Registers");
        QTest::addColumn<bool>("Writeable");
        QTest::newRow("new coil") << int(ikCoil) << true << "New Coil" << false << true;
        QTest::newRow("edit discrete input")
            << int(ikDiscreteInput) << false << "Edit Discrete Input" << false << false;
        QTest::newRow("edit holding register")
            << int(ikHoldingRegister) << false << "Edit Holding Register" << true << true;
        QTest::newRow("new input register")
            << int(ikInputRegister) << true << "New Input Register" << true << false;
    }
    void EditorViewByKind() {
        QFETCH(int, Kind);
        QFETCH(bool, IsNew);
        QFETCH(QString, Caption);
        QFETCH(bool, Registers);
        QFETCH(bool, Writeable);
        // A new item uses address 0 and an edited one 321, so the address edit's text can be
        // checked for both cases.
        TServerItem Item{
            IsNew ? std::uint16_t(0) : std::uint16_t(321), static_cast<TItemKind>(Kind), 1, 0, 65535, true};
        TServerItemEditorForm F(&Item, IsNew);
        QCOMPARE(F.windowTitle(), Caption);
        QCOMPARE(F.AddressEdit->text(), QString::number(Item.Addr));
        QCOMPARE(F.AddressEdit->isReadOnly(), !IsNew);
        if (!IsNew)
            QCOMPARE(F.AddressEdit->palette().color(QPalette::Base), F.palette().color(QPalette::Button));
        QCOMPARE(F.ValueCheckBox->isVisibleTo(&F), !Registers);
        for (QWidget* W : {static_cast<QWidget*>(F.Label2), static_cast<QWidget*>(F.ValueEdit),
                           static_cast<QWidget*>(F.Label3), static_cast<QWidget*>(F.MinValueEdit),
                           static_cast<QWidget*>(F.Label4), static_cast<QWidget*>(F.MaxValueEdit)})
            QCOMPARE(W->isVisibleTo(&F), Registers);
        QCOMPARE(F.WriteableCheckBox->isVisibleTo(&F), Writeable);
        if (Registers)
            QCOMPARE(F.ValueEdit->text(), QStringLiteral("1"));
        else
            QVERIFY(F.ValueCheckBox->isChecked());
        // The designed size, or more where the caption or the fonts need it.
        QVERIFY(F.width() >= 184 && F.height() >= 240);
        // The dialog is at least as wide as its caption in the application font.
        QVERIFY(F.width() >= QFontMetrics(QApplication::font()).horizontalAdvance(F.windowTitle()));
        // With the labels set as buddies, their mnemonics move focus to these edits.
        QCOMPARE(F.Label1->buddy(), static_cast<QWidget*>(F.AddressEdit));
        QCOMPARE(F.Label4->buddy(), static_cast<QWidget*>(F.MaxValueEdit));
    }

    // The rows follow the order of the checks: address first, then min, then max, then value.
    // Focus moves to the first field that fails. Max is bounded below by min ("between 10 and
    // 65535"). Value must lie between min and max, for example 150 against 0 to 100.
    void EditorValidation_data() {
        QTest::addColumn<QString>("Address");
        QTest::addColumn<QString>("Value");
        QTest::addColumn<QString>("Min");
        QTest::addColumn<QString>("Max");
        QTest::addColumn<QString>("Message");
        QTest::addColumn<QString>("Focus");
        QTest::newRow("letters") << "abc"
                                 << "0"
                                 << "0"
                                 << "1"
                                 << "'abc' is not a valid integer value."
                                 << "AddressEdit";
        QTest::newRow("address 65536") << "65536"
                                       << "0"
                                       << "0"
                                       << "1"
                                       << "Value must be between 0 and 65535."
                                       << "AddressEdit";
        QTest::newRow("address -1") << "-1"
                                    << "0"
                                    << "0"
                                    << "1"
                                    << "Value must be between 0 and 65535."
                                    << "AddressEdit";
        QTest::newRow("min empty") << "1"
                                   << "0"
                                   << ""
                                   << "1"
                                   << "'' is not a valid integer value."
                                   << "MinValueEdit";
        QTest::newRow("max below min") << "1"
                                       << "7"
                                       << "10"
                                       << "5"
                                       << "Value must be between 10 and 65535."
                                       << "MaxValueEdit";
        QTest::newRow("value above max") << "1"
                                         << "150"
                                         << "0"
                                         << "100"
                                         << "Value must be between 0 and 100."
                                         << "ValueEdit";
        QTest::newRow("value below min") << "1"
                                         << "4"
                                         << "5"
                                         << "9"
                                         << "Value must be between 5 and 9."
                                         << "ValueEdit";
    }
    void EditorValidation() {
        QFETCH(QString, Address);
        QFETCH(QString, Value);
        QFETCH(QString, Min);
        QFETCH(QString, Max);
        QFETCH(QString, Message);
        QFETCH(QString, Focus);
        TDialogDriver Driver;
        TServerItem Item{0, ikHoldingRegister, 0, 0, 65535, true};
        const TServerItem Before = Item;
        bool StayedOpen = false;
        QString Focused;
        // Captures by reference so the step can report back. OK opens an error box, which the
        // driver's other timer answers inside click().
        Driver.Edit([&](TServerItemEditorForm& F) {
            F.AddressEdit->setText(Address);
            F.ValueEdit->setText(Value);
            F.MinValueEdit->setText(Min);
            F.MaxValueEdit->setText(Max);
            F.OKButton->click(); // the error box is answered inside
            // A result of 0 means the dialog has not been accepted. It is still visible once its
            // error box has closed.
            StayedOpen = F.isVisible() && F.result() == 0;
            Focused = F.focusWidget() == nullptr ? QString() : F.focusWidget()->objectName();
        });
        // With no steps left, the next poll cancels the editor, so EditServerItem returns false
        // and the item stays as it was.
        QVERIFY(!EditServerItem(&Item, true)); // the driver cancels after the step
        QCOMPARE(Driver.Boxes, QStringList{Message});
        QCOMPARE(Driver.BoxRecords[0].Title, QStringLiteral("Quorvel Demo"));
        QVERIFY(StayedOpen);
        QCOMPARE(Focused, Focus);
        QVERIFY(Item == Before);
    }

    // OK stores only the fields the editor shows. Hidden ones keep their values.
    void EditorStoresOnlyOnOk() {
        TDialogDriver Driver;
        // A coil keeps its range fields; a discrete input its writeable flag.
        TServerItem Coil{0, ikCoil, 0, 11, 22, true};
        Driver.Edit(Enter(4000, 1, 0, 0, false));
        QVERIFY(EditServerItem(&Coil, true));
        // The address is typed because the item is new. Min 11 and max 22 survive because a coil
        // hides them. The writeable flag follows the box.
        QVERIFY(Coil == (TServerItem{4000, ikCoil, 1, 11, 22, false}));

        TServerItem Input{9, ikDiscreteInput, 1, 0, 65535, true};
        Driver.Edit(Enter(9, 0));
        // The address edit is read-only, so 9 stays. The unchecked box stores 0. The hidden
        // writeable flag stays true.
        QVERIFY(EditServerItem(&Input, false));
        QVERIFY(Input == (TServerItem{9, ikDiscreteInput, 0, 0, 65535, true}));

        // Hexadecimal text is a number too (the platform's conversion).
        TServerItem Reg{0, ikInputRegister, 0, 0, 65535, false};
        Driver.Edit([](TServerItemEditorForm& F) {
            F.AddressEdit->setText(QStringLiteral("$10"));
            F.ValueEdit->setText(QStringLiteral("0x20"));
            F.OKButton->click();
        });
        QVERIFY(EditServerItem(&Reg, true));
        // "$10" becomes 16 and "0x20" becomes 32.
        QVERIFY(Reg == (TServerItem{16, ikInputRegister, 32, 0, 65535, false}));
        QVERIFY(Driver.Boxes.isEmpty());
    }

    void RemoveAndRemoveAll() {
        TDataDir Dir;
        const QByteArray Three =
            Records({{1, ikCoil, 0, 0, 65535, true}, {2, ikCoil, 1, 0, 65535, true}, Hr100});
        Dir.Write(MapFile, Three);
        TDialogDriver Driver;
        const auto Form = StartOffline(Dir, Driver);

        // Nothing selected: only a beep.
        List(*Form)->setCurrentItem(nullptr);
        List(*Form)->clearSelection();
        Click(*Form, "RemoveButton");
        QVERIFY(Driver.Boxes.isEmpty());

        // No keeps the row and the file.
        Select(*Form, 1);
        // A queued No keeps the row, so the file is not rewritten.
        Driver.Answer(QMessageBox::No);
        Click(*Form, "RemoveButton");
        QCOMPARE(Driver.Boxes, QStringList{"Remove selected entry from the item map?"});
        QCOMPARE(Driver.BoxRecords[0].Title, QStringLiteral("Quorvel Demo"));
        QCOMPARE(Driver.BoxRecords[0].Icon, int(QMessageBox::Question));
        QCOMPARE(Driver.BoxRecords[0].Buttons, int(QMessageBox::Yes | QMessageBox::No));
        QCOMPARE(List(*Form)->topLevelItemCount(), 3);
        QCOMPARE(Dir.Read(MapFile), Three);

        Select(*Form, 1);
        Driver.Answer(QMessageBox::Yes);
        Click(*Form, "RemoveButton");
        QCOMPARE(Rows(*Form).size(), 2);
        // The middle record (coil 2) is gone, and the remaining two are written in order.
        QCOMPARE(Dir.Read(MapFile), Records({{1, ikCoil, 0, 0, 65535, true}, Hr100}));

        Driver.Boxes.clear();
        Driver.Answer(QMessageBox::No);
        Click(*Form, "RemoveAllButton");
        QCOMPARE(Driver.Boxes, QStringList{"Remove all entries from the item map?"});
        QCOMPARE(List(*Form)->topLevelItemCount(), 2);

        Driver.Answer(QMessageBox::Yes);
        Click(*Form, "RemoveAllButton");
        QCOMPARE(List(*Form)->topLevelItemCount(), 0);
        QVERIFY(Dir.Exists(MapFile));
        // Remove All leaves an empty file in place rather than deleting it.
        QCOMPARE(Dir.Read(MapFile), QByteArray());

        // An empty list: only a beep.
        Driver.Boxes.clear();
        Click(*Form, "RemoveAllButton");
        QVERIFY(Driver.Boxes.isEmpty());
    }

    // Edit and Remove are enabled while a row is selected, Remove All while
    // the list has rows, however the rows come and go.
    void ButtonsFollowTheListAndItsSelection() {
        TDataDir Dir;
        TDialogDriver Driver;
        const auto Form = StartOffline(Dir, Driver); // no map file: an empty list
        QTreeWidget* L = List(*Form);
        // Builds one character per button (Edit, Remove, Remove All), where '1' means enabled. For
        // example, "001" means only Remove All is enabled.
        const auto Enabled = [&Form] {
            QString State;
            for (const char* Name : {"EditButton", "RemoveButton", "RemoveAllButton"})
                State += Form->findChild<QPushButton*>(QLatin1String(Name))->isEnabled() ? '1' : '0';
            return State;
        };
        QCOMPARE(Enabled(), QStringLiteral("000"));

        AddItem(*Form, Driver, ikHoldingRegister, Enter(100, 5));
        QCOMPARE(L->topLevelItemCount(), 1);
        QCOMPARE(Enabled(), QStringLiteral("001"));
        Select(*Form, 0);
        QCOMPARE(Enabled(), QStringLiteral("111"));
        L->clearSelection();
        QCOMPARE(Enabled(), QStringLiteral("001"));
        Select(*Form, 0);
        Driver.Answer(QMessageBox::Yes);
        Click(*Form, "RemoveButton");
        QCOMPARE(L->topLevelItemCount(), 0);
        QCOMPARE(Enabled(), QStringLiteral("000"));

        // Rows loaded from a file; Remove All takes every row and the buttons with them.
        Dir.Write(MapFile, Records({{1, ikCoil, 0, 0, 65535, true}, Hr100}));
        // Loads straight from the path into the open window. The buttons follow, with no row
        // selected.
        Form->LoadServerItems(Dir.File(MapFile));
        QCOMPARE(Enabled(), QStringLiteral("001"));
        Select(*Form, 1);
        QCOMPARE(Enabled(), QStringLiteral("111"));
        Driver.Answer(QMessageBox::Yes);
        Click(*Form, "RemoveAllButton");
        QCOMPARE(L->topLevelItemCount(), 0);
        QCOMPARE(Enabled(), QStringLiteral("000"));

        // A window that starts with a map: Remove All only.
        Dir.Write(MapFile, Records({Hr100}));
        // Built directly, so it uses the settings StartOffline wrote. The driver answers its port
        // error box.
        const auto Again = std::make_unique<TQuorvelDemoMainForm>(nullptr, Dir.Path());
        QCOMPARE(List(*Again)->topLevelItemCount(), 1);
        QVERIFY(!Again->findChild<QPushButton*>(QStringLiteral("EditButton"))->isEnabled());
        QVERIFY(Again->findChild<QPushButton*>(QStringLiteral("RemoveAllButton"))->isEnabled());
    }

    void AMapThatCouldNotBeReadIsNeverWrittenOver() {
        TDataDir Dir;
        const QByteArray Map = Records({{1, ikCoil, 0, 0, 65535, true}, Hr100});
        Dir.Write(MapFile, Map);
        // Another program holds the map locked while the window starts: the
        // load gives up, and the list starts empty.
        const int Holder = ::open(QFile::encodeName(Dir.File(MapFile)).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(Holder >= 0);
        QCOMPARE(::flock(Holder, LOCK_EX), 0);
        TDialogDriver Driver;
        // The window is built while the lock is held, so its load fails and the list stays empty.
        const auto Form = StartOffline(Dir, Driver);
        (void)::close(Holder); // releases the lock; nothing left to check if the close fails
        QCOMPARE(List(*Form)->topLevelItemCount(), 0);

        // An add would save a list without the file's items: it is refused.
        AddItem(*Form, Driver, ikCoil, Enter(7, 1));
        // The added row stays in the window, but the save is refused with one box, and the file
        // keeps both of its records.
        QCOMPARE(Rows(*Form), QStringList{"7|Coil|On|N/A|N/A|Read/Write"});
        QCOMPARE(Driver.Boxes.size(), 1);
        QVERIFY2(Driver.Boxes[0].contains(QStringLiteral("could not be read at start-up")),
                 qPrintable(Driver.Boxes[0]));
        QCOMPARE(Dir.Read(MapFile), Map);
    }

    void AFailedSaveKeepsTheOldFile() {
        TDataDir Dir;
        Dir.Write(MapFile, Record(Hr100));
        TDialogDriver Driver;
        const auto Form = StartOffline(Dir, Driver);
        // Files may grow to 15 bytes only: the save fails after its first record.
        rlimit Old{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &Old), 0);
        // Going past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the
        // signal ignored, the write fails with an error instead.
        const auto OldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit Small = Old;
        // The new map has two records, 20 bytes, so writing the second record goes past 15.
        Small.rlim_cur = 15;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &Small), 0);
        AddItem(*Form, Driver, ikCoil, Enter(1, 1));
        // Restored right after the add, so nothing else in the run is limited.
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &Old), 0);
        std::signal(SIGXFSZ, OldHandler);

        QCOMPARE(Driver.Boxes.size(), 1);
        QVERIFY2(Driver.Boxes[0].startsWith(QStringLiteral("Cannot write to file")),
                 qPrintable(Driver.Boxes[0]));
        QCOMPARE(Dir.Read(MapFile), Record(Hr100));
        // Files whose names contain the map's name, hidden ones included, are checked. Only the
        // map itself is left, with no second file beside it.
        QCOMPARE(QDir(Dir.Path()).entryList(QDir::Files | QDir::Hidden).filter(MapFile),
                 QStringList{MapFile});
        // The map in memory keeps the new item, and the next save writes it.
        QCOMPARE(List(*Form)->topLevelItemCount(), 2);
        AddItem(*Form, Driver, ikCoil, Enter(2, 0));
        // 30 bytes is three records: Hr100, coil 1 and coil 2.
        QCOMPARE(Dir.Read(MapFile).size(), 30);
    }
};

QUORVEL_DEMO_SUITE(ServerItemMapTest);

// --- In server mode, against real clients ----------------------------------------------------
//
// The demo serves unit 1 on one end of a pty bridge (RTU, 19200, parity none:
// a pty keeps no parity); the test starts the client on the other end and
// keeps Qt's event loop running while it talks, since the server answers on
// the main thread.

namespace {

// Coil 3 is read-only and on. Coil 4 is writeable and off. Holding registers sit at 10, 12 and 100
// (range 0 to 2000), with none at 11, so reads or writes that span 10 to 12 fail. Input register 7
// holds 4242.
const std::initializer_list<TServerItem> LineMap = {
    {3, ikCoil, 1, 0, 65535, false},
    {4, ikCoil, 0, 0, 65535, true},
    {0, ikDiscreteInput, 1, 0, 65535, false},
    {10, ikHoldingRegister, 111, 0, 65535, true},
    {12, ikHoldingRegister, 333, 0, 65535, true},
    {100, ikHoldingRegister, 1234, 0, 2000, true},
    {7, ikInputRegister, 4242, 0, 65535, false},
};

// Members are built in declaration order, so the bridge exists before the window opens its end.
// They are destroyed in reverse order, so the window goes first, then the bridge, then the folder.
struct TServingDemo {
    TDataDir Dir;
    QuorvelTest::TPtyBridge Bridge;
    std::unique_ptr<TQuorvelDemoMainForm> Form;

    TServingDemo() {
        Dir.Write(MapFile, Records(LineMap));
        Dir.CopyIntroduction();
        // Port B is the demo's end, and the clients use port A. ConnectionMode=1 is server mode.
        Dir.WriteSettings({QStringLiteral("[ModbusConnection1]"),
                           QStringLiteral("Port=") + QString::fromStdString(Bridge.SlavePathB()),
                           QStringLiteral("ConnectionMode=1"), QStringLiteral("Parity=0")});
        Form = std::make_unique<TQuorvelDemoMainForm>(nullptr, Dir.Path());
    }

    // Runs a client to its end with the event loop running; returns how it ended.
    std::string Run(const std::vector<std::string>& Argv, QString* Stderr = nullptr) {
        // The client runs while the loop below keeps Qt's event loop turning, so the server can
        // answer it on the main thread.
        QuorvelTest::TPeerProcess Peer(Argv);
        QElapsedTimer Clock;
        Clock.start();
        // Checks every 20 ms, for at most 60 seconds.
        while (Peer.Running() && Clock.elapsed() < 60000)
            QTest::qWait(20);
        // The returned text describes how the client ended; tests compare it with "exit status 0".
        const std::string End = Peer.Stop();
        if (Stderr != nullptr)
            *Stderr = QString::fromStdString(Peer.StderrText());
        return End;
    }

    // Matches rows by address and kind. If no row matches, the result is an empty string, so a
    // QCOMPARE shows the absent row.
    QString Row(int Addr, const QString& Kind) const {
        for (const QString& R : Rows(*Form))
            if (R.startsWith(QString::number(Addr) + QLatin1Char('|') + Kind + QLatin1Char('|')))
                return R;
        return QString();
    }
};

// Returns no lines when the file cannot be opened. Empty lines are dropped.
QStringList FileLines(const QString& Path) {
    QFile F(Path);
    if (!F.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(F.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Keeps the log lines of refused read and write queries.
QStringList Refusals(const TQuorvelDemoMainForm& Form) {
    return LogTexts(Form).filter(QStringLiteral(" Request Error] "));
}

} // namespace

class ServerItemMapLineTest : public QObject {
    Q_OBJECT

private slots:
    void PymodbusClientIsAnsweredFromTheMap() {
        TModalWatcher Watcher;
        TServingDemo Demo;
        QVERIFY(Demo.Form->ModbusConnection1->Active());
        QTemporaryFile Results;
        QVERIFY(Results.open());
        // Each query gives unit, address and then a count or value. Unit 1 is the unit the demo
        // serves.
        const std::vector<std::string> Argv = {
            QUORVEL_PYTHON,
            QUORVEL_PYMODBUS_CLIENT,
            "rtu",
            Demo.Bridge.SlavePathA(),
            Results.fileName().toStdString(),
            "read_holding_registers 1 10 1",
            "read_holding_registers 1 10 3",
            "write_register 1 100 2500",
            "write_coil 1 3 0",
            "write_register 1 100 1500",
            "write_coil 1 4 1",
            "read_coils 1 3 2",
            "read_discrete_inputs 1 0 1",
            "read_input_registers 1 7 1",
            "read_input_registers 1 8 1",
            "write_registers 1 10 5,6,7",
            "write_coils 1 3 11",
            "read_holding_registers 1 12 1",
        };
        QString Stderr;
        QCOMPARE(Demo.Run(Argv, &Stderr), std::string("exit status 0"));
        // Tracing LineMap: reading 10 to 12 fails on 11 (exception 2). A value of 2500 is above
        // max 2000 (exception 3). Coil 3 is read-only (exception 2). Coils 3 and 4 then read 1 and
        // 1, the second after coil 4's write. Input register 8 does not exist. The multiple write
        // fails on 11, so 12 still reads 333.
        QCOMPARE(FileLines(Results.fileName()), (QStringList{
                                                    "{\"registers\":[111]}",
                                                    "{\"exception\":2}",
                                                    "{\"exception\":3}",
                                                    "{\"exception\":2}",
                                                    "{\"address\":100,\"value\":1500}",
                                                    "{\"address\":4,\"value\":1}",
                                                    "{\"bits\":[1,1]}",
                                                    "{\"bits\":[1]}",
                                                    "{\"registers\":[4242]}",
                                                    "{\"exception\":2}",
                                                    "{\"exception\":2}",
                                                    "{\"exception\":2}",
                                                    "{\"registers\":[333]}",
                                                }));
        // One refusal line per refused query, naming the first refused item.
        QCOMPARE(Refusals(*Demo.Form),
                 (QStringList{
                     "[Read Request Error] No holding register found at local server address 11.",
                     "[Write Request Error] Illegal value (2500) for holding register at local server "
                     "address 100.",
                     "[Write Request Error] No writeable coil found at local server address 3.",
                     "[Read Request Error] No input register found at local server address 8.",
                     "[Write Request Error] No writeable holding register found at local server address 11.",
                     "[Write Request Error] No writeable coil found at local server address 3.",
                 }));
        // Remote writes change the rows at once, the file not at all.
        QCOMPARE(Demo.Row(100, "Holding Register"),
                 QStringLiteral("100|Holding Register|1500|0|2000|Read/Write"));
        QCOMPARE(Demo.Row(4, "Coil"), QStringLiteral("4|Coil|On|N/A|N/A|Read/Write"));
        QCOMPARE(Demo.Row(10, "Holding Register"),
                 QStringLiteral("10|Holding Register|111|0|65535|Read/Write"));
        // Remote writes change only the rows, never the file.
        QCOMPARE(Demo.Dir.Read(MapFile), Records(LineMap));
        QVERIFY2(Watcher.Records().isEmpty(), qPrintable(Watcher.MessageTexts().join('\n') + Stderr));

        // After a restart the stored values are back.
        Demo.Form.reset();
        Demo.Form = std::make_unique<TQuorvelDemoMainForm>(nullptr, Demo.Dir.Path());
        QCOMPARE(Demo.Row(100, "Holding Register"),
                 QStringLiteral("100|Holding Register|1234|0|2000|Read/Write"));
        QCOMPARE(Demo.Row(4, "Coil"), QStringLiteral("4|Coil|Off|N/A|N/A|Read/Write"));
    }

    void MbpollReadsAndIsRefused() {
        TModalWatcher Watcher;
        TServingDemo Demo;
        QVERIFY(Demo.Form->ModbusConnection1->Active());
        QTemporaryFile OutFile;
        QVERIFY(OutFile.open());
        // mbpoll prints READY through a wrapping shell; 0-based addresses, one poll.
        const auto Mbpoll = [&](const std::vector<std::string>& Args) {
            // The shell prints READY, then execs mbpoll with both of its output streams redirected
            // to the file. The options select RTU at 19200 baud with no parity, unit 1, zero-based
            // addresses and one poll.
            std::vector<std::string> Argv = {"/bin/sh",
                                             "-c",
                                             "out=$1; shift; echo READY; exec \"$@\" >\"$out\" 2>&1",
                                             "sh",
                                             OutFile.fileName().toStdString(),
                                             QUORVEL_MBPOLL,
                                             "-m",
                                             "rtu",
                                             "-b",
                                             "19200",
                                             "-P",
                                             "none",
                                             "-1",
                                             "-0",
                                             "-a",
                                             "1"};
            Argv.insert(Argv.end(), Args.begin(), Args.end());
            const std::string End = Demo.Run(Argv);
            QFile F(OutFile.fileName());
            F.open(QIODevice::ReadOnly);
            return std::make_pair(End, QString::fromUtf8(F.readAll()));
        };
        const std::string Port = Demo.Bridge.SlavePathA();

        // -t 4 selects holding registers. Register 100 reads 1234.
        auto R = Mbpoll({"-t", "4", "-r", "100", Port});
        QCOMPARE(R.first, std::string("exit status 0"));
        QVERIFY2(R.second.contains(QStringLiteral("[100]: \t1234")), qPrintable(R.second));

        // 42 lies within 0 to 2000, so the write is accepted and the row changes at once.
        R = Mbpoll({"-t", "4", "-r", "100", Port, "42"});
        QCOMPARE(R.first, std::string("exit status 0"));
        QCOMPARE(Demo.Row(100, "Holding Register"),
                 QStringLiteral("100|Holding Register|42|0|2000|Read/Write"));

        // 3000 is above max 2000, so the server answers with an illegal data value and mbpoll
        // exits with a failure.
        R = Mbpoll({"-t", "4", "-r", "100", Port, "3000"});
        QVERIFY(R.first != "exit status 0");
        QVERIFY2(R.second.contains(QStringLiteral("Illegal data value")), qPrintable(R.second));

        // -t 0 selects coils. No coil at 5 exists, so the answer is an illegal data address.
        R = Mbpoll({"-t", "0", "-r", "5", "-c", "1", Port});
        QVERIFY(R.first != "exit status 0");
        QVERIFY2(R.second.contains(QStringLiteral("Illegal data address")), qPrintable(R.second));

        QCOMPARE(Refusals(*Demo.Form), (QStringList{
                                           "[Write Request Error] Illegal value (3000) for holding register "
                                           "at local server address 100.",
                                           "[Read Request Error] No coil found at local server address 5.",
                                       }));
        // The accepted write of 42 is not written to the file.
        QCOMPARE(Demo.Dir.Read(MapFile), Records(LineMap));
        QVERIFY2(Watcher.Records().isEmpty(), qPrintable(Watcher.MessageTexts().join('\n')));
    }
};

QUORVEL_DEMO_SUITE(ServerItemMapLineTest);

#include "ServerItemMapTest.moc"
