// The main window: start-up with its welcome lines and open failure, the mode
// view, the status bar and its queue panel, the menu commands, the log file,
// the settings file's load and save rules, and the introduction view. Every
// window works in a temporary folder standing in for the executable's.

#include "DemoFixture.h"
#include "DemoSuites.h"

#include "Support/PtyPair.h"

#include "IniFile.h"
#include "QuorvelDemoApplication.h"
#include "QuorvelDemoMain.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QScreen>
#include <QSplitter>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <memory>

using namespace QuorvelDemoTest;
using namespace Quorvel;

namespace {

// The thirteen entries that follow the logging-mode line in the welcome block, where an empty
// QString stands for a blank log line. Together with the two entries that WelcomeLines puts first,
// they make up the 15 entries that the tests take with mid(0, 15).
const QStringList WelcomeTail = {
    QString(),
    QStringLiteral("*** Welcome to Quorvel VCL Demo!"),
    QStringLiteral("*** Running on Quorvel version 2.20 (February 26, 2010)"),
    QString(),
    QStringLiteral("*** To specify in which connection mode to operate:"),
    QStringLiteral("*** [1] Select 'Tools -> Modbus Connection Options...' from the menu."),
    QStringLiteral("*** [2] A dialog will appear."),
    QStringLiteral("*** [3] Go to 'Modbus Transaction Management' page."),
    QStringLiteral("*** [4] Locate 'Connection Mode' group box."),
    QStringLiteral("*** [5] Select 'Client' radio button to operate as local client."),
    QStringLiteral("*** [6] Select 'Server' radio button to operate as local server."),
    QStringLiteral("*** [7] Click OK button to close the dialog and apply the changes."),
    QString(),
};

// Builds the welcome block as the log view shows it: a blank entry, the line naming where
// transactions go, then WelcomeTail, 15 entries in all. ToFile picks the variant that a window
// prints when file logging is on at start-up, as when the settings hold LogTransactionsToFile=1.
QStringList WelcomeLines(bool ToFile) {
    return QStringList{QString(),
                       ToFile
                           ? QStringLiteral("*** Transactions are now being logged to both screen and file.")
                           : QStringLiteral("*** Transactions are now being logged to screen only.")} +
           WelcomeTail;
}

// The welcome lines as the log file stores them, timestamps masked.
QByteArray WelcomeFileBytes() {
    // Each non-empty line gets the masked prefix "[T] " and every line ends in CR LF, while an
    // empty line stays a bare CR LF. The first two entries therefore give "\r\n[T] ***
    // Transactions are now being logged to both screen and file.\r\n". Only the file-logging
    // variant is built, since the file is written only while that variant applies.
    QByteArray Bytes;
    for (const QString& Line : WelcomeLines(true))
        Bytes += (Line.isEmpty() ? QString() : QStringLiteral("[T] ") + Line).toUtf8() + "\r\n";
    return Bytes;
}

// Both names are relative to the window's data folder. Inside LostPortIsLoggedAndReopened a local
// QByteArray hides Settings, which is why that slot writes the name out as a literal.
const QString Settings = QStringLiteral("QuorvelDemo.dat");
const QString LogFile = QStringLiteral("TransactionLog.txt");

// Each window gets no parent and the temporary folder as its data folder, so its settings, log
// file and Introduction.rtf are read and written there. The returned pointer owns the window, and
// slots that inspect files written at exit end a scope so that the window is destroyed first.
std::unique_ptr<TQuorvelDemoMainForm> Start(const TDataDir& Dir) {
    return std::make_unique<TQuorvelDemoMainForm>(nullptr, Dir.Path());
}

// Cancels the connection options dialog once it is up.
void CancelConnectionDialogWhenShown() {
    // The timer has no parent and fires every 10 ms from whichever event loop is running,
    // including the dialog's modal one, until a dialog with the expected object name is active.
    // The timer is armed before the menu command is triggered, because the checks right after
    // Trigger expect the dialog to be gone already. deleteLater takes effect only once control
    // returns to an event loop, so the timer is still valid for the stop that follows.
    auto* Timer = new QTimer;
    Timer->setInterval(10);
    QObject::connect(Timer, &QTimer::timeout, [Timer] {
        if (auto* Dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            Dialog != nullptr && Dialog->objectName() == QLatin1String("TModbusConnectionEditForm")) {
            Timer->deleteLater();
            Timer->stop();
            Dialog->reject();
        }
    });
    Timer->start();
}

// Looks the action up by object name through MenuItem and fires it synchronously, as a menu click
// would. The item name doubles as the failure text, so a missing item reports which one it was.
void Trigger(const TQuorvelDemoMainForm& Form, const char* Item) {
    QAction* Action = MenuItem(Form, Item);
    QVERIFY2(Action != nullptr, Item);
    Action->trigger();
}

// Appends the buffer's CRC16 over Frame, low byte first and high byte second, giving whole frames
// that the pty side can write or compare. The buffer holds 256 bytes, far more than the bodies of
// at most six bytes used here. For the reply body 01 01 01 00 the two appended bytes are the 51 88
// seen in the expected "RX:" log line.
QByteArray WithCrc(QByteArray Frame) {
    TModbusBuffer Buffer(256);
    Buffer.PutBlock(Frame.constData(), static_cast<std::int32_t>(Frame.size()));
    const std::uint16_t Crc = Buffer.CRC16();
    Frame += static_cast<char>(Crc & 0xFF);
    Frame += static_cast<char>(Crc >> 8);
    return Frame;
}

// Copies the bytes into the pty helper's container, so frames built as QByteArray can be written
// to the line or compared with what it reads.
QuorvelTest::TPtyPair::TBytes Bytes(const QByteArray& B) {
    return QuorvelTest::TPtyPair::TBytes(B.begin(), B.end());
}

} // namespace

