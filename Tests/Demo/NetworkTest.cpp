// The demo over a network port: a client page, a poll window and the options
// dialog against the library's own Modbus TCP server on a loopback port (in
// this process), the server going away and coming back, and server mode
// answering mbpoll over Modbus TCP from the item map.

#include "DemoFixture.h"
#include "DemoSuites.h"

#include "Support/PeerProcess.h"

#include "ModbusConnectionEditor.h"
#include "QuorvelDemoMain.h"
#include "RegisterAccessPage.h"
#include "ServerItem.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QTest>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace QuorvelDemoTest;
using namespace Quorvel;

namespace {

// Upper bound in milliseconds for each wait on a reply, a log line or a connection state; every
// wait in the suite polls the event loop up to this bound.
constexpr int ReplyTimeout = 10000;
// Settings file name inside the data directory; both the settings that tests write and the
// settings the form saves go through this name.
const QString Settings = QStringLiteral("QuorvelDemo.dat");

// A loopback port that nothing listens on now.
quint16 FreePort() {
    // Listening on port 0 makes the OS pick a free loopback port; the probe closes again when it
    // leaves scope, so the port number is returned unused.
    QTcpServer Probe;
    // Returns 0 when no loopback port can be bound.
    if (!Probe.listen(QHostAddress::LocalHost))
        return 0;
    return Probe.serverPort();
}

// The library's Modbus TCP server, unit 1: holding register i holds 1000 + i.
// It answers on this thread, so the test's event loop must run meanwhile.
class TLoopbackServer {
public:
    // Configures the connection as a TCP server on the given port and wires the server's callbacks
    // before attaching it, but does not open it; Open is a separate step so tests can start, stop
    // and restart the listener.
    explicit TLoopbackServer(quint16 Port) : FPort(Port) {
        FConnection.SetConnectionMode(cmServer);
        FConnection.SetTransmissionMode(tmTCP);
        FConnection.SetPort(PortName().toStdString());
        // Every function code is accepted and every holding-register read is allowed, so only the
        // value callback decides what a client sees.
        FServer.OnAcceptCommand = [](TComponent*, std::uint8_t, bool& Accept) { Accept = true; };
        FServer.OnCanReadHoldingRegister = [](TComponent*, std::uint16_t, bool& Allow) { Allow = true; };
        // The value is derived from the address alone: address 10 gives 1010 and address 31 gives
        // 1031, which lets tests check the start and count of a read from the numbers it returns.
        FServer.OnGetHoldingRegisterValue = [](TComponent*, std::uint16_t Addr, std::uint16_t& Value) {
            Value = static_cast<std::uint16_t>(1000 + Addr);
        };
        FServer.SetConnection(&FConnection);
    }

    QString PortName() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(FPort); }
    quint16 Port() const noexcept { return FPort; }
    void Open() { FConnection.Open(); }
    void Close() { FConnection.Close(); }

private:
    // Kept separately from the URL so the options dialog can be given the bare number.
    quint16 FPort;
    // Declared before FServer, so it is destroyed after the server that holds a pointer to it.
    TModbusConnection FConnection{nullptr};
    TModbusServer FServer{nullptr};
};

QString Setting(const TDataDir& Dir, const QString& Key) {
    for (const QString& Line : QString::fromUtf8(Dir.Read(Settings)).split(QLatin1Char('\n')))
        if (Line.startsWith(Key + QLatin1Char('=')))
            return Line.mid(Key.size() + 1).trimmed();
    // Marks a key that the file never wrote, so a test can check that a setting was left out.
    return QStringLiteral("<none>");
}

} // namespace

class NetworkTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TDataDir> Dir;
    // Recreated for each test in init and reset in cleanup; its MessageTexts lists the message
    // boxes shown, and tests expect it to be empty.
    std::unique_ptr<TModalWatcher> Watcher;

    // Reads holding registers Start and Start + 1 on the register page; the
    // log's value lines of the report.
    static QStringList ReadTwoRegisters(TQuorvelDemoMainForm& Form, int Start) {
        // Looks the page up by its object name; the form must already contain the register tab.
        auto* Page = Form.findChild<TRegisterAccessPage*>(QStringLiteral("RegisterAccessTabSheet"));
        Page->ReadStartRegEdit->setText(QString::number(Start));
        Page->ReadRegCountEdit->setText(QStringLiteral("2"));
        // Only log lines added after this point count, so reports from earlier reads cannot
        // satisfy the wait.
        const qsizetype Before = LogTexts(Form).size();
        Page->ReadHoldingRegistersButton->click();
        // The report for the last of the two registers marks the end of the read: starting at 10,
        // the wait is for 'Value of holding register 11 is '.
        const QString Last = QStringLiteral("Value of holding register %1 is ").arg(Start + 1);
        // On timeout the function does not fail by itself; it prints the new log lines and returns
        // what it has, so the caller's comparison shows the mismatch.
        if (!QTest::qWaitFor([&] { return !LogTexts(Form).mid(Before).filter(Last).isEmpty(); },
                             ReplyTimeout))
            qWarning().noquote() << "no report; the log since the read:\n"
                                 << LogTexts(Form).mid(Before).join('\n');
        return LogTexts(Form).mid(Before).filter(QStringLiteral("Value of holding register "));
    }

    // Writes a settings file that points ModbusConnection1 at the loopback server with a 2000 ms
    // receive timeout and ModbusClient1 at server address 1, then builds and shows the form, which
    // opens the connection while it starts.
    std::unique_ptr<TQuorvelDemoMainForm> StartClient(const TLoopbackServer& Server,
                                                      const QStringList& More = {}) {
        // Lines in More land inside the [ModbusConnection1] section, after ReceiveTimeout and
        // before [ModbusClient1].
        Dir->WriteSettings(
            QStringList{QStringLiteral("[ModbusConnection1]"), QStringLiteral("Port=") + Server.PortName(),
                        QStringLiteral("ReceiveTimeout=2000")} +
            More + QStringList{QStringLiteral("[ModbusClient1]"), QStringLiteral("ServerAddress=1")});
        auto Form = std::make_unique<TQuorvelDemoMainForm>(nullptr, Dir->Path());
        Form->show();
        return Form;
    }

