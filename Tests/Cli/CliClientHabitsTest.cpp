// The quorvel tool's client commands as shell users expect them, run as a
// black box: Ctrl+C ends a request at once, a poll ends with a summary line,
// --csv makes a table, a cut-off pipe ends the tool quietly, a reopened port
// waits its full timeout, and the replies say what they carry (coil counts,
// a written value in --format, a server ID's run indicator, an echoed test
// word).
//
// The peer is the tool's own simulator ('quorvel serve --sample', unit 17) on
// a pty bridge: coil i is on when i % 3 == 0 (0..9), holding register i is
// 1000 + i (0..15) and 100 is 1234; the server ID is "Quorvel-Sample-Server"
// and run indicator ON. A silent unit is the free end of a pty pair.

#include "Cli/CliProcess.h"
#include "Support/PeerProcess.h"
#include "Support/PtyBridge.h"
#include "Support/PtyPair.h"

#include <Quorvel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using QuorvelTest::TCliProcess;
using QuorvelTest::TCliResult;
using QuorvelTest::TPtyBridge;
using QuorvelTest::TPtyPair;
using TClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::vector<std::string> Lines(const std::string& Text) {
    std::vector<std::string> Result;
    std::istringstream In(Text);
    for (std::string Line; std::getline(In, Line);)
        Result.push_back(Line);
    return Result;
}

// The simulator on one end of a bridge; the tool runs on the other.
class CliClientHabits : public ::testing::Test {
protected:
    void SetUp() override {
        Server = std::make_unique<TCliProcess>(std::vector<std::string>{
            QUORVEL_CLI, "serve", "--sample", "-a", "17", "-p", Bridge.SlavePathA()});
        ASSERT_TRUE(Server->WaitForText("serving unit 17", true)) << Server->Err();
    }

    void TearDown() override { EXPECT_EQ(Server->Stop().Exit, 0); }

    std::vector<std::string> Argv(const std::vector<std::string>& Args) const {
        std::vector<std::string> A{QUORVEL_CLI};
        A.insert(A.end(), Args.begin(), Args.end());
        A.insert(A.end(), {"-p", Bridge.SlavePathB()});
        if (std::find(Args.begin(), Args.end(), "-a") == Args.end())
            A.insert(A.end(), {"-a", "17"});
        return A;
    }

    TCliResult Quorvel(const std::vector<std::string>& Args) { return TCliProcess::Run(Argv(Args)); }

    TPtyBridge Bridge;
    std::unique_ptr<TCliProcess> Server;
};

// Ctrl+C while a request waits for a silent unit ends the tool at once, not
// when the timeout has run out: a poll with its summary line, a single
// request as before ("interrupted before a reply came", status 1).
TEST(CliClientStop, InterruptEndsAtOnce) {
    struct TCase {
        const char* Count;
        bool Summary;
    };
    for (const TCase& C : {TCase{"0", true}, TCase{"1", false}}) {
        SCOPED_TRACE(std::string("--count ") + C.Count);
        TPtyPair Silent;
        TCliProcess Tool({QUORVEL_CLI, "read-holding-registers", "0", "1", "-a", "17", "-t", "10000",
                          "--count", C.Count, "-p", Silent.SlavePath()});
        // The request is on the line (8 bytes of RTU): the tool now waits for the reply.
        ASSERT_EQ(Silent.Read(8, milliseconds(5000)).size(), 8u) << Tool.Err();
        std::this_thread::sleep_for(milliseconds(200));
        const auto Interrupted = TClock::now();
        ASSERT_EQ(kill(Tool.Pid(), SIGINT), 0);
        const TCliResult R = Tool.Wait(milliseconds(15000));
        const auto Took = TClock::now() - Interrupted;
        EXPECT_LT(Took, std::chrono::seconds(5)) << R;
        EXPECT_FALSE(R.TimedOut) << R;
        EXPECT_EQ(R.Exit, 1) << R;
        EXPECT_NE(R.Err.find("quorvel: interrupted before a reply came"), std::string::npos) << R;
        const std::string Summary = "--- 1 sent, 0 answered, 0 timeouts, 0 exceptions; no response times\n";
        EXPECT_EQ(R.Out, C.Summary ? Summary : "") << R;
    }
}