// Each slot builds its own TDataDir and window. The TModalWatcher is created before the window, so
// boxes raised while the window is being built are recorded too.
class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    // The open fails during construction and is logged at once, but the error box appears only
    // when ShowStartupOpenError is called after show. The log then holds the 15 welcome entries,
    // the opening line, the failure line and a blank, 18 in all.
    void StartUpWithAPortThatCannotBeOpened() {
        TDataDir Dir;
        Dir.CopyIntroduction();
        // Only the port is set, to one the open fails on, so every other setting keeps its
        // default.
        Dir.WriteSettings(
            {QStringLiteral("[ModbusConnection1]"), QStringLiteral("Port=") + Dir.MissingPort()});
        const QByteArray Stored = Dir.Read(Settings);
        TModalWatcher Watcher;
        const auto Form = Start(Dir);
        // The open's error waits for the window to be up.
        QCOMPARE(Watcher.Records().size(), 0);
        Form->show();
        Form->ShowStartupOpenError();

        // One standard error box: the open's error.
        QCOMPARE(Watcher.Records().size(), 1);
        const TModalRecord Box = Watcher.Records().front();
        QCOMPARE(Box.Kind, QStringLiteral("QMessageBox"));
        QCOMPARE(Box.Title, QStringLiteral("Quorvel Demo"));
        QCOMPARE(Box.Icon, int(QMessageBox::Critical));
        QCOMPARE(Box.Buttons, int(QMessageBox::Ok));

        const QStringList Lines = LogLines(*Form);
        QCOMPARE(Lines.size(), 18);
        const QStringList Texts = LogTexts(*Form);
        QCOMPARE(Texts.mid(0, 15), WelcomeLines(false));
        QCOMPARE(Texts[15], QStringLiteral("Opening Modbus connection on %1...").arg(Dir.MissingPort()));
        QVERIFY2(Texts[16].startsWith(QStringLiteral("Failed to open Modbus connection. ")),
                 qPrintable(Texts[16]));
        // The reason after the fixed prefix must be non-empty, and the box shows that same reason,
        // wrapped by ErrorBoxText.
        const QString Message = Texts[16].mid(QStringLiteral("Failed to open Modbus connection. ").size());
        QVERIFY(!Message.isEmpty());
        QCOMPARE(Box.Text, ErrorBoxText(Message));
        QCOMPARE(Texts[17], QString());
        // Empty entries carry no timestamp, the others do.
        for (const QString& Line : Lines) {
            bool Stamped = false;
            StripTimestamp(Line, &Stamped);
            QCOMPARE(Stamped, !Line.isEmpty());
        }

        // The mode title and the closed status show that start-up completed despite the failure,
        // with the remote address at its default of 1.
        QCOMPARE(Form->windowTitle(), QStringLiteral("Quorvel Demo [LOCAL CLIENT MODE]"));
        QCOMPARE(StatusPanel(*Form, 0), QStringLiteral("Modbus connection: Closed"));
        QCOMPARE(StatusPanel(*Form, 1), QStringLiteral("Remote server address: 1"));
        // The queue panel is filled on a timer tick rather than during construction, hence the
        // retrying compare.
        QTRY_COMPARE(StatusPanel(*Form, 2), QStringLiteral("Transaction queue is empty."));
        QVERIFY(!Form->ModbusConnection1->Active());
        QCOMPARE(Dir.Read(Settings), Stored); // start-up saves nothing
    }

    // With no settings file, every connection field takes the built-in default listed below and
    // the port is COM1. For the machine-dependent reason noted at the watcher, the log is compared
    // only up to the opening line.
    void FirstStartWithoutSettingsFile() {
        TDataDir Dir;
        Dir.CopyIntroduction();
        TModalWatcher Watcher; // "COM1" may or may not open on this machine
        {
            const auto Form = Start(Dir);
            const TModbusConnection& C = *Form->ModbusConnection1;
            QCOMPARE(C.ConnectionMode(), cmClient);
            QCOMPARE(C.Port(), std::string("COM1"));
            QCOMPARE(C.BaudRate(), br19200);
            QCOMPARE(C.DataBits(), db8);
            QCOMPARE(C.Parity(), psEven);
            QCOMPARE(C.StopBits(), sb1);
            QCOMPARE(C.TransmissionMode(), tmRTU);
            QCOMPARE(C.SilentInterval(), 4u);
            QCOMPARE(C.SendTimeout(), 1000u);
            QCOMPARE(C.ReceiveTimeout(), 1000u);
            QCOMPARE(C.MaxRetries(), 1u);
            QCOMPARE(C.TurnaroundDelay(), 100u);
            QCOMPARE(C.RefetchDelay(), 0u);
            QVERIFY(C.DTREnabled());
            QVERIFY(C.RTSEnabled());
            QCOMPARE(C.ThreadPriority(), tpNormal);
            QVERIFY(!C.EchoQueryBeforeReply());
            QCOMPARE(Form->ModbusClient1->ServerAddress(), 1);
            QCOMPARE(Form->ModbusServer1->Address(), 1);
            QVERIFY(!MenuItem(*Form, "ToolsLogTransactionsToFileItem")->isChecked());

            const QStringList Texts = LogTexts(*Form);
            QCOMPARE(Texts.mid(0, 15), WelcomeLines(false));
            QCOMPARE(Texts[15], QStringLiteral("Opening Modbus connection on COM1..."));
            QCOMPARE(Form->windowTitle(), QStringLiteral("Quorvel Demo [LOCAL CLIENT MODE]"));
            QCOMPARE(StatusPanel(*Form, 1), QStringLiteral("Remote server address: 1"));

            // Start-up's other settings: hints for 20 s, the introduction page first.
            QCOMPARE(HintHidePause(), 20000);
            QCOMPARE(Form->findChild<QTabWidget*>(QStringLiteral("PageControl1"))->currentWidget(),
                     Control(*Form, "IntroductionTabSheet"));
        }
        QVERIFY2(!Dir.Exists(Settings), "nothing is saved at start-up or exit");
        QVERIFY2(!Dir.Exists(LogFile), "file logging is off by default");
    }

    // Rows carry the mode as a plain int, the value written after ConnectionMode=. The first saved
    // file shows the client mode as 0, and the loader accepts only 0 and 1.
    void ModeView_data() {
        QTest::addColumn<int>("Mode");
        QTest::newRow("client") << int(cmClient);
        QTest::newRow("server") << int(cmServer);
    }

    // The window opens one end of a pseudo-terminal pair, so the open succeeds and no box appears.
    // The mode decides what is visible: client pages and the discard item only in client mode, the
    // server map only in server mode, and the items in the loop in both. The addresses 9 and 7
    // differ, so the status panel shows which of the two sections it read.
    void ModeView() {
        QFETCH(int, Mode);
        const bool Client = Mode == cmClient;
        QuorvelTest::TPtyPair Line;
        TDataDir Dir;
        Dir.CopyIntroduction();
        Dir.WriteSettings({QStringLiteral("[ModbusConnection1]"),
                           QStringLiteral("ConnectionMode=%1").arg(Mode),
                           QStringLiteral("Port=") + QString::fromStdString(Line.SlavePath()),
                           QStringLiteral("[ModbusClient1]"), QStringLiteral("ServerAddress=9"),
                           QStringLiteral("[ModbusServer1]"), QStringLiteral("Address=7")});
        TModalWatcher Watcher;
        const auto Form = Start(Dir);
        QCOMPARE(Watcher.MessageTexts(), QStringList());
        QVERIFY(Form->ModbusConnection1->Active());

        QCOMPARE(Form->windowTitle(), Client ? QStringLiteral("Quorvel Demo [LOCAL CLIENT MODE]")
                                             : QStringLiteral("Quorvel Demo [LOCAL SERVER MODE]"));
        QVERIFY(TabVisible(*Form, "IntroductionTabSheet"));
        QCOMPARE(TabVisible(*Form, "DiscreteAccessTabSheet"), Client);
        QCOMPARE(TabVisible(*Form, "RegisterAccessTabSheet"), Client);
        QCOMPARE(TabVisible(*Form, "DiagnosticsTabSheet"), Client);
        QCOMPARE(TabVisible(*Form, "ServerMapTabSheet"), !Client);
        QCOMPARE(MenuItem(*Form, "ToolsClientOptionsItem")->isVisible(), Client);
        QCOMPARE(MenuItem(*Form, "ToolsServerOptionsItem")->isVisible(), !Client);
        QCOMPARE(MenuItem(*Form, "ToolsDiscardPendingTransactionsItem")->isVisible(), Client);
        for (const char* Always :
             {"FileExitItem", "ToolsConnectionOptionsItem", "ToolsClearTransactionLogItem",
              "ToolsLogTransactionsToFileItem", "HelpAboutItem"})
            QVERIFY2(MenuItem(*Form, Always)->isVisible(), Always);
        // The connection options item stays enabled while the connection is open.
        QVERIFY(MenuItem(*Form, "ToolsConnectionOptionsItem")->isEnabled());

        QCOMPARE(
            StatusPanel(*Form, 0),
            QStringLiteral("Modbus connection: Opened [%1]").arg(QString::fromStdString(Line.SlavePath())));
        QCOMPARE(StatusPanel(*Form, 1), Client ? QStringLiteral("Remote server address: 9")
                                               : QStringLiteral("Local server address: 7"));
        // A retrying compare against an empty text would pass at once, before the first tick. So
        // in server mode a fixed wait of two ticks comes first, and only then is the panel
        // checked.
        if (Client) {
            QTRY_COMPARE(StatusPanel(*Form, 2), QStringLiteral("Transaction queue is empty."));
        } else {
            QTest::qWait(600); // two ticks
            QCOMPARE(StatusPanel(*Form, 2), QString());
        }
        // After the 15 welcome entries come only the opening line, the success line and a blank.
        const QStringList Texts = LogTexts(*Form);
        QCOMPARE(Texts.mid(15),
                 QStringList({QStringLiteral("Opening Modbus connection on %1...")
                                  .arg(QString::fromStdString(Line.SlavePath())),
                              QStringLiteral("Modbus connection has been successfully opened."), QString()}));

        SaveScreenshot(*Form, Client ? QStringLiteral("MainWindowClient.png")
                                     : QStringLiteral("MainWindowServer.png"));
    }

    // The adapter pulled (the pty's master closed) and plugged back at the same
    // name (a new pair behind the link): logged with the port and the reason,
    // the status bar says the port is waited for while it is away, then the
    // connection is opened again by itself; the settings file is not touched.
    void LostPortIsLoggedAndReopened() {
        // The port is reached through a symbolic link in a temporary folder, so the same name can
        // later point at a second pty pair, the way an adapter comes back under the same device
        // name.
        QTemporaryDir Links;
        QVERIFY(Links.isValid());
        const QString Link = Links.filePath(QStringLiteral("adapter"));
        auto First = std::make_unique<QuorvelTest::TPtyPair>();
        QVERIFY(QFile::link(QString::fromStdString(First->SlavePath()), Link));
        TDataDir Dir;
        Dir.CopyIntroduction();
        Dir.WriteSettings({QStringLiteral("[ModbusConnection1]"), QStringLiteral("Port=") + Link});
        TModalWatcher Watcher;
        const auto Form = Start(Dir);
        QVERIFY(Form->ModbusConnection1->Active());
        // From here on, this QByteArray hides the namespace's Settings file name, so the name is
        // spelled out below.
        const QByteArray Settings = Dir.Read(QStringLiteral("QuorvelDemo.dat"));

        First->CloseMaster();
        // Closing the master end breaks the line under the open connection. Within 5 s the window
        // marks the connection inactive and shows the waiting text.
        QTRY_VERIFY_WITH_TIMEOUT(!Form->ModbusConnection1->Active(), 5000);
        const QString Waiting = QStringLiteral("Modbus connection: Waiting for %1 to come back…").arg(Link);
        QCOMPARE(StatusPanel(*Form, 0), Waiting);
        bool Logged = false;
        for (const QString& Line : LogTexts(*Form))
            Logged = Logged ||
                     (Line.startsWith(QStringLiteral("The port %1 is gone (").arg(Link)) &&
                      Line.endsWith(QLatin1String("). The connection will be reopened when it is back.")));
        QVERIFY2(Logged, qPrintable(LogTexts(*Form).join(QLatin1Char('\n'))));
        // Nothing comes back while the port is away: no attempts in the log.
        First.reset();
        QFile::remove(Link);
        QTest::qWait(1500);
        QVERIFY(!Form->ModbusConnection1->Active());
        QCOMPARE(StatusPanel(*Form, 0), Waiting);

        QuorvelTest::TPtyPair Second;
        QVERIFY(QFile::link(QString::fromStdString(Second.SlavePath()), Link));
        // A new pair behind the same link name brings the port back, and the window reopens the
        // connection by itself within 5 s. Exactly two opening lines, one at start-up and one for
        // this reopen, is how the lack of attempts during the wait is checked.
        QTRY_VERIFY_WITH_TIMEOUT(Form->ModbusConnection1->Active(), 5000);
        QCOMPARE(StatusPanel(*Form, 0), QStringLiteral("Modbus connection: Opened [%1]").arg(Link));
        QVERIFY(LogTexts(*Form).contains(
            QStringLiteral("The port %1 is back; the connection was reopened.").arg(Link)));
        QCOMPARE(LogTexts(*Form).filter(QStringLiteral("Opening Modbus connection")).size(), 2);
        QCOMPARE(Watcher.MessageTexts(), QStringList());
        QCOMPARE(Dir.Read(QStringLiteral("QuorvelDemo.dat")), Settings);
    }

    // The window's size, place and split come back at the next start from
    // the section "MainWindow", which closing the window writes; the other
    // sections stay as they were.
    void PlaceSizeAndSplitAfterARestart() {
        // The window must be shown and exposed before it is resized and moved, and the retrying
        // compares wait for the window system to apply both. The values read back, not the
        // requested ones, are what the restart is compared against.
        TDataDir Dir;
        Dir.CopyIntroduction();
        Dir.WriteSettings(
            {QStringLiteral("[ModbusConnection1]"), QStringLiteral("Port=") + Dir.MissingPort()});
        const QByteArray Stored = Dir.Read(Settings);
        TModalWatcher Watcher;
        QPoint Place;
        QSize Size;
        QList<int> Split;
        {
            const auto Form = Start(Dir);
            Form->show();
            QVERIFY(QTest::qWaitForWindowExposed(Form.get()));
            Form->resize(720, 550);
            Form->move(30, 4);
            auto* Splitter = Form->findChild<QSplitter*>(QStringLiteral("Splitter1"));
            QVERIFY(Splitter != nullptr);
            Splitter->setSizes({470, 240});
            QTRY_COMPARE(Form->pos(), QPoint(30, 4));
            QTRY_COMPARE(Form->size(), QSize(720, 550));
            Place = Form->pos();
            Size = Form->size();
            Split = Splitter->sizes();
            // The splitter may bend 470 and 240 to its own limits, so only their order is checked.
            QVERIFY2(Split[0] > Split[1], "the split moved towards the log");
            QCOMPARE(Dir.Read(Settings), Stored); // nothing before the window closes
            QVERIFY(Form->close());
        }
        const QByteArray Saved = Dir.Read(Settings);
        // Closing adds the MainWindow section after the existing text and leaves the
        // ModbusConnection1 lines untouched, so the old bytes form a prefix of the new ones.
        // Width, Height and PagesWidth, the first pane of the split, are checked in the file; the
        // place is checked only through the restart below.
        QVERIFY(Saved.startsWith(Stored));
        TIniFile Ini(Dir.File(Settings));
        const QString Section = QStringLiteral("MainWindow");
        QCOMPARE(Ini.ReadInteger(Section, QStringLiteral("Width"), 0), Size.width());
        QCOMPARE(Ini.ReadInteger(Section, QStringLiteral("Height"), 0), Size.height());
        QCOMPARE(Ini.ReadInteger(Section, QStringLiteral("PagesWidth"), 0), Split[0]);

        // The second window reads the section back at start-up. Size and place arrive through the
        // window system, hence the retrying compares.
        const auto Form = Start(Dir);
        Form->show();
        QVERIFY(QTest::qWaitForWindowExposed(Form.get()));
        QTRY_COMPARE(Form->size(), Size);
        QTRY_COMPARE(Form->pos(), Place);
        QCOMPARE(Form->findChild<QSplitter*>(QStringLiteral("Splitter1"))->sizes(), Split);
        QCOMPARE(Watcher.MessageTexts(), QStringList());
    }

    // A saved place or size the screen cannot show is brought onto the screen.
    void SavedPlaceStaysOnTheScreen_data() {
        QTest::addColumn<QRect>("Saved");
        // The rows cover a place far off every screen in both directions, a window hanging over
        // the bottom-right edge, and a size larger than any screen. Each row is written as Left,
        // Top, Width and Height in MainWindow.
        QTest::newRow("off every screen") << QRect(-30000, -30000, 700, 550);
        QTest::newRow("beyond the far corner") << QRect(30000, 30000, 700, 550);
        QTest::newRow("partly off") << QRect(500, 400, 700, 550);
        QTest::newRow("larger than the screen") << QRect(0, 0, 5000, 4000);
    }
    void SavedPlaceStaysOnTheScreen() {
        QFETCH(QRect, Saved);
        TDataDir Dir;
        Dir.CopyIntroduction();
        Dir.WriteSettings({QStringLiteral("[ModbusConnection1]"), QStringLiteral("Port=") + Dir.MissingPort(),
                           QStringLiteral("[MainWindow]"), QStringLiteral("Left=%1").arg(Saved.x()),
                           QStringLiteral("Top=%1").arg(Saved.y()),
                           QStringLiteral("Width=%1").arg(Saved.width()),
                           QStringLiteral("Height=%1").arg(Saved.height())});
        TModalWatcher Watcher;
        const auto Form = Start(Dir);
        Form->show();
        QVERIFY(QTest::qWaitForWindowExposed(Form.get()));
        // The whole frame, title bar included, must end up inside the available area of the
        // window's screen. The failure text prints the frame that was actually reached.
        const QRect Available = Form->screen()->availableGeometry();
        QTRY_VERIFY2(Available.contains(Form->frameGeometry()),
                     qPrintable(QStringLiteral("%1,%2 %3x%4")
                                    .arg(Form->frameGeometry().x())
                                    .arg(Form->frameGeometry().y())
                                    .arg(Form->frameGeometry().width())
                                    .arg(Form->frameGeometry().height())));
        // A size that fits, with room for a title bar, is kept.
        if (Saved.width() + 48 <= Available.width() && Saved.height() + 48 <= Available.height())
            QCOMPARE(Form->size(), Saved.size());
    }

    // Four reads are queued on a line nobody answers. The first is sent and waits up to its 8 s
    // receive timeout, while the other three wait in the queue, which the panel reports as 3
    // pending. The 10 s limit leaves room for the first request to go out.
    void QueuePanelAndDiscard() {
        QuorvelTest::TPtyPair Line;
        TDataDir Dir;
        Dir.CopyIntroduction();
        // Nobody answers until the end, and the first request waits long on the line.
        Dir.WriteSettings({QStringLiteral("[ModbusConnection1]"), QStringLiteral("ReceiveTimeout=8000"),
                           QStringLiteral("Port=") + QString::fromStdString(Line.SlavePath())});
        TModalWatcher Watcher;
        const auto Form = Start(Dir);
        QVERIFY(Form->ModbusConnection1->Active());
        for (int I = 0; I < 4; ++I)
            Form->ModbusClient1->ReadCoils(0, 1, nullptr);
        // The first is on the line; three wait.
        QTRY_COMPARE_WITH_TIMEOUT(StatusPanel(*Form, 2), QStringLiteral("There are 3 pending transactions."),
                                  10000);

        // Discarding writes a blank, the notice and a blank as the last three entries and empties
        // the queue. The request already on the line is not counted as pending.
        Trigger(*Form, "ToolsDiscardPendingTransactionsItem");
        QCOMPARE(LogTexts(*Form).mid(LogLines(*Form).size() - 3),
                 QStringList({QString(), QStringLiteral("*** All pending transactions have been discarded."),
                              QString()}));
        QTRY_COMPARE(StatusPanel(*Form, 2), QStringLiteral("Transaction queue is empty."));

        // A new request queues behind the first, which is still waiting for its timeout, so the
        // panel shows one pending, in the singular wording.
        Form->ModbusClient1->ReadCoils(0, 1, nullptr);
        QTRY_COMPARE(StatusPanel(*Form, 2), QStringLiteral("There is 1 pending transaction."));

        // Discarding with an empty queue still writes its lines.
        Trigger(*Form, "ToolsDiscardPendingTransactionsItem");
        // The earlier of the two triples, six entries from the end, is checked. It shows that the
        // second discard, on an empty queue, still wrote its own three lines after it.
        Trigger(*Form, "ToolsDiscardPendingTransactionsItem");
        QCOMPARE(LogTexts(*Form).mid(LogLines(*Form).size() - 6, 3),
                 QStringList({QString(), QStringLiteral("*** All pending transactions have been discarded."),
                              QString()}));
        QCOMPARE(Watcher.MessageTexts(), QStringList());

        // Answer the request on the line, so closing need not wait for its timeout.
        QCOMPARE(Line.Read(8, std::chrono::milliseconds(5000)).size(), 8u);
        Line.Write(Bytes(WithCrc(QByteArray("\x01\x01\x01\x00", 4))));
        QTRY_VERIFY(LogTexts(*Form).contains(QStringLiteral("RX: 01 01 01 00 51 88 ")));
    }

    // File logging is on from the settings, and one read-coils exchange runs over the pty. The
    // file, read after the window is destroyed, must end with the exchange and the client's
    // report, so closing the connection at exit adds nothing to it.
    void FramesAreLoggedAndClosingAtExitIsNot() {
        QuorvelTest::TPtyPair Line;
        TDataDir Dir;
        Dir.CopyIntroduction();
        Dir.WriteSettings({QStringLiteral("[General]"), QStringLiteral("LogTransactionsToFile=1"),
                           QStringLiteral("[ModbusConnection1]"),
                           QStringLiteral("Port=") + QString::fromStdString(Line.SlavePath())});
        TModalWatcher Watcher;
        {
            const auto Form = Start(Dir);
            QVERIFY(Form->ModbusConnection1->Active());
            Form->ModbusClient1->ReadCoils(0, 1, nullptr);
            // The frame the window sends for ReadCoils(0, 1) must equal this body plus its CRC, 8
            // bytes in all.
            const QByteArray Request = WithCrc(QByteArray("\x01\x01\x00\x00\x00\x01", 6));
            QCOMPARE(Line.Read(8, std::chrono::milliseconds(5000)), Bytes(Request));
            Line.Write(Bytes(WithCrc(QByteArray("\x01\x01\x01\x00", 4))));
            // The frame copies reach the window through the notifier on the
            // library's queue.
            QTRY_VERIFY(LogTexts(*Form).contains(QStringLiteral("RX: 01 01 01 00 51 88 ")));
            QVERIFY(LogTexts(*Form).contains(QStringLiteral("TX: 01 01 00 00 00 01 FD CA ")));
            // The client's report follows the received frame.
            QTRY_VERIFY(LogTexts(*Form).contains(QStringLiteral("Coil 0 is OFF.")));
        }
        // MaskTimestamps turns each timestamp into "[T]", so the file can be compared byte for
        // byte. Empty entries appear as bare CR LF, as after the success line and after the
        // report.
        const QByteArray File = MaskTimestamps(Dir.Read(LogFile));
        QVERIFY(File.startsWith(WelcomeFileBytes()));
        QCOMPARE(File.mid(WelcomeFileBytes().size()),
                 "[T] Opening Modbus connection on " + QByteArray::fromStdString(Line.SlavePath()) +
                     "...\r\n"
                     "[T] Modbus connection has been successfully opened.\r\n\r\n"
                     "[T] TX: 01 01 00 00 00 01 FD CA \r\n"
                     "[T] RX: 01 01 01 00 51 88 \r\n"
                     "[T] DONE: Read Coils (code $01) [ID: 0]\r\n"
                     "[T] SUCCESS: Normal response\r\n"
                     "[T] 1 coil was processed.\r\n"
                     "[T] Coil 0 is OFF.\r\n\r\n");
        QCOMPARE(Watcher.MessageTexts(), QStringList());
    }

    // An exception passed to ShowApplicationException is shown in the same critical box, under the
    // program's title, with a closing period added: "Worker failed" becomes "Worker failed.".
    void LibraryErrorsUseTheErrorBox() {
        TModalWatcher Watcher;
        ShowApplicationException(nullptr, std::make_exception_ptr(std::runtime_error("Worker failed")));
        QCOMPARE(Watcher.MessageTexts(), QStringList({QStringLiteral("Worker failed.")}));
        QCOMPARE(Watcher.Records().front().Title, QStringLiteral("Quorvel Demo"));
        QCOMPARE(Watcher.Records().front().Icon, int(QMessageBox::Critical));
    }

    // Answers queued on the watcher are used one per prompt, in order, and each Tools command
    // opens one prompt, so five triggers use up the five answers. Text that does not parse and
    // values outside 1 to 247 each raise one message box and change nothing; Cancel changes
    // nothing either.
    void AddressPrompts() {
        TDataDir Dir;
        Dir.CopyIntroduction();
        Dir.WriteSettings(
            {QStringLiteral("[ModbusConnection1]"), QStringLiteral("Port=") + Dir.MissingPort()});
        const QByteArray Stored = Dir.Read(Settings);
        TModalWatcher Watcher;
        const auto Form = Start(Dir);
        // Clear drops anything recorded at start-up, so the records below begin with the first
        // prompt.
        Watcher.Clear();

        for (const char* Bad : {"abc", "0", "248", "1.5"})
            Watcher.Answer(QLatin1String(Bad));
        Watcher.Answer(std::nullopt); // Cancel
        for (int I = 0; I < 5; ++I)
            Trigger(*Form, "ToolsClientOptionsItem");
        QCOMPARE(Watcher.MessageTexts(),
                 QStringList({QStringLiteral("'abc' is not a valid server address."),
                              QStringLiteral("Value must be between 1 and 247."),
                              QStringLiteral("Value must be between 1 and 247."),
                              QStringLiteral("'1.5' is not a valid server address.")}));
        const TModalRecord Prompt = Watcher.Records().front();
        QCOMPARE(Prompt.Kind, QStringLiteral("QInputDialog"));
        QCOMPARE(Prompt.Title, QStringLiteral("Modbus Client Options"));
        QCOMPARE(
            Prompt.Text,
            QStringLiteral("Enter the address of a remote server (acceptable values are 1 through 247):"));
        // The prompt is prefilled with the current address, 1 here. None of the five answers
        // changed the address, the status bar or the settings file.
        QCOMPARE(Prompt.Value, QStringLiteral("1"));
        QCOMPARE(Form->ModbusClient1->ServerAddress(), 1);
        QCOMPARE(Dir.Read(Settings), Stored);
        QCOMPARE(StatusPanel(*Form, 1), QStringLiteral("Remote server address: 1"));

        Watcher.Clear();
        // Answers are parsed as the program parses numbers, so "$10" is hexadecimal for 16. An
        // accepted value is applied, shown in the status bar and saved at once. The queued Cancel
        // is used by the next trigger, whose prompt then shows 16.
        Watcher.Answer(QStringLiteral("$10"));
        Watcher.Answer(std::nullopt);
        Trigger(*Form, "ToolsClientOptionsItem");
        QCOMPARE(Form->ModbusClient1->ServerAddress(), 16);
        QCOMPARE(StatusPanel(*Form, 1), QStringLiteral("Remote server address: 16"));
        QCOMPARE(TIniFile(Dir.File(Settings))
                     .ReadInteger(QStringLiteral("ModbusClient1"), QStringLiteral("ServerAddress"), 0),
                 16);
        Trigger(*Form, "ToolsClientOptionsItem");
        QCOMPARE(Watcher.Records().back().Value, QStringLiteral("16"));

        // The server's prompt, the same steps on the server's address.
        Watcher.Clear();
        // The server prompt takes the same path: "x" is refused with the same wording, then 200,
        // inside 1 to 247, is applied and saved under ModbusServer1.
        Watcher.Answer(QStringLiteral("x"));
        Watcher.Answer(QStringLiteral("200"));
        Trigger(*Form, "ToolsServerOptionsItem");
        Trigger(*Form, "ToolsServerOptionsItem");
        QCOMPARE(Watcher.Records()[0].Title, QStringLiteral("Modbus Server Options"));
        QCOMPARE(
            Watcher.Records()[0].Text,
            QStringLiteral("Enter the address of a local server (acceptable values are 1 through 247):"));
        QCOMPARE(Watcher.MessageTexts(), QStringList({QStringLiteral("'x' is not a valid server address.")}));
        QCOMPARE(Form->ModbusServer1->Address(), 200);
        QCOMPARE(TIniFile(Dir.File(Settings))
                     .ReadInteger(QStringLiteral("ModbusServer1"), QStringLiteral("Address"), 0),
                 200);
    }

    // Start-up itself saves nothing, so the broken path first shows up on the address change
    // below.
    void SaveFailureIsReported() {
        TDataDir Dir;
        Dir.CopyIntroduction();
        Dir.WriteSettings(
            {QStringLiteral("[ModbusConnection1]"), QStringLiteral("Port=") + Dir.MissingPort()});
        TModalWatcher Watcher;
        const auto Form = Start(Dir);
        Watcher.Clear();
        // The settings path now leads nowhere (root could write a read-only file).
        QVERIFY(QFile::remove(Dir.File(Settings)));
        QVERIFY(QFile::link(Dir.File(QStringLiteral("missing/QuorvelDemo.dat")), Dir.File(Settings)));
        Watcher.Answer(QStringLiteral("9"));
        Trigger(*Form, "ToolsClientOptionsItem");
        // The failed save raises one box naming the path, yet the new address is still applied and
        // shown.
        QCOMPARE(Watcher.MessageTexts(),
                 QStringList({QStringLiteral("Unable to write to %1.").arg(Dir.File(Settings))}));
        // The address is in use, and the status bar says so.
        QCOMPARE(Form->ModbusClient1->ServerAddress(), 9);
        QCOMPARE(StatusPanel(*Form, 1), QStringLiteral("Remote server address: 9"));

        // File logging is switched on all the same, and the switch shows it.
        Watcher.Clear();
        // The logging switch also saves, and fails the same way. The log file did not exist
        // before, so it holds only the switch's own three lines.
        Trigger(*Form, "ToolsLogTransactionsToFileItem");
        QCOMPARE(Watcher.MessageTexts(),
                 QStringList({QStringLiteral("Unable to write to %1.").arg(Dir.File(Settings))}));
        QVERIFY(MenuItem(*Form, "ToolsLogTransactionsToFileItem")->isChecked());
        QVERIFY(MaskTimestamps(Dir.Read(LogFile)) ==
                "\r\n[T] *** Transactions are now being logged to both screen and file.\r\n\r\n");
    }

    // With file logging on at start-up, the file receives the welcome block and every later entry,
    // just as the view does, until the switch is turned off.
    void LogFileAndItsSwitch() {
        TDataDir Dir;
        Dir.CopyIntroduction();
        Dir.WriteSettings({QStringLiteral("[General]"), QStringLiteral("LogTransactionsToFile=1"),
                           QStringLiteral("[ModbusConnection1]"),
                           QStringLiteral("Port=") + Dir.MissingPort()});
        TModalWatcher Watcher;
        const auto Form = Start(Dir);
        QVERIFY(MenuItem(*Form, "ToolsLogTransactionsToFileItem")->isChecked());
        QCOMPARE(LogTexts(*Form).mid(0, 15), WelcomeLines(true));
        // The failure entry ends in a line break of its own: an empty line follows it.
        QByteArray Expected = WelcomeFileBytes() + "[T] Opening Modbus connection on " +
                              Dir.MissingPort().toUtf8() + "...\r\n[T] " + LogTexts(*Form)[16].toUtf8() +
                              "\r\n\r\n";
        QCOMPARE(MaskTimestamps(Dir.Read(LogFile)), Expected);

        // Off: the last lines still reach the file, then nothing does.
        Trigger(*Form, "ToolsLogTransactionsToFileItem");
        // Turning logging off writes its three lines to the file first; after that, entries such
        // as the discard notice go to the screen only. The switch saves its state as 0, and the
        // fallback 7 would show up if the key were missing.
        Expected += "\r\n[T] *** Transactions are now being logged to screen only.\r\n\r\n";
        QCOMPARE(MaskTimestamps(Dir.Read(LogFile)), Expected);
        QVERIFY(!MenuItem(*Form, "ToolsLogTransactionsToFileItem")->isChecked());
        QCOMPARE(TIniFile(Dir.File(Settings))
                     .ReadInteger(QStringLiteral("General"), QStringLiteral("LogTransactionsToFile"), 7),
                 0);
        Trigger(*Form, "ToolsDiscardPendingTransactionsItem");
        QCOMPARE(MaskTimestamps(Dir.Read(LogFile)), Expected);
        // The view's last six entries are the off notice and the discard notice, each framed by
        // blanks.
        QCOMPARE(
            LogTexts(*Form).mid(LogLines(*Form).size() - 6),
            QStringList({QString(), QStringLiteral("*** Transactions are now being logged to screen only."),
                         QString(), QString(),
                         QStringLiteral("*** All pending transactions have been discarded."), QString()}));

        // Clearing with file logging off leaves the file alone.
        Trigger(*Form, "ToolsClearTransactionLogItem");
        // A cleared view reads back as a single empty line.
        QCOMPARE(LogLines(*Form), QStringList({QString()}));
        QCOMPARE(MaskTimestamps(Dir.Read(LogFile)), Expected);

        // On again: the file records where it resumed.
        Trigger(*Form, "ToolsLogTransactionsToFileItem");
        Expected += "\r\n[T] *** Transactions are now being logged to both screen and file.\r\n\r\n";
        QCOMPARE(MaskTimestamps(Dir.Read(LogFile)), Expected);
        QVERIFY(MenuItem(*Form, "ToolsLogTransactionsToFileItem")->isChecked());
        // Each use of the switch saves its state, now 1.
        QCOMPARE(TIniFile(Dir.File(Settings))
                     .ReadInteger(QStringLiteral("General"), QStringLiteral("LogTransactionsToFile"), 7),
                 1);

        // Clearing with file logging on empties both, and writes no line.
        Trigger(*Form, "ToolsClearTransactionLogItem");
        QCOMPARE(LogLines(*Form), QStringList({QString()}));
        QVERIFY(Dir.Exists(LogFile));
        // The file stays in place with zero length rather than being deleted.
        QCOMPARE(Dir.Read(LogFile).size(), 0);
        QCOMPARE(Watcher.Records().size(), 0); // the open failure waits for the window to be shown
    }

    // No settings file exists until the first save, here caused by the logging switch, which
    // writes all the keys below. Within a section the keys come in case-insensitive alphabetical
    // order, so DataBits precedes DTREnabled and RefetchDelay precedes RTSEnabled. Enumerations
    // are stored as numbers: br19200 as 8, psEven as 2, tpNormal as 3. CustomBaudRate is absent
    // while the rate is standard.
    void SettingsFileAfterTheFirstSave() {
        TDataDir Dir;
        Dir.CopyIntroduction();
        TModalWatcher Watcher; // "COM1" may or may not open on this machine
        const auto Form = Start(Dir);
        QVERIFY(!Dir.Exists(Settings));
        Trigger(*Form, "ToolsLogTransactionsToFileItem");
        QCOMPARE(QString::fromUtf8(Dir.Read(Settings)), QStringLiteral("[General]\n"
                                                                       "LogTransactionsToFile=1\n"
                                                                       "[ModbusConnection1]\n"
                                                                       "BaudRate=8\n"
                                                                       "ConnectionMode=0\n"
                                                                       "DataBits=1\n"
                                                                       "DTREnabled=1\n"
                                                                       "EchoQueryBeforeReply=0\n"
                                                                       "FlowControl=0\n"
                                                                       "MaxRetries=1\n"
                                                                       "Parity=2\n"
                                                                       "Port=COM1\n"
                                                                       "ReceiveTimeout=1000\n"
                                                                       "RefetchDelay=0\n"
                                                                       "RTSEnabled=1\n"
                                                                       "SendTimeout=1000\n"
                                                                       "SilentInterval=4\n"
                                                                       "StopBits=0\n"
                                                                       "ThreadPriority=3\n"
                                                                       "TransmissionMode=0\n"
                                                                       "TurnaroundDelay=100\n"
                                                                       "[ModbusClient1]\n"
                                                                       "ServerAddress=1\n"
                                                                       "[ModbusServer1]\n"
                                                                       "Address=1\n"));

        // A custom rate writes its line after BaudRate; a standard rate later
        // leaves that line as it is. A number beyond the file's signed range
        // keeps its 32 bits.
        Form->ModbusConnection1->SetCustomBaudRate(250000);
        // 4294967295 is 2^32 - 1, stored in the file's signed 32-bit form as -1. This second
        // trigger turns logging off, only to cause a save, which writes brCustom as 15.
        Form->ModbusConnection1->SetReceiveTimeout(4294967295u);
        Trigger(*Form, "ToolsLogTransactionsToFileItem");
        // (A key new to the file goes to the end of its section.)
        QByteArray Text = Dir.Read(Settings);
        QVERIFY2(Text.contains("\nBaudRate=15\nConnectionMode=0\n"), Text.constData());
        QVERIFY2(Text.contains("\nTurnaroundDelay=100\nCustomBaudRate=250000\n[ModbusClient1]\n"),
                 Text.constData());
        QVERIFY(Text.contains("\nReceiveTimeout=-1\n"));
        // Going back to br9600 rewrites BaudRate as 6 in place, while the CustomBaudRate line
        // stays. The third trigger turns logging on again, so the file starts with
        // LogTransactionsToFile=1.
        Form->ModbusConnection1->SetBaudRate(br9600);
        Trigger(*Form, "ToolsLogTransactionsToFileItem");
        Text = Dir.Read(Settings);
        QVERIFY2(Text.contains("\nBaudRate=6\nConnectionMode=0\n"), Text.constData());
        QVERIFY2(Text.contains("\nTurnaroundDelay=100\nCustomBaudRate=250000\n[ModbusClient1]\n"),
                 Text.constData());
        QVERIFY(Text.startsWith("[General]\nLogTransactionsToFile=1\n"));

        // A new window reads the 32 bits back.
        const auto Again = Start(Dir);
        QCOMPARE(Again->ModbusConnection1->ReceiveTimeout(), 4294967295u);
        QCOMPARE(Again->ModbusConnection1->BaudRate(), br9600);
        QCOMPARE(Again->ModbusConnection1->CustomBaudRate(), 19200u);
    }

    // Each row adds rate lines to ModbusConnection1. BaudRate 15 selects brCustom and loads
    // CustomBaudRate, a standard BaudRate leaves CustomBaudRate at 19200, and both keys accept "$"
    // and "0x" hexadecimal, $F being 15 and 0x3D090 being 250000.
    void LoadingConvertsStoredValues_data() {
        QTest::addColumn<QStringList>("Lines");
        QTest::addColumn<int>("BaudRate");
        QTest::addColumn<uint>("CustomBaudRate");
        QTest::newRow("custom rate") << QStringList{QStringLiteral("BaudRate=15"),
                                                    QStringLiteral("CustomBaudRate=250000")}
                                     << int(brCustom) << 250000u;
        QTest::newRow("standard rate ignores the custom line")
            << QStringList{QStringLiteral("BaudRate=8"), QStringLiteral("CustomBaudRate=250000")}
            << int(br19200) << 19200u;
        QTest::newRow("hexadecimal rate")
            << QStringList{QStringLiteral("BaudRate=$F"), QStringLiteral("CustomBaudRate=0x3D090")}
            << int(brCustom) << 250000u;
    }

    // Values in other forms load without complaint: 0x3E8 gives 1000, $7D0 gives 2000, -1 wraps to
    // 4294967295, and LogTransactionsToFile=2 counts as on. TurnaroundDelay=abc quietly keeps 100,
    // because the log starts straight with the welcome block, so none of these lines was logged as
    // rejected. DataBits 0, ThreadPriority 6 and TransmissionMode 1 map to db7, tpTimeCritical and
    // tmASCII.
    void LoadingConvertsStoredValues() {
        QFETCH(QStringList, Lines);
        QFETCH(int, BaudRate);
        QFETCH(uint, CustomBaudRate);
        TDataDir Dir;
        Dir.CopyIntroduction();
        Dir.WriteSettings(
            QStringList{QStringLiteral("[General]"), QStringLiteral("LogTransactionsToFile=2"),
                        QStringLiteral("[ModbusConnection1]"), QStringLiteral("Port=") + Dir.MissingPort(),
                        QStringLiteral("ReceiveTimeout=0x3E8"), QStringLiteral("SendTimeout=$7D0"),
                        QStringLiteral("TurnaroundDelay=abc"), QStringLiteral("RefetchDelay=-1"),
                        QStringLiteral("DataBits=0"), QStringLiteral("DTREnabled=0"),
                        QStringLiteral("ThreadPriority=6"), QStringLiteral("TransmissionMode=1")} +
            Lines);
        TModalWatcher Watcher;
        const auto Form = Start(Dir);
        const TModbusConnection& C = *Form->ModbusConnection1;
        QCOMPARE(int(C.BaudRate()), BaudRate);
        QCOMPARE(C.CustomBaudRate(), CustomBaudRate);
        QCOMPARE(C.ReceiveTimeout(), 1000u);
        QCOMPARE(C.SendTimeout(), 2000u);
        QCOMPARE(C.TurnaroundDelay(), 100u);
        QCOMPARE(C.RefetchDelay(), 4294967295u);
        QCOMPARE(C.DataBits(), db7);
        QVERIFY(!C.DTREnabled());
        QCOMPARE(C.ThreadPriority(), tpTimeCritical);
        QCOMPARE(C.TransmissionMode(), tmASCII);
        QVERIFY(MenuItem(*Form, "ToolsLogTransactionsToFileItem")->isChecked());
        QCOMPARE(LogTexts(*Form).mid(0, 15), WelcomeLines(true));

        // Saved back in the program's own forms.
        Watcher.Answer(QStringLiteral("1"));
        Trigger(*Form, "ToolsClientOptionsItem");
        const QByteArray Text = Dir.Read(Settings);
        QVERIFY(Text.contains("\nLogTransactionsToFile=1\n"));
        QVERIFY(Text.contains("\nReceiveTimeout=1000\n"));
        QVERIFY(Text.contains("\nRefetchDelay=-1\n"));
        QVERIFY(Text.contains("\nTurnaroundDelay=100\n"));
    }

    // Values that parse but lie outside their range are refused one by one, and each keeps its
    // default. Each refusal logs a line with key, section, raw text and reason, ahead of the
    // welcome block and in the same order as in the file. StopBits=1 after them still loads as
    // sb2, so a refusal does not end the section. ServerAddress 256 is refused with a different
    // reason text than Address 0x0.
    void RejectedValuesKeepTheirDefaults() {
        TDataDir Dir;
        Dir.CopyIntroduction();
        Dir.WriteSettings({QStringLiteral("[ModbusConnection1]"), QStringLiteral("Port=") + Dir.MissingPort(),
                           QStringLiteral("BaudRate=15"), QStringLiteral("CustomBaudRate=0"),
                           QStringLiteral("ConnectionMode=7"), QStringLiteral("MaxRetries=0"),
                           QStringLiteral("Parity=-1"), QStringLiteral("SilentInterval=500000"),
                           QStringLiteral("StopBits=1"), // a good value after the bad ones still loads
                           QStringLiteral("[ModbusClient1]"), QStringLiteral("ServerAddress=256"),
                           QStringLiteral("[ModbusServer1]"), QStringLiteral("Address=0x0")});
        TModalWatcher Watcher;
        const auto Form = Start(Dir);
        const TModbusConnection& C = *Form->ModbusConnection1;
        QCOMPARE(C.CustomBaudRate(), 19200u);
        QCOMPARE(C.ConnectionMode(), cmClient);
        QCOMPARE(C.MaxRetries(), 1u);
        QCOMPARE(C.Parity(), psEven);
        QCOMPARE(C.SilentInterval(), 4u);
        QCOMPARE(C.StopBits(), sb2);
        QCOMPARE(Form->ModbusClient1->ServerAddress(), 1);
        QCOMPARE(Form->ModbusServer1->Address(), 1);

        const QString Line =
            QStringLiteral("Setting %1 in [%2] has the invalid value '%3' (%4); its default is used.");
        const QStringList Expected = {
            Line.arg(QStringLiteral("CustomBaudRate"), QStringLiteral("ModbusConnection1"),
                     QStringLiteral("0"), QStringLiteral("Value must be between 1 and 4294967295")),
            Line.arg(QStringLiteral("ConnectionMode"), QStringLiteral("ModbusConnection1"),
                     QStringLiteral("7"), QStringLiteral("Value must be between 0 and 1")),
            Line.arg(QStringLiteral("MaxRetries"), QStringLiteral("ModbusConnection1"), QStringLiteral("0"),
                     QStringLiteral("Value must be between 1 and 4294967295")),
            Line.arg(QStringLiteral("Parity"), QStringLiteral("ModbusConnection1"), QStringLiteral("-1"),
                     QStringLiteral("Value must be between 0 and 2")),
            Line.arg(QStringLiteral("SilentInterval"), QStringLiteral("ModbusConnection1"),
                     QStringLiteral("500000"), QStringLiteral("Value must be between 0 and 390451")),
            Line.arg(QStringLiteral("ServerAddress"), QStringLiteral("ModbusClient1"), QStringLiteral("256"),
                     QStringLiteral("Range check error")),
            Line.arg(QStringLiteral("Address"), QStringLiteral("ModbusServer1"), QStringLiteral("0x0"),
                     QStringLiteral("Value must be between 1 and 247")),
        };
        const QStringList Texts = LogTexts(*Form);
        QCOMPARE(Texts.mid(0, Expected.size()), Expected);
        QCOMPARE(Texts.mid(Expected.size(), 15), WelcomeLines(false));
        QCOMPARE(Watcher.Records().size(), 0); // the open failure waits for the window to be shown
    }

    // A hand-written file is rewritten in place: the comment, the unknown key, the blank line and
    // the foreign section survive, and new lines use the file's CR LF endings. Keys match
    // case-insensitively, so "baudrate=6" loads as br9600 and is rewritten in the program's
    // spelling on its own line. Missing keys go after the section's last key, before the blank
    // line, and missing sections go at the end of the file.
    void SavingKeepsWhatTheProgramDoesNotKnow() {
        TDataDir Dir;
        Dir.CopyIntroduction();
        Dir.Write(Settings, ("; written by hand\r\n"
                             "[ModbusConnection1]\r\n"
                             "Unknown=stays\r\n"
                             "baudrate=6\r\n"
                             "CustomBaudRate=57601\r\n"
                             "Port=" +
                             Dir.MissingPort() +
                             "\r\n"
                             "\r\n"
                             "[Other]\r\n"
                             "Key=1\r\n")
                                .toUtf8());
        TModalWatcher Watcher;
        const auto Form = Start(Dir);
        QCOMPARE(Form->ModbusConnection1->BaudRate(), br9600);
        Watcher.Answer(QStringLiteral("3"));
        Trigger(*Form, "ToolsClientOptionsItem");
        QCOMPARE(QString::fromUtf8(Dir.Read(Settings)), QStringLiteral("; written by hand\r\n"
                                                                       "[ModbusConnection1]\r\n"
                                                                       "Unknown=stays\r\n"
                                                                       "BaudRate=6\r\n"
                                                                       "CustomBaudRate=57601\r\n"
                                                                       "Port=%1\r\n"
                                                                       "ConnectionMode=0\r\n"
                                                                       "DataBits=1\r\n"
                                                                       "DTREnabled=1\r\n"
                                                                       "EchoQueryBeforeReply=0\r\n"
                                                                       "FlowControl=0\r\n"
                                                                       "MaxRetries=1\r\n"
                                                                       "Parity=2\r\n"
                                                                       "ReceiveTimeout=1000\r\n"
                                                                       "RefetchDelay=0\r\n"
                                                                       "RTSEnabled=1\r\n"
                                                                       "SendTimeout=1000\r\n"
                                                                       "SilentInterval=4\r\n"
                                                                       "StopBits=0\r\n"
                                                                       "ThreadPriority=3\r\n"
                                                                       "TransmissionMode=0\r\n"
                                                                       "TurnaroundDelay=100\r\n"
                                                                       "\r\n"
                                                                       "[Other]\r\n"
                                                                       "Key=1\r\n"
                                                                       "[General]\r\n"
                                                                       "LogTransactionsToFile=0\r\n"
                                                                       "[ModbusClient1]\r\n"
                                                                       "ServerAddress=3\r\n"
                                                                       "[ModbusServer1]\r\n"
                                                                       "Address=1\r\n")
                                                            .arg(Dir.MissingPort()));
    }

    // The address is set on the client directly, not through a prompt, and after the cancelled
    // dialog the status panel shows 5. The cancel neither saves, nor reopens the closed
    // connection, nor adds log entries, as the stored bytes and the line count show.
    void ConnectionOptionsCancelRefreshesTheView() {
        TDataDir Dir;
        Dir.CopyIntroduction();
        Dir.WriteSettings(
            {QStringLiteral("[ModbusConnection1]"), QStringLiteral("Port=") + Dir.MissingPort()});
        const QByteArray Stored = Dir.Read(Settings);
        TModalWatcher Watcher;
        const auto Form = Start(Dir);
        const int Lines = static_cast<int>(LogLines(*Form).size());
        Form->ModbusClient1->SetServerAddress(5);
        CancelConnectionDialogWhenShown();
        Trigger(*Form, "ToolsConnectionOptionsItem");
        QCOMPARE(StatusPanel(*Form, 1), QStringLiteral("Remote server address: 5"));
        QCOMPARE(Dir.Read(Settings), Stored);
        QVERIFY(!Form->ModbusConnection1->Active());
        QCOMPARE(static_cast<int>(LogLines(*Form).size()), Lines);
    }

    // Without Introduction.rtf, the window reports the missing file in a box while it is being
    // built and leaves the view empty. With the file copied in, the view is read-only and shows
    // rendered text: it starts with the title line and contains no backslash and no "rtf1", so the
    // raw RTF source is not displayed.
    void IntroductionView() {
        TDataDir Dir;
        Dir.WriteSettings(
            {QStringLiteral("[ModbusConnection1]"), QStringLiteral("Port=") + Dir.MissingPort()});
        {
            TModalWatcher Watcher;
            const auto Form = Start(Dir);
            // (The open failure waits for the window to be shown.)
            QCOMPARE(Watcher.MessageTexts().size(), 1);
            QCOMPARE(Watcher.MessageTexts()[0],
                     QStringLiteral("Cannot open file \"%1\". No such file or directory.")
                         .arg(Dir.File(QStringLiteral("Introduction.rtf"))));
            QCOMPARE(Form->findChild<QTextEdit*>(QStringLiteral("IntroductionRichEdit"))->toPlainText(),
                     QString());
        }
        Dir.CopyIntroduction();
        TModalWatcher Watcher;
        const auto Form = Start(Dir);
        QCOMPARE(Watcher.MessageTexts().size(), 0); // the open failure waits for the window to be shown
        auto* View = Form->findChild<QTextEdit*>(QStringLiteral("IntroductionRichEdit"));
        QVERIFY(View->isReadOnly());
        const QString Text = View->toPlainText();
        QVERIFY(Text.startsWith(QStringLiteral("Quorvel Demo\n")));
        QVERIFY(!Text.contains(QLatin1Char('\\')));
        QVERIFY(!Text.contains(QStringLiteral("rtf1")));
    }
};

QUORVEL_DEMO_SUITE(MainWindowTest);

#include "MainWindowTest.moc"
