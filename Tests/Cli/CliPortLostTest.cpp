// A port that goes away under the tool (the virtual cable of 'quorvel pair'
// stopped, as an adapter pulled): serve, monitor and a polling client end with
// status 1 and one line naming the port and the reason, never a timeout; with
// --reopen they wait without using the processor and carry on once a new
// cable is at the same links.

#include "Cli/CliProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using QuorvelTest::TCliProcess;
using QuorvelTest::TCliResult;

// A directory for the pair's links, removed afterwards.
class TLinks {
public:
    TLinks() {
        char Template[] = "/tmp/quorvel-lost-XXXXXX";
        if (mkdtemp(Template) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        FPath = Template;
    }
    ~TLinks() {
        std::remove((FPath + "/a").c_str());
        std::remove((FPath + "/b").c_str());
        rmdir(FPath.c_str());
    }
    std::string A() const { return FPath + "/a"; }
    std::string B() const { return FPath + "/b"; }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

std::unique_ptr<TCliProcess> StartPair(const TLinks& Links) {
    auto Pair =
        std::make_unique<TCliProcess>(std::vector<std::string>{QUORVEL_CLI, "pair", "--links", Links.Path()});
    if (!Pair->WaitForText("READY\n"))
        throw std::runtime_error("quorvel pair did not start: " + Pair->Err());
    return Pair;
}

// User and system time of a process so far, in clock ticks.
long CpuTicks(pid_t Pid) {
    std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
    std::string Text((std::istreambuf_iterator<char>(Stat)), std::istreambuf_iterator<char>());
    std::istringstream Fields(Text.substr(Text.rfind(')') + 2));
    std::string Field;
    long Ticks = 0;
    for (int I = 3; Fields >> Field; ++I) {
        if (I == 14 || I == 15)
            Ticks += std::stol(Field);
        if (I == 15)
            break;
    }
    return Ticks;
}

TEST(CliPortLost, EachCommandEndsWithTheReason) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Args; // the port follows
        bool OnA;
    };
    const TCase Cases[] = {
        {"serve", {"serve", "--sample", "-a", "1"}, true},
        {"monitor", {"monitor"}, true},
        {"polling client",
         {"read-holding-registers", "0", "2", "-a", "1", "--count", "0", "--interval", "100"},
         false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TLinks Links;
        auto Pair = StartPair(Links);
        const std::string Port = C.OnA ? Links.A() : Links.B();
        std::vector<std::string> Argv{QUORVEL_CLI};
        Argv.insert(Argv.end(), C.Args.begin(), C.Args.end());
        Argv.insert(Argv.end(), {"-p", Port, "--parity", "none"});
        TCliProcess Tool(Argv);
        // Running: serve and monitor have said so; the client is polling a
        // server that is not there.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_TRUE(Tool.Running()) << Tool.Err();
        Pair->Stop();
        const TCliResult R = Tool.Wait(std::chrono::milliseconds(5000));
        EXPECT_FALSE(R.TimedOut) << R;
        EXPECT_EQ(R.Exit, 1) << R;
        const std::string Line = "quorvel: port '" + Port + "' lost: ";
        EXPECT_NE(R.Err.find(Line), std::string::npos) << R;
        // One line for it, and no timeouts after it.
        const std::string After = R.Err.substr(R.Err.find(Line));
        EXPECT_EQ(After.find('\n'), After.size() - 1) << R;
        EXPECT_EQ(R.Out.find("no reply", R.Out.size() / 2), std::string::npos) << R;
    }
}

TEST(CliPortLost, ReopenWaitsQuietlyAndCarriesOn) {
    TLinks Links;
    auto Pair = StartPair(Links);
    TCliProcess Server(
        {QUORVEL_CLI, "serve", "--sample", "-a", "1", "-p", Links.A(), "--parity", "none", "--reopen"});
    ASSERT_TRUE(Server.WaitForText("serving unit 1", true)) << Server.Err();
    TCliProcess Client({QUORVEL_CLI, "read-holding-registers", "0", "1", "-a", "1", "-p", Links.B(),
                        "--parity", "none", "--count", "0", "--interval", "200", "--reopen"});
    ASSERT_TRUE(Client.WaitForText("0: 1000")) << Client.Out() << Client.Err();

    Pair->Stop();
    ASSERT_TRUE(Server.WaitForText("waiting for it to come back", true)) << Server.Err();
    ASSERT_TRUE(Client.WaitForText("waiting for it to come back", true)) << Client.Err();
    // Waiting costs next to nothing: a check once a second.
    const long ServerBefore = CpuTicks(Server.Pid()), ClientBefore = CpuTicks(Client.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LE(CpuTicks(Server.Pid()) - ServerBefore, 10);
    EXPECT_LE(CpuTicks(Client.Pid()) - ClientBefore, 10);
    EXPECT_TRUE(Server.Running());
    EXPECT_TRUE(Client.Running());

    // A new cable at the same links: both are back, and the polls get answers.
    const std::size_t Answers = Client.Out().size();
    Pair = StartPair(Links);
    ASSERT_TRUE(Server.WaitForText("is back", true)) << Server.Err();
    ASSERT_TRUE(Client.WaitForText("is back", true)) << Client.Err();
    bool Answered = false;
    for (int I = 0; I < 100 && !Answered; ++I) {
        Answered = Client.Out().find("0: 1000", Answers) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(Answered) << Client.Out();
    // The loss itself was never a timeout. (A poll may time out once the
    // client is back before the server's own once-a-second check is.)
    const TCliResult ClientEnd = Client.Stop();
    EXPECT_EQ(ClientEnd.Err.substr(0, ClientEnd.Err.find("is back")).find("no reply"), std::string::npos)
        << ClientEnd;
    EXPECT_EQ(Server.Stop().Exit, 0);
}

} // namespace