private slots:
    void init() {
        // Each test gets a fresh data directory, seeded by CopyIntroduction before any settings
        // are written.
        Dir = std::make_unique<TDataDir>();
        Dir->CopyIntroduction();
        Watcher = std::make_unique<TModalWatcher>();
    }

    void cleanup() {
        // The watcher is released before the directory it may still refer to.
        Watcher.reset();
        Dir.reset();
    }

    // A client page and a poll window read over Modbus TCP; the status bar
    // names the network port.
    void ClientReadsOverModbusTcp() {
        TLoopbackServer Server(FreePort());
        Server.Open();
        // The server is already listening, so the form's connection is expected to be active as
        // soon as the constructor returns.
        const auto Form = StartClient(Server);
        QVERIFY(Form->ModbusConnection1->Active());
        QCOMPARE(Form->ModbusConnection1->TransmissionMode(), tmTCP);
        QCOMPARE(StatusPanel(*Form, 0),
                 QStringLiteral("Modbus connection: Opened [%1]").arg(Server.PortName()));
        QVERIFY(LogTexts(*Form).contains(
            QStringLiteral("Opening Modbus connection on %1...").arg(Server.PortName())));

        QCOMPARE(ReadTwoRegisters(*Form, 10),
                 QStringList({QStringLiteral("Value of holding register 10 is 1010"),
                              QStringLiteral("Value of holding register 11 is 1011")}));
        // The frames in the log carry the MBAP header: 7 bytes, then the PDU.
        const QStringList Sent = LogTexts(*Form).filter(QStringLiteral("TX: "));
        QVERIFY(!Sent.isEmpty());
        // The request for start 10 (0x000A) and count 2 ends with the MBAP length 6, unit 1,
        // function 3 and then those two fields.
        QVERIFY2(Sent.last().trimmed().endsWith(QStringLiteral("00 00 00 06 01 03 00 0A 00 02")),
                 qPrintable(Sent.last()));

        // Starts from the form's defaults and overrides only the request and the interval, so the
        // other poll settings come from the form.
        TPollSettings Poll = Form->NewPollSettings();
        Poll.Request.Function = pfHoldingRegisters;
        Poll.Request.Start = 20;
        Poll.Request.Count = 2;
        Poll.Interval = 100;
        TPollWindow& Window = *Form->NewPollWindow(Poll);
        // Waiting for two good polls instead of one shows that the 100 ms interval keeps running.
        QVERIFY(QTest::qWaitFor([&] { return Window.Counts().Good >= 2; }, ReplyTimeout));
        QVERIFY2(Window.RowText(0).contains(QStringLiteral("1020")), qPrintable(Window.RowText(0)));
        QVERIFY2(Window.RowText(1).contains(QStringLiteral("1021")), qPrintable(Window.RowText(1)));
        QCOMPARE(Window.Counts().Timeouts, 0);
        QCOMPARE(Watcher->MessageTexts(), QStringList());
    }

    // The server goes away: the demo says so, waits without an open failure
    // every second, and reconnects by itself once the server is back.
    void ReconnectsWhenTheServerIsBack() {
        TLoopbackServer Server(FreePort());
        Server.Open();
        const auto Form = StartClient(Server);
        QVERIFY(Form->ModbusConnection1->Active());

        // Closing only the listener leaves the form to notice the loss on its own; nothing is
        // called on the form.
        Server.Close();
        const QString Gone = QStringLiteral("The port %1 is gone (").arg(Server.PortName());
        // Exactly one 'gone' line is required, so later refused tries must not log the loss again.
        QVERIFY(QTest::qWaitFor([&] { return CountLogTexts(*Form, Gone) == 1; }, ReplyTimeout));
        QVERIFY(!Form->ModbusConnection1->Active());
        QCOMPARE(StatusPanel(*Form, 0),
                 QStringLiteral("Modbus connection: Waiting for %1 to come back…").arg(Server.PortName()));
        // Several refused tries go by: none of them logs or shows anything, and
        // the window answers meanwhile (each try waits for nothing).
        QElapsedTimer Clock;
        Clock.start();
        // qWait keeps the event loop running through 2500 ms, long enough for several retries at
        // about one per second.
        QTest::qWait(2500);
        // Checks the wall clock against 10000 ms, so a retry that blocked the event loop would
        // show up here.
        QVERIFY2(Clock.elapsed() < 10000, "the window was held up while the server was away");
        QVERIFY(!Form->ModbusConnection1->Active());
        QCOMPARE(CountLogTexts(*Form, QStringLiteral("Failed to open")), 0);
        // The single 'Opening' line from startup stays the only one, so retries open quietly.
        QCOMPARE(CountLogTexts(*Form, QStringLiteral("Opening Modbus connection")), 1);

        // The same port number is reused, so the form's saved port stays valid.
        Server.Open();
        QVERIFY(QTest::qWaitFor([&] { return Form->ModbusConnection1->Active(); }, ReplyTimeout));
        QVERIFY(LogTexts(*Form).contains(
            QStringLiteral("The port %1 is back; the connection was reopened.").arg(Server.PortName())));
        QCOMPARE(StatusPanel(*Form, 0),
                 QStringLiteral("Modbus connection: Opened [%1]").arg(Server.PortName()));
        // A read after reconnecting proves that requests flow again, not just that the connection
        // reports itself active.
        QCOMPARE(ReadTwoRegisters(*Form, 30),
                 QStringList({QStringLiteral("Value of holding register 30 is 1030"),
                              QStringLiteral("Value of holding register 31 is 1031")}));
        QCOMPARE(Watcher->MessageTexts(), QStringList());
    }

    // The options dialog moves a serial connection to the network: the
    // connection reopens there, the file gets the port and the protocol and
    // keeps the serial framing, and the next start opens the network port.
    void OptionsMoveTheConnectionToTheNetwork() {
        TLoopbackServer Server(FreePort());
        Server.Open();
        // The missing port makes the form start with an inactive connection, so activity after the
        // dialog comes only from the new network settings.
        Dir->WriteSettings({QStringLiteral("[ModbusConnection1]"),
                            QStringLiteral("Port=") + Dir->MissingPort(),
                            QStringLiteral("TransmissionMode=1"), QStringLiteral("[ModbusClient1]"),
                            QStringLiteral("ServerAddress=1")});
        auto Form = std::make_unique<TQuorvelDemoMainForm>(nullptr, Dir->Path());
        QVERIFY(!Form->ModbusConnection1->Active());
        // The handler is registered before the menu item fires and acts on the dialog that the
        // item opens.
        WhenDialogShown([&](TModbusConnectionEditForm& Dialog) {
            // Picks the radio button by indexing the group's children with pkNetwork, which relies
            // on the child order matching that enum.
            Dialog.PortKindRadioGroup->findChildren<QRadioButton*>()[TModbusConnectionEditForm::pkNetwork]
                ->click();
            Dialog.HostEdit->setText(QStringLiteral("127.0.0.1"));
            Dialog.PortNumberEdit->setText(QString::number(Server.Port()));
            Dialog.OKButton->click();
        });
        MenuItem(*Form, "ToolsConnectionOptionsItem")->trigger();
        QCOMPARE(Watcher->MessageTexts(), QStringList());
        QVERIFY(Form->ModbusConnection1->Active());
        QCOMPARE(Setting(*Dir, QStringLiteral("Port")), Server.PortName());
        QCOMPARE(Setting(*Dir, QStringLiteral("NetworkProtocol")), QStringLiteral("0"));
        QCOMPARE(Setting(*Dir, QStringLiteral("TransmissionMode")), QStringLiteral("1"));
        QCOMPARE(Setting(*Dir, QStringLiteral("ConnectTimeout")), QStringLiteral("<none>"));

        // The first form is destroyed before a second one reads the same directory, so the second
        // one starts only from what was saved.
        Form.reset();
        Form = std::make_unique<TQuorvelDemoMainForm>(nullptr, Dir->Path());
        QVERIFY(Form->ModbusConnection1->Active());
        QCOMPARE(Form->ModbusConnection1->TransmissionMode(), tmTCP);
        QCOMPARE(ReadTwoRegisters(*Form, 0),
                 QStringList({QStringLiteral("Value of holding register 0 is 1000"),
                              QStringLiteral("Value of holding register 1 is 1001")}));
    }

    // Server mode on a network port: mbpoll (Modbus TCP) reads and writes the
    // item map, and a refusal is logged as on the line.
    void ServerModeAnswersMbpoll() {
        const quint16 Port = FreePort();
        const QuorvelCommon::TServerItemRecord Hr100 =
            EncodeServerItem({100, ikHoldingRegister, 1234, 0, 2000, true});
        // The item map file holds the raw encoded record bytes, ServerItemSize of them.
        Dir->Write(QStringLiteral("ServerItems.dat"),
                   QByteArray(reinterpret_cast<const char*>(Hr100.data()), ServerItemSize));
        Dir->WriteSettings({QStringLiteral("[ModbusConnection1]"),
                            QStringLiteral("Port=tcp://127.0.0.1:%1").arg(Port),
                            QStringLiteral("ConnectionMode=1")});
        // These settings carry no client section; with ConnectionMode=1 the form is expected to
        // listen on the port.
        const auto Form = std::make_unique<TQuorvelDemoMainForm>(nullptr, Dir->Path());
        QVERIFY(Form->ModbusConnection1->Active());
        QCOMPARE(StatusPanel(*Form, 0),
                 QStringLiteral("Modbus connection: Opened [tcp://127.0.0.1:%1]").arg(Port));

        QTemporaryFile OutFile;
        QVERIFY(OutFile.open());
        // mbpoll prints READY through a wrapping shell; 0-based addresses, one poll.
        const auto Mbpoll = [&](const std::vector<std::string>& Args) {
            // The wrapper shell receives sh as $0 and the output file as $1; it echoes READY on
            // its own output, then execs mbpoll with stdout and stderr sent to that file.
            std::vector<std::string> Argv = {"/bin/sh",
                                             "-c",
                                             "out=$1; shift; echo READY; exec \"$@\" >\"$out\" 2>&1",
                                             "sh",
                                             OutFile.fileName().toStdString(),
                                             QUORVEL_MBPOLL,
                                             "-m",
                                             "tcp",
                                             "-p",
                                             std::to_string(Port),
                                             "-1",
                                             "-0",
                                             "-a",
                                             "1"};
            Argv.insert(Argv.end(), Args.begin(), Args.end());
            QuorvelTest::TPeerProcess Peer(Argv);
            QElapsedTimer Clock;
            Clock.start();
            // Polls for up to 60 s in 20 ms steps; qWait keeps this thread's event loop turning
            // while mbpoll waits for the form's answer.
            while (Peer.Running() && Clock.elapsed() < 60000)
                QTest::qWait(20);
            // Stop returns the end state as text; a clean run gives 'exit status 0'.
            const std::string End = Peer.Stop();
            QFile F(OutFile.fileName());
            F.open(QIODevice::ReadOnly);
            // Returns the end state together with everything mbpoll printed, so the checks can
            // look at both the exit and the output.
            return std::make_pair(End, QString::fromUtf8(F.readAll()));
        };

        // -t 4 reads a holding register; with -0, reference 100 is the item's address 100, so the
        // stored 1234 comes back.
        auto R = Mbpoll({"-t", "4", "-r", "100", "127.0.0.1"});
        QCOMPARE(R.first, std::string("exit status 0"));
        QVERIFY2(R.second.contains(QStringLiteral("[100]: \t1234")), qPrintable(R.second));

        // The trailing 42 makes mbpoll write the register; the following read shows the item map
        // was changed.
        R = Mbpoll({"-t", "4", "-r", "100", "127.0.0.1", "42"});
        QCOMPARE(R.first, std::string("exit status 0"));
        R = Mbpoll({"-t", "4", "-r", "100", "127.0.0.1"});
        QVERIFY2(R.second.contains(QStringLiteral("[100]: \t42")), qPrintable(R.second));

        // -t 0 asks for coil 5, which the item map does not hold, so mbpoll fails with the
        // exception text and the form logs the refusal.
        R = Mbpoll({"-t", "0", "-r", "5", "-c", "1", "127.0.0.1"});
        QVERIFY(R.first != "exit status 0");
        QVERIFY2(R.second.contains(QStringLiteral("Illegal data address")), qPrintable(R.second));
        QVERIFY(LogTexts(*Form).contains(
            QStringLiteral("[Read Request Error] No coil found at local server address 5.")));
        // A refusal is only logged; no message box comes up.
        QCOMPARE(Watcher->MessageTexts(), QStringList());
    }
};

QUORVEL_DEMO_SUITE(NetworkTest);

#include "NetworkTest.moc"
