// The demo as ./run.sh starts it: client mode on one end of a virtual line,
// the bundled simulator (quorvel serve --sample, unit 1) on the other. Every
// client button, pressed with the values the pages start with, gets a normal
// reply.

#ifdef QUORVEL_CLI

#include "DemoFixture.h"
#include "DemoSuites.h"

#include "SimulatorLine.h"

#include "DiagnosticsPage.h"
#include "DiscreteAccessPage.h"
#include "QuorvelDemoMain.h"
#include "RegisterAccessPage.h"

#include <QAbstractButton>
#include <QTabWidget>
#include <QTest>

#include <memory>

using namespace QuorvelDemoTest;

namespace {

// Milliseconds that qWaitFor allows each button's request to finish; 10000 gives ten seconds per
// button.
constexpr int ReplyTimeout = 10000;

// Simulator lives across the whole suite (started in initTestCase, stopped in cleanupTestCase),
// while Dir, Watcher and Form are rebuilt for each test function by init and cleanup.
class SimulatorButtonsTest : public QObject {
    Q_OBJECT

    TSimulatorLine Simulator;
    std::unique_ptr<TDataDir> Dir;
    std::unique_ptr<TModalWatcher> Watcher;
    std::unique_ptr<TQuorvelDemoMainForm> Form;

    // The log's lines from the last "DONE:" line on.
    QStringList LastReport() const {
        // Scans backwards so the newest DONE line wins; with no DONE line the result is empty,
        // which then fails the size check in the test.
        const QStringList Texts = LogTexts(*Form);
        for (qsizetype I = Texts.size() - 1; I >= 0; --I)
            if (Texts[I].startsWith(QLatin1String("DONE: ")))
                return Texts.mid(I);
        return {};
    }

    // A rise over the count taken before a click shows that the click's request has completed,
    // whatever else the log holds.
    qsizetype DoneCount() const { return CountLogTexts(*Form, QStringLiteral("DONE: ")); }

private slots:
    void initTestCase() {
        std::string Error;
        // If the simulator never comes up, the whole suite stops here with its error output as the
        // message.
        QVERIFY2(Simulator.Start(Error), Error.c_str());
    }

    void cleanupTestCase() { Simulator.Stop(); }

    void init() {
        // The settings must be on disk before the form is built, since the form reads them from
        // Dir->Path().
        Dir = std::make_unique<TDataDir>();
        Dir->CopyIntroduction();
        Dir->WriteSettings(Simulator.Settings());
        // Created before the form, so the check below can see any message box raised while the
        // form starts.
        Watcher = std::make_unique<TModalWatcher>();
        Form = std::make_unique<TQuorvelDemoMainForm>(nullptr, Dir->Path());
        QCOMPARE(Watcher->MessageTexts(), QStringList());
        // An active connection shows the port from the settings was opened.
        QVERIFY(Form->ModbusConnection1->Active());
        Form->show();
    }

    void cleanup() {
        // Torn down in reverse order of creation: the form first, since it was built on Dir and
        // watched by Watcher.
        Form.reset();
        Watcher.reset();
        Dir.reset();
    }

    void EveryClientButtonGetsANormalReply() {
        auto* Pages = Form->findChild<QTabWidget*>(QStringLiteral("PageControl1"));
        QVERIFY(Pages != nullptr);
        const char* Buttons[] = {
            "ReadCoilsButton",
            "ReadDiscreteInputsButton",
            "WriteSingleCoilButton",
            "WriteMultipleCoilsButton",
            "ReadHoldingRegistersButton",
            "ReadInputRegistersButton",
            "WriteSingleRegisterButton",
            "WriteMultipleRegistersButton",
            "MaskWriteSingleRegisterButton",
            "ReadWriteMultipleRegistersButton",
            "DiagnosticsButton",
            "ReadExceptionStatusButton",
            "ReportServerIDButton",
        };
        for (const char* Name : Buttons) {
            auto* Button = Form->findChild<QAbstractButton*>(QLatin1String(Name));
            QVERIFY2(Button != nullptr, Name);
            // Every ancestor that is a tab page is made current, so the button is shown before it
            // is clicked.
            for (QWidget* P = Button->parentWidget(); P != nullptr; P = P->parentWidget())
                if (Pages->indexOf(P) >= 0)
                    Pages->setCurrentWidget(P);
            // A disabled button would ignore the click, and the wait below would only time out.
            QVERIFY2(Button->isEnabled(), Name);
            const qsizetype Before = DoneCount();
            QTest::mouseClick(Button, Qt::LeftButton);
            QVERIFY2(QTest::qWaitFor([&] { return DoneCount() > Before; }, ReplyTimeout), Name);
            const QStringList Report = LastReport();
            // Report[0] is the DONE line itself, so the result line is expected at Report[1].
            QVERIFY2(Report.size() >= 2 && Report[1] == QLatin1String("SUCCESS: Normal response"),
                     qPrintable(QLatin1String(Name) + QLatin1String(": ") + Report.join(QLatin1Char('|'))));
        }
        // Report Server ID names the simulator among its bytes; no error box came up.
        bool IdentityShown = false;
        // After the loop the last report belongs to ReportServerIDButton; its bytes appear as hex
        // text.
        for (const QString& Line : LastReport())
            IdentityShown =
                IdentityShown || Line.contains(QLatin1String("51 75 6F 72 76 65 6C"), Qt::CaseInsensitive);
        QVERIFY2(IdentityShown, qPrintable(LastReport().join(QLatin1Char('|'))));
        QCOMPARE(Watcher->MessageTexts(), QStringList());
    }
};

} // namespace

QUORVEL_DEMO_SUITE(SimulatorButtonsTest);

#include "SimulatorButtonsTest.moc"

#endif // QUORVEL_CLI
