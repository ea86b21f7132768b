// The bundled simulator (quorvel serve --sample, unit 1) on one end of a
// virtual line, as ./run.sh starts it; the demo opens the other end.
#pragma once

#ifdef QUORVEL_CLI

#include "Cli/CliProcess.h"
#include "Support/PtyBridge.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <string>

namespace QuorvelDemoTest {

class TSimulatorLine {
public:
    // Starts the simulator; false, with its error output in Error, when it
    // did not come up.
    bool Start(std::string& Error) {
        FBridge = std::make_unique<QuorvelTest::TPtyBridge>();
        // A pty takes no parity; the demo is told the same (Settings).
        FSimulator = std::make_unique<QuorvelTest::TCliProcess>(std::vector<std::string>{
            QUORVEL_CLI, "serve", "--sample", "-p", FBridge->SlavePathA(), "-a", "1", "--parity", "none"});
        if (FSimulator->WaitForText("serving unit 1", true))
            return true;
        Error = FSimulator->Err();
        return false;
    }

    void Stop() {
        if (FSimulator)
            FSimulator->Stop();
        FSimulator.reset();
        FBridge.reset();
    }

    // The settings file of a demo client on the line's other end, asking
    // unit 1; More goes into the connection's section.
    QStringList Settings(const QStringList& More = {}) const {
        return QStringList{QStringLiteral("[ModbusConnection1]"), QStringLiteral("Parity=0"),
                           QStringLiteral("Port=") + QString::fromStdString(FBridge->SlavePathB())} +
               More + QStringList{QStringLiteral("[ModbusClient1]"), QStringLiteral("ServerAddress=1")};
    }

private:
    std::unique_ptr<QuorvelTest::TPtyBridge> FBridge;
    std::unique_ptr<QuorvelTest::TCliProcess> FSimulator;
};

} // namespace QuorvelDemoTest

#endif // QUORVEL_CLI
