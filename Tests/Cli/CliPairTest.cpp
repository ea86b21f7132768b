// quorvel pair's links (--links DIR): a second pair never takes the links of a
// running one, a killed pair's links are taken over, and at exit a pair
// removes only the links that still lead to its own ports.

#include "Cli/CliProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using QuorvelTest::TCliProcess;
using QuorvelTest::TCliResult;
using QuorvelTest::TScratchDir;

// Where the link at Path leads; empty when it is no link.
std::string Target(const std::string& Path) {
    char Text[4096];
    const ssize_t N = readlink(Path.c_str(), Text, sizeof Text);
    return N > 0 ? std::string(Text, static_cast<std::size_t>(N)) : "";
}

// A running pair and the ports it printed.
struct TPair {
    std::unique_ptr<TCliProcess> Process;
    std::string A, B;
};

TPair StartPair(const TScratchDir& Dir) {
    TPair P;
    P.Process =
        std::make_unique<TCliProcess>(std::vector<std::string>{QUORVEL_CLI, "pair", "--links", Dir.Path()});
    if (!P.Process->WaitForText("READY\n"))
        throw std::runtime_error("quorvel pair did not start: " + P.Process->Err());
    std::istringstream Out(P.Process->Out());
    std::getline(Out, P.A);
    std::getline(Out, P.B);
    return P;
}

TEST(CliPair, LinksOfARunningPairAreRefusedAndKept) {
    TScratchDir Dir;
    TPair First = StartPair(Dir);
    ASSERT_EQ(Target(Dir.File("a")), First.A);

    const TCliResult Second =
        TCliProcess::Run({QUORVEL_CLI, "pair", "--links", Dir.Path()}, std::chrono::seconds(5));
    EXPECT_EQ(Second.Exit, 2) << Second;
    EXPECT_NE(Second.Err.find("link '" + Dir.File("a") + "' is in use: it points to '" + First.A + "'"),
              std::string::npos)
        << Second;
    EXPECT_EQ(Second.Out, "") << Second;
    // The first pair's links are as they were, and its line works.
    EXPECT_EQ(Target(Dir.File("a")), First.A);
    EXPECT_EQ(Target(Dir.File("b")), First.B);
    EXPECT_TRUE(First.Process->Running());

    // Killed, the first pair leaves its links behind, to ports that are gone:
    // those are taken over. The dangling links are made by hand, since the
    // system may give the killed pair's port numbers to another program (a
    // test running beside this one) at once, and a link to a port in use is
    // rightly refused.
    ASSERT_EQ(kill(First.Process->Pid(), SIGKILL), 0); // no clean-up
    First.Process->Wait();
    struct stat St;
    ASSERT_EQ(lstat(Dir.File("a").c_str(), &St), 0) << "a killed pair removed its link";
    for (const char* Name : {"a", "b"}) {
        ASSERT_EQ(unlink(Dir.File(Name).c_str()), 0);
        ASSERT_EQ(symlink((Dir.Path() + "/gone-" + Name).c_str(), Dir.File(Name).c_str()), 0);
    }
    TPair Third = StartPair(Dir);
    EXPECT_EQ(Target(Dir.File("a")), Third.A);
    EXPECT_EQ(Target(Dir.File("b")), Third.B);

    // At exit it removes its own link b, not the a that someone put there since.
    ASSERT_EQ(unlink(Dir.File("a").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", Dir.File("a").c_str()), 0);
    const TCliResult End = Third.Process->Stop();
    EXPECT_EQ(End.Exit, 0) << End;
    EXPECT_EQ(Target(Dir.File("a")), "/dev/null");
    EXPECT_NE(lstat(Dir.File("b").c_str(), &St), 0);
}

// A file where a link would go is never replaced.
TEST(CliPair, AFileWhereALinkWouldGoIsKept) {
    TScratchDir Dir;
    std::ofstream(Dir.File("b")) << "notes\n";
    const TCliResult R =
        TCliProcess::Run({QUORVEL_CLI, "pair", "--links", Dir.Path()}, std::chrono::seconds(5));
    EXPECT_EQ(R.Exit, 2) << R;
    EXPECT_NE(R.Err.find("cannot create link '" + Dir.File("b") + "': something else exists there"),
              std::string::npos)
        << R;
    std::ifstream In(Dir.File("b"));
    std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Text, "notes\n");
    // None of the links was made.
    struct stat St;
    EXPECT_NE(lstat(Dir.File("a").c_str(), &St), 0);
}

} // namespace