// A poll ends with one summary line, as ping's: on stdout after the text, on
// stderr with --csv, none with --json nor for a single request.
TEST_F(CliClientHabits, PollEndsWithASummary) {
    const std::regex Times("; response min/avg/max [0-9]+\\.[0-9]/[0-9]+\\.[0-9]/[0-9]+\\.[0-9] ms$");
    struct TCase {
        std::vector<std::string> Args;
        std::string Summary; // up to the response times
        bool Times;
        int Exit;
    };
    const TCase Cases[] = {
        {{"read-holding-registers", "0", "2", "--count", "3", "--interval", "50"},
         "--- 3 sent, 3 answered, 0 timeouts, 0 exceptions",
         true,
         0},
        {{"read-holding-registers", "50", "--count", "2", "--interval", "50"},
         "--- 2 sent, 0 answered, 0 timeouts, 2 exceptions",
         true,
         1},
        {{"read-coils", "0", "-a", "99", "-t", "100", "--count", "2", "--interval", "0"},
         "--- 2 sent, 0 answered, 2 timeouts, 0 exceptions; no response times",
         false,
         1},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Args[0] + " " + C.Args[1]);
        const TCliResult R = Quorvel(C.Args);
        EXPECT_EQ(R.Exit, C.Exit) << R;
        const auto Out = Lines(R.Out);
        ASSERT_FALSE(Out.empty()) << R;
        EXPECT_EQ(Out.back().rfind(C.Summary, 0), 0u) << R;
        EXPECT_EQ(std::regex_search(Out.back(), Times), C.Times) << R;
        EXPECT_EQ(std::count_if(Out.begin(), Out.end(),
                                [](const std::string& L) { return L.rfind("---", 0) == 0; }),
                  1)
            << R;
    }
    // A single request prints what it always did; JSON polls print objects only.
    EXPECT_EQ(Quorvel({"read-holding-registers", "100"}).Out, "100: 1234\n");
    const TCliResult Json =
        Quorvel({"read-holding-registers", "100", "--count", "2", "--interval", "0", "--json"});
    EXPECT_EQ(Json.Out.find("---"), std::string::npos) << Json;
    EXPECT_EQ(std::count(Json.Out.begin(), Json.Out.end(), '\n'), 2) << Json;
}

// --csv: a header naming the addresses, then a line per poll with its time
// and the values in --format; a failed poll keeps its line, values empty and
// the error last. The summary goes to stderr, so stdout stays a table.
TEST_F(CliClientHabits, CsvMakesATable) {
    const std::string Time = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";
    struct TCase {
        std::vector<std::string> Args;
        std::vector<std::string> Expected; // regular expressions, one per line
        int Exit;
    };
    const TCase Cases[] = {
        {{"read-holding-registers", "0", "3", "-f", "hex", "--count", "2", "--interval", "50"},
         {"time,0,1,2,error", Time + ",0x03E8,0x03E9,0x03EA,", Time + ",0x03E8,0x03E9,0x03EA,"},
         0},
        {{"read-holding-registers", "0", "2", "-f", "uint32"},
         {"time,0,2,error", Time + ",65537001,65668075,"},
         0},
        {{"read-coils", "2", "3"}, {"time,2,3,4,error", Time + ",0,1,0,"}, 0},
        {{"read-coils", "0", "2", "-a", "99", "-t", "100"},
         {"time,0,1,error", Time + ",,,no reply from unit 99 \\(timeout after 1 attempt\\)"},
         1},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Args[0] + " " + C.Args[1]);
        std::vector<std::string> Args = C.Args;
        Args.push_back("--csv");
        const TCliResult R = Quorvel(Args);
        EXPECT_EQ(R.Exit, C.Exit) << R;
        const auto Out = Lines(R.Out);
        ASSERT_EQ(Out.size(), C.Expected.size()) << R;
        for (std::size_t K = 0; K < Out.size(); ++K)
            EXPECT_TRUE(std::regex_match(Out[K], std::regex(C.Expected[K]))) << Out[K] << "\n" << R;
    }
    const TCliResult Poll = Quorvel({"read-coils", "0", "--count", "2", "--interval", "0", "--csv"});
    EXPECT_NE(Poll.Err.find("--- 2 sent, 2 answered"), std::string::npos) << Poll;

    // What --csv cannot show is a usage error, before anything is sent.
    for (const std::vector<std::string>& Args :
         {std::vector<std::string>{"read-coils", "0", "--csv", "--json"},
          std::vector<std::string>{"read-coils", "0", "--csv", "--frames"},
          std::vector<std::string>{"write-coil", "0", "1", "--csv"}}) {
        const TCliResult R = Quorvel(Args);
        EXPECT_EQ(R.Exit, 2) << R;
        EXPECT_EQ(R.Out, "") << R;
    }
}

