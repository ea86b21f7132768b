// The example programs (Examples/Programs) as a first user runs them: each on
// one end of a virtual line ('quorvel pair --links'), the simulator ('quorvel
// serve --sample') or the quorvel tool on the other; and a port that goes away
// under them, which they report and end on, never hang or terminate.

#include "Cli/CliProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using QuorvelTest::TCliProcess;
using QuorvelTest::TCliResult;
using QuorvelTest::TScratchDir;
using namespace std::chrono_literals;

// A virtual line: DIR/a for the program, DIR/b for its peer.
class TVirtualLine {
public:
    TVirtualLine() {
        FPair = std::make_unique<TCliProcess>(
            std::vector<std::string>{QUORVEL_CLI, "pair", "--links", FDir.Path()});
        if (!FPair->WaitForText("READY\n"))
            throw std::runtime_error("quorvel pair did not start: " + FPair->Err());
    }
    std::string A() const { return FDir.File("a"); }
    std::string B() const { return FDir.File("b"); }
    // The simulator on DIR/b, ready to answer.
    std::unique_ptr<TCliProcess> StartSimulator() const {
        auto Serve = std::make_unique<TCliProcess>(
            std::vector<std::string>{QUORVEL_CLI, "serve", "--sample", "-p", B(), "--parity", "none"});
        if (!Serve->WaitForText("serving unit 1", true))
            throw std::runtime_error("quorvel serve did not start: " + Serve->Err());
        return Serve;
    }
    // The cable pulled: both ports go away.
    void Unplug() { FPair->Stop(); }

private:
    TScratchDir FDir;
    std::unique_ptr<TCliProcess> FPair;
};

// The quorvel tool as the client of DIR/a.
TCliResult Tool(const TVirtualLine& Line, std::vector<std::string> Args) {
    std::vector<std::string> Argv{QUORVEL_CLI};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    Argv.insert(Argv.end(), {"-p", Line.A(), "--parity", "none"});
    return TCliProcess::Run(Argv);
}

std::string Repeat(const std::string& Line, int Times) {
    std::string Text;
    for (int I = 0; I < Times; ++I)
        Text += Line;
    return Text;
}

TEST(ExamplePrograms, PollerReadsTheSimulatorsRegisters) {
    TVirtualLine Line;
    auto Simulator = Line.StartSimulator();
    const std::string Values = "holding registers from 0: 1000 1001 1002 1003\n";
    struct TCase {
        std::vector<std::string> Count;
        int Reads;
    };
    for (const TCase& C : {TCase{{}, 3}, TCase{{"5"}, 5}}) {
        std::vector<std::string> Argv{QUORVEL_EXAMPLE_POLLER, Line.A()};
        Argv.insert(Argv.end(), C.Count.begin(), C.Count.end());
        const TCliResult R = TCliProcess::Run(Argv);
        EXPECT_EQ(R.Exit, 0) << R;
        EXPECT_EQ(R.Out, Repeat(Values, C.Reads)) << R;
        EXPECT_EQ(R.Err, "") << R;
    }
}

TEST(ExamplePrograms, BatchReaderReadsEachBlock) {
    TVirtualLine Line;
    auto Simulator = Line.StartSimulator();
    const TCliResult R = TCliProcess::Run({QUORVEL_EXAMPLE_BATCHREADER, Line.A()});
    EXPECT_EQ(R.Exit, 0) << R;
    EXPECT_EQ(R.Out, "holding registers 0..3: 1000 1001 1002 1003\n"
                     "holding register 100: 1234\n"
                     "input registers 3..7: 2003 2004 2005 2006 2007\n"
                     "coils 0..9: 1 0 0 1 0 0 1 0 0 1\n")
        << R;
    EXPECT_EQ(R.Err, "") << R;
}

// Without a server, and without a port: a clear line and status 1.
TEST(ExamplePrograms, ClientsFailWithStatusOne) {
    TVirtualLine Line;
    struct TCase {
        std::vector<std::string> Argv;
        std::string Out;
        std::string Err;
    };
    const TCase Cases[] = {
        {{QUORVEL_EXAMPLE_POLLER, Line.A(), "2"}, "no reply\nno reply\n", ""},
        {{QUORVEL_EXAMPLE_BATCHREADER, Line.A()}, "holding registers 0..3: no reply\n", ""},
        {{QUORVEL_EXAMPLE_POLLER, Line.A() + "-missing"}, "", "Poller: Could not open serial port"},
        {{QUORVEL_EXAMPLE_BATCHREADER, Line.A() + "-missing"}, "", "BatchReader: Could not open serial port"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Argv[0] + " " + C.Argv[1]);
        const TCliResult R = TCliProcess::Run(C.Argv);
        EXPECT_EQ(R.Exit, 1) << R;
        EXPECT_EQ(R.Out, C.Out) << R;
        EXPECT_EQ(R.Err.rfind(C.Err, 0), 0u) << R;
    }
}