// A poll whose output is cut off (a reader that takes one line) ends quietly
// with status 0 instead of "cannot write the output".
TEST_F(CliClientHabits, ClosedPipeEndsQuietly) {
    std::string Command = "'" + std::string(QUORVEL_CLI) + "'";
    for (const char* A :
         {"read-holding-registers", "0", "--count", "0", "--interval", "20", "-a", "17", "-p"})
        Command += std::string(" ") + A;
    Command += " '" + Bridge.SlavePathB() + "' | head -1; echo \"status ${PIPESTATUS[0]}\"";
    const TCliResult R = TCliProcess::Run({"/bin/bash", "-c", Command}, milliseconds(15000));
    EXPECT_FALSE(R.TimedOut) << R;
    const auto Out = Lines(R.Out);
    ASSERT_EQ(Out.size(), 2u) << R;
    EXPECT_EQ(Out[0].rfind("-- poll 1 at ", 0), 0u) << R;
    EXPECT_EQ(Out[1], "status 0") << R;
    EXPECT_EQ(R.Err, "") << R;
}

// --frames: a bit read's reply is told with the count the request asked for.
TEST_F(CliClientHabits, FramesTellTheCoilsAsked) {
    const TCliResult R = Quorvel({"read-coils", "0", "10", "--frames"});
    EXPECT_EQ(R.Exit, 0) << R;
    const auto Out = Lines(R.Out);
    ASSERT_GE(Out.size(), 2u) << R;
    EXPECT_TRUE(std::regex_match(Out[0], std::regex("> 11 01 00 00 00 0A .. ..  request unit 17: read coils "
                                                    "start 0 count 10")))
        << R;
    EXPECT_TRUE(
        std::regex_match(Out[1], std::regex("< 11 01 02 49 02 .. ..  reply unit 17: read coils 10 coils: "
                                            "1 0 0 1 0 0 1 0 0 1")))
        << R;
    const TCliResult J = Quorvel({"read-discrete-inputs", "0", "3", "--frames", "--json"});
    EXPECT_NE(J.Out.find("read discrete inputs 3 inputs: "), std::string::npos) << J;
}

// write-register confirms the value in --format; JSON's "value" stays the
// register's number.
TEST_F(CliClientHabits, WriteRegisterEchoesTheFormat) {
    struct TCase {
        const char* Format;
        const char* Value;
        const char* Text;
        const char* Json;
    };
    const TCase Cases[] = {
        {"signed", "-5", "wrote register 3 = -5\n",
         "\"value\":65531,\"format\":\"signed\",\"formatted\":-5}"},
        {"hex", "0xFFFB", "wrote register 3 = 0xFFFB\n",
         "\"value\":65531,\"format\":\"hex\",\"formatted\":\"0xFFFB\"}"},
        {"unsigned", "65531", "wrote register 3 = 65531\n", "\"register\":3,\"value\":65531}"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Format);
        const TCliResult R = Quorvel({"write-register", "3", C.Value, "-f", C.Format});
        EXPECT_EQ(R.Exit, 0) << R;
        EXPECT_EQ(R.Out, C.Text) << R;
        const TCliResult J = Quorvel({"write-register", "3", C.Value, "-f", C.Format, "--json"});
        EXPECT_NE(J.Out.find(C.Json), std::string::npos) << J;
    }
}

// report-server-id shows the run indicator and the text beside the raw bytes.
TEST_F(CliClientHabits, ReportServerIdShowsTheRunIndicator) {
    const TCliResult R = Quorvel({"report-server-id"});
    EXPECT_EQ(R.Exit, 0) << R;
    EXPECT_EQ(R.Out,
              "server id (22 bytes): 51 75 6F 72 76 65 6C 2D 53 61 6D 70 6C 65 2D 53 65 72 76 65 72 FF  "
              "\"Quorvel-Sample-Server.\"\nrun indicator: on\ntext: \"Quorvel-Sample-Server\"\n")
        << R;
    const TCliResult J = Quorvel({"report-server-id", "--json"});
    EXPECT_NE(
        J.Out.find("\"byte_count\":22,\"data\":\"51 75 6F 72 76 65 6C 2D 53 61 6D 70 6C 65 2D 53 65 72 76 65 "
                   "72 FF\",\"run_indicator\":true,\"text\":\"Quorvel-Sample-Server\""),
        std::string::npos)
        << J;
}

// Against pymodbus's server, whose ID is text followed by the run indicator.
TEST(CliClientPeer, ReportServerIdFromPymodbus) {
    TPtyBridge Bridge;
    QuorvelTest::TPeerProcess Peer(
        {QUORVEL_PYTHON, QUORVEL_PYMODBUS_SERVER, "rtu", Bridge.SlavePathA(), "17"});
    const TCliResult R = TCliProcess::Run({QUORVEL_CLI, "report-server-id", "-p", Bridge.SlavePathB(),
                                           "--parity", "none", "-a", "17", "--json"});
    EXPECT_EQ(R.Exit, 0) << R;
    EXPECT_NE(R.Out.find("\"run_indicator\":true,\"text\":\"Quorvel-QVPEER-3.0\""), std::string::npos) << R;
    Peer.Stop();
}

// diag return-query-data WORD sends the word and checks its echo; without it
// the default word goes, as before.
TEST_F(CliClientHabits, ReturnQueryDataSendsTheWord) {
    const TCliResult R = Quorvel({"diag", "return-query-data", "0x1234", "--frames"});
    EXPECT_EQ(R.Exit, 0) << R;
    EXPECT_EQ(R.Out.rfind("> 11 08 00 00 12 34 ", 0), 0u) << R;
    EXPECT_NE(R.Out.find("\nreturn-query-data: 0x1234 echoed\n"), std::string::npos) << R;
    const TCliResult J = Quorvel({"diagnostics", "return-query-data", "4660", "--json"});
    EXPECT_NE(J.Out.find("\"action\":\"return-query-data\",\"subfunction\":0,\"data\":4660"),
              std::string::npos)
        << J;
    const TCliResult Default = Quorvel({"diag", "return-query-data", "--frames"});
    EXPECT_EQ(Default.Out.rfind("> 11 08 00 00 A5 37 ", 0), 0u) << Default;
    EXPECT_NE(Default.Out.find("\nreturn-query-data: done\n"), std::string::npos) << Default;
    for (const std::vector<std::string>& Bad :
         {std::vector<std::string>{"diag", "return-query-data", "0x10000"},
          std::vector<std::string>{"diag", "bus-message-count", "1"}}) {
        const TCliResult U = Quorvel(Bad);
        EXPECT_EQ(U.Exit, 2) << U;
    }
}

// An echo that comes back altered is an unmatched reply.
TEST(CliClientEcho, AlteredEchoIsUnmatched) {
    TPtyPair Line;
    TCliProcess Tool({QUORVEL_CLI, "diag", "return-query-data", "0x1234", "-a", "17", "-t", "3000", "-p",
                      Line.SlavePath()});
    const auto Query = Line.Read(8, milliseconds(5000));
    ASSERT_EQ(Query.size(), 8u) << Tool.Err();
    std::vector<std::uint8_t> Reply{0x11, 0x08, 0x00, 0x00, 0x12, 0x35};
    const std::uint16_t Crc = Quorvel::Protocol::Crc16(Reply.data(), static_cast<std::int32_t>(Reply.size()));
    Reply.push_back(static_cast<std::uint8_t>(Crc & 0xFF));
    Reply.push_back(static_cast<std::uint8_t>(Crc >> 8));
    Line.Write(Reply);
    const TCliResult R = Tool.Wait();
    EXPECT_EQ(R.Exit, 1) << R;
    EXPECT_NE(R.Err.find("unmatched reply from unit 17"), std::string::npos) << R;
}