TEST(ExamplePrograms, ServerAnswersTheTool) {
    TVirtualLine Line;
    TCliProcess Server({QUORVEL_EXAMPLE_SERVER, Line.B()});
    ASSERT_TRUE(Server.WaitForText("serving unit 1 on " + Line.B())) << Server.Out() << Server.Err();

    struct TCase {
        std::vector<std::string> Args;
        int Exit;
        std::string Out;
    };
    const TCase Cases[] = {
        {{"read-holding-registers", "0", "3"}, 0, "0: 100\n1: 101\n2: 102\n"},
        {{"read-coils", "0", "8"}, 0, "0: 1\n1: 0\n2: 0\n3: 1\n4: 0\n5: 0\n6: 1\n7: 0\n"},
        {{"write-register", "2", "77"}, 0, "wrote register 2 = 77\n"},
        {{"read-holding-registers", "2"}, 0, "2: 77\n"},
        {{"write-coil", "1", "1"}, 0, "wrote coil 1 = on\n"},
        {{"read-coils", "1"}, 0, "1: 1\n"},
        // Outside what it serves: refused with exception 02.
        {{"read-holding-registers", "9", "2"}, 1, ""},
        {{"write-coil", "8", "1"}, 1, ""},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Args[0] + " " + C.Args[1]);
        const TCliResult R = Tool(Line, C.Args);
        EXPECT_EQ(R.Exit, C.Exit) << R;
        EXPECT_EQ(R.Out, C.Out) << R;
        if (C.Exit != 0) {
            EXPECT_NE(R.Err.find("exception reply from unit 1: 2 (Illegal data address)"), std::string::npos)
                << R;
        }
    }

    const TCliResult R = Server.Stop();
    EXPECT_FALSE(R.TimedOut) << R;
    EXPECT_EQ(R.Exit, 0) << R;
    for (const char* Served : {"holding register 0: 100\n", "coil 3: on\n", "holding register 2 set to 77\n",
                               "holding register 2: 77\n", "coil 1 set on\n", "coil 1: on\n"})
        EXPECT_NE(R.Out.find(Served), std::string::npos) << Served << "\n" << R;
    EXPECT_EQ(R.Err, "") << R;
}

TEST(ExamplePrograms, ServerEndsAfterItsSeconds) {
    TVirtualLine Line;
    const auto Start = std::chrono::steady_clock::now();
    const TCliResult R = TCliProcess::Run({QUORVEL_EXAMPLE_SERVER, Line.B(), "1"}, 10s);
    EXPECT_FALSE(R.TimedOut) << R;
    EXPECT_EQ(R.Exit, 0) << R;
    EXPECT_GE(std::chrono::steady_clock::now() - Start, 1s);
}

// The cable pulled while a program works: it says so in one line and ends with
// status 1, without waiting on a reply that never comes and without a request
// on the closed connection ("terminate ... There is no active connection").
TEST(ExamplePrograms, APortThatGoesAwayEndsThemCleanly) {
    struct TCase {
        const char* Name;
        bool Server; // the program serves on DIR/b; otherwise it polls the simulator from DIR/a
    };
    for (const TCase& C : {TCase{"Poller", false}, TCase{"Server", true}}) {
        SCOPED_TRACE(C.Name);
        TVirtualLine Line;
        std::unique_ptr<TCliProcess> Simulator;
        std::unique_ptr<TCliProcess> Program;
        if (C.Server) {
            Program =
                std::make_unique<TCliProcess>(std::vector<std::string>{QUORVEL_EXAMPLE_SERVER, Line.B()});
            ASSERT_TRUE(Program->WaitForText("serving unit 1")) << Program->Err();
        } else {
            Simulator = Line.StartSimulator();
            Program = std::make_unique<TCliProcess>(
                std::vector<std::string>{QUORVEL_EXAMPLE_POLLER, Line.A(), "1000"});
            // Polling: the simulator has answered it (the poller's own output waits in its buffer).
            ASSERT_TRUE(Simulator->WaitForText("reply unit 1")) << Simulator->Out() << Program->Err();
        }
        Line.Unplug();
        const TCliResult R = Program->Wait(10s);
        EXPECT_FALSE(R.TimedOut) << R;
        EXPECT_EQ(R.Signal, 0) << R;
        EXPECT_EQ(R.Exit, 1) << R;
        const std::string Port = C.Server ? Line.B() : Line.A();
        EXPECT_EQ(R.Err.rfind(std::string(C.Name) + ": port " + Port + " is gone: ", 0), 0u) << R;
        EXPECT_EQ(R.Err.find('\n'), R.Err.size() - 1) << R;
    }
}

} // namespace