constexpr int DayMs = 24 * 3600 * 1000;

// "HH:MM:SS.mmm" as the tool stamps polls, in ms since midnight.
int MillisecondOfDay(const std::string& Stamp) {
    int H = 0, M = 0, S = 0, Ms = 0;
    if (std::sscanf(Stamp.c_str(), "%d:%d:%d.%d", &H, &M, &S, &Ms) != 4)
        return -DayMs;
    return ((H * 60 + M) * 60 + S) * 1000 + Ms;
}

// A moment of the wall clock, in local ms since midnight.
int MillisecondOfDay(std::chrono::system_clock::time_point At) {
    const auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(At.time_since_epoch()).count();
    const time_t Seconds = static_cast<time_t>(Ms / 1000);
    tm Parts{};
    localtime_r(&Seconds, &Parts);
    return ((Parts.tm_hour * 60 + Parts.tm_min) * 60 + Parts.tm_sec) * 1000 + static_cast<int>(Ms % 1000);
}

// A poll after the port came back (--reopen) waits its full timeout, like
// any other: it is never cut short by what the lost port left behind.
TEST(CliClientReopen, FirstPollAfterReopenWaitsItsTimeout) {
    char Template[] = "/tmp/quorvel-habits-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    const std::string Links = Template;
    auto StartPair = [&] {
        auto Pair =
            std::make_unique<TCliProcess>(std::vector<std::string>{QUORVEL_CLI, "pair", "--links", Links});
        if (!Pair->WaitForText("READY\n"))
            throw std::runtime_error("quorvel pair did not start: " + Pair->Err());
        return Pair;
    };
    auto Pair = StartPair();
    // Nobody answers: every poll is a timeout of 2 s.
    TCliProcess Client({QUORVEL_CLI, "read-holding-registers", "0", "-a", "1", "-p", Links + "/b", "--parity",
                        "none", "-t", "2000", "--count", "0", "--interval", "0", "--reopen"});
    std::this_thread::sleep_for(milliseconds(500));
    Pair->Stop();
    ASSERT_TRUE(Client.WaitForText("waiting for it to come back", true)) << Client.Err();
    Pair = StartPair();
    ASSERT_TRUE(Client.WaitForText("is back", true)) << Client.Err();
    const auto Back = TClock::now();
    const std::size_t Before = Client.Err().size();
    bool Timeout = false;
    while (!Timeout && TClock::now() - Back < std::chrono::seconds(10)) {
        Timeout = Client.Err().find("no reply", Before) != std::string::npos;
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(Timeout) << Client.Err();
    EXPECT_GE(TClock::now() - Back, milliseconds(1000)) << Client.Err();
    // Its stamp tells when it went out (right after the port came back), not
    // when it timed out: a stamp 2 s late reads as a timeout within a moment.
    const std::string Out = Client.Out();
    const std::size_t Header = Out.rfind("-- poll ");
    ASSERT_NE(Header, std::string::npos) << Out;
    const std::size_t At = Out.find(" at ", Header);
    ASSERT_NE(At, std::string::npos) << Out;
    const int Stamp = MillisecondOfDay(Out.substr(At + 4, 12));
    const int Expected = MillisecondOfDay(std::chrono::system_clock::now() - (TClock::now() - Back));
    const int Late = ((Stamp - Expected) % DayMs + DayMs + DayMs / 2) % DayMs - DayMs / 2;
    EXPECT_LT(std::abs(Late), 1000) << Out << Client.Err();
    Client.Stop();
    Pair->Stop();
    rmdir(Links.c_str());
}

} // namespace
