// The tool on TCP ports, on loopback: 'quorvel serve -p tcp://...' read by the
// tool and by mbpoll, the tool reading pymodbus's TCP server (Modbus TCP and
// RTU carried over TCP), the refusals that name what is wrong, --reopen across
// a server restart, the --frames text of a Modbus TCP read, and a poll with
// several requests on the way.

#include "Cli/CliProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using QuorvelTest::TCliProcess;
using QuorvelTest::TCliResult;
using namespace std::chrono_literals;

// A loopback port that nothing listens on right now: bound to port 0, read, closed.
std::uint16_t FreePort() {
    const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (Fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Size = sizeof Address;
    const bool Bound = ::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0 &&
                       ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Size) == 0;
    // Test set-up: the port is only read, a failing close changes nothing.
    (void)::close(Fd);
    if (!Bound)
        throw std::runtime_error("bind failed");
    return ntohs(Address.sin_port);
}

std::string TcpName(std::uint16_t Port) {
    return "tcp://127.0.0.1:" + std::to_string(Port);
}

TCliResult RunTool(std::vector<std::string> Args) {
    Args.insert(Args.begin(), QUORVEL_CLI);
    return TCliProcess::Run(std::move(Args));
}

// 'quorvel serve --sample' on Port, once it has said that it serves.
std::unique_ptr<TCliProcess> StartServe(std::uint16_t Port, std::vector<std::string> More = {}) {
    std::vector<std::string> Argv{QUORVEL_CLI, "serve", "--sample", "-p", TcpName(Port)};
    Argv.insert(Argv.end(), More.begin(), More.end());
    auto Serve = std::make_unique<TCliProcess>(Argv);
    if (!Serve->WaitForText("serving unit 1", true))
        throw std::runtime_error("quorvel serve did not start: " + Serve->Err());
    return Serve;
}

// pymodbus's TCP server ("tcp" or "rtu-over-tcp") on Port for unit 7: holding
// register i holds 1000 + i, input register i 2000 + i.
std::unique_ptr<TCliProcess> StartPymodbus(const std::string& Mode, std::uint16_t Port) {
    auto Peer = std::make_unique<TCliProcess>(std::vector<std::string>{
        QUORVEL_PYTHON, QUORVEL_PYMODBUS_TCP_SERVER, Mode, std::to_string(Port), "7"});
    if (!Peer->WaitForText("READY\n", false, 20s))
        throw std::runtime_error("the pymodbus TCP server did not start: " + Peer->Err());
    return Peer;
}

std::size_t CountOf(const std::string& Text, const std::string& Part) {
    std::size_t N = 0;
    for (std::size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1))
        ++N;
    return N;
}

// A raw connection to Port on loopback; -1 when it cannot be made.
int Connect(std::uint16_t Port) {
    const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(Port);
    if (Fd >= 0 && ::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0)
        return Fd;
    if (Fd >= 0)
        (void)::close(Fd); // test set-up: the failure is what is reported
    return -1;
}

// True when the server closes Fd within Timeout (a read sees the end).
bool ClosedByServer(int Fd, std::chrono::milliseconds Timeout) {
    timeval Wait{static_cast<time_t>(Timeout.count() / 1000),
                 static_cast<suseconds_t>(Timeout.count() % 1000 * 1000)};
    // A failing setsockopt shows as a read that blocks past the test's timeout.
    (void)::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Wait, sizeof Wait);
    char Byte = 0;
    const ssize_t Got = ::recv(Fd, &Byte, 1, 0);
    return Got == 0 || (Got < 0 && errno == ECONNRESET);
}

TEST(CliTcp, ServeAnswersTheToolAndMbpoll) {
    const std::uint16_t Port = FreePort();
    auto Serve = StartServe(Port);
    EXPECT_NE(Serve->Err().find("on " + TcpName(Port) + ", Modbus TCP from the sample map"),
              std::string::npos)
        << Serve->Err();

    const TCliResult Tool = RunTool({"read-holding-registers", "0", "3", "-p", TcpName(Port)});
    EXPECT_EQ(Tool.Exit, 0) << Tool;
    EXPECT_EQ(Tool.Out, "0: 1000\n1: 1001\n2: 1002\n") << Tool;
    EXPECT_EQ(Tool.Err, "") << Tool;

    // mbpoll's own Modbus TCP client: references from 0, one poll.
    const TCliResult Mbpoll = TCliProcess::Run({QUORVEL_MBPOLL, "-m", "tcp", "-a", "1", "-0", "-r", "0", "-c",
                                                "3", "-1", "127.0.0.1", "-p", std::to_string(Port)});
    EXPECT_EQ(Mbpoll.Exit, 0) << Mbpoll;
    for (const char* Value : {"[0]: \t1000", "[1]: \t1001", "[2]: \t1002"})
        EXPECT_NE(Mbpoll.Out.find(Value), std::string::npos) << Value << "\n" << Mbpoll;

    // The log shows both clients' requests with their transaction identifiers.
    ASSERT_TRUE(Serve->WaitForText("reply tid", false, 5s)) << Serve->Out();
    const std::string Log = Serve->Stop().Out;
    EXPECT_NE(Log.find(" < 00 00 00 00 00 06 01 03 00 00 00 03  request tid 0 unit 1: read holding registers "
                       "start 0 count 3\n"),
              std::string::npos)
        << Log;
    EXPECT_EQ(CountOf(Log, "reply tid "), 2u) << Log;
}

TEST(CliTcp, ReadsPymodbusTcpServer) {
    const struct {
        const char* PeerMode;
        std::vector<std::string> Options;
    } Cases[] = {
        {"tcp", {}},                         // Modbus TCP, the default on a tcp:// port
        {"rtu-over-tcp", {"--mode", "rtu"}}, // a serial device server's raw mode
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.PeerMode);
        const std::uint16_t Port = FreePort();
        auto Peer = StartPymodbus(C.PeerMode, Port);
        std::vector<std::string> Args{"read-input-registers", "3", "2", "-a", "7", "-p", TcpName(Port)};
        Args.insert(Args.end(), C.Options.begin(), C.Options.end());
        const TCliResult R = RunTool(Args);
        EXPECT_EQ(R.Exit, 0) << R;
        EXPECT_EQ(R.Out, "3: 2003\n4: 2004\n") << R;
        EXPECT_EQ(R.Err, "") << R;
    }
}

// The --frames text of a Modbus TCP read against pymodbus: the MBAP header
// in the line bytes, the transaction identifier in each summary.
TEST(CliTcp, FramesShowTheMbapHeaderAndTransactionId) {
    const std::uint16_t Port = FreePort();
    auto Peer = StartPymodbus("tcp", Port);
    const TCliResult R =
        RunTool({"read-holding-registers", "5", "2", "-a", "7", "-p", TcpName(Port), "--frames"});
    EXPECT_EQ(R.Exit, 0) << R;
    EXPECT_EQ(R.Out, "> 00 00 00 00 00 06 07 03 00 05 00 02  request tid 0 unit 7: read holding registers "
                     "start 5 count 2\n"
                     "< 00 00 00 00 00 07 07 03 04 03 ED 03 EE  reply tid 0 unit 7: read holding registers "
                     "2 registers: 1005 1006\n"
                     "5: 1005\n"
                     "6: 1006\n")
        << R;
    // JSON carries the identifier as a number of its own.
    const TCliResult J =
        RunTool({"read-holding-registers", "5", "1", "-a", "7", "-p", TcpName(Port), "--frames", "--json"});
    EXPECT_EQ(J.Exit, 0) << J;
    EXPECT_NE(J.Out.find("{\"dir\":\"sent\",\"bytes\":\"00 00 00 00 00 06 07 03 00 05 00 01\",\"tid\":0,"
                         "\"summary\":\"request tid 0 unit 7: read holding registers start 5 count 1\"}"),
              std::string::npos)
        << J;
}

// Each refusal is one line on stderr with status 2, and nothing is sent.
TEST(CliTcp, RefusalsNameWhatIsWrong) {
    const std::string Refused = TcpName(FreePort());
    const struct {
        std::vector<std::string> Args;
        std::string Err;
    } Cases[] = {
        {{"read-coils", "0", "-p", Refused},
         "quorvel: cannot open port '" + Refused +
             "': cannot connect (Connection refused); is a server listening there?\n"},
        {{"read-coils", "0", "-p", "tcp://127.0.0.1"},
         "quorvel: 'tcp://127.0.0.1' has no port: write tcp://HOST:PORT\n"},
        {{"read-coils", "0", "-p", "tcp://127.0.0.1:0"},
         "quorvel: bad port number '0' in 'tcp://127.0.0.1:0' (1 to 65535)\n"},
        {{"serve", "--sample", "-p", "tcp://::1:1502"},
         "quorvel: 'tcp://::1:1502' has more than one ':': write an IPv6 address in brackets, "
         "tcp://[ADDRESS]:PORT\n"},
        {{"read-coils", "0", "-p", "/dev/null", "--mode", "tcp"},
         "quorvel: --mode tcp needs a tcp://HOST:PORT port; '/dev/null' is a serial port (use --mode rtu or "
         "ascii there)\n"},
        {{"serve", "--sample", "-p", "/dev/null", "--tcp"},
         "quorvel: --mode tcp needs a tcp://HOST:PORT port; '/dev/null' is a serial port (use --mode rtu or "
         "ascii there)\n"},
        {{"monitor", "-p", Refused},
         "quorvel: monitor listens to a serial line; '" + Refused + "' is a TCP port\n"},
        {{"pair", "-p", Refused},
         "quorvel: pair makes two pseudo-terminals joined as by a serial cable and takes no port; '" +
             Refused + "' is a TCP port\n"},
        // Serial-line settings are noted once each, and the command goes on.
        {{"read-coils", "0", "-p", Refused, "-b", "9600", "--parity", "none", "--baud", "4800", "--no-rts"},
         "quorvel: note: --baud means nothing on a TCP port; ignored\n"
         "quorvel: note: --parity means nothing on a TCP port; ignored\n"
         "quorvel: note: --no-rts means nothing on a TCP port; ignored\n"
         "quorvel: cannot open port '" +
             Refused + "': cannot connect (Connection refused); is a server listening there?\n"},
    };
    for (const auto& C : Cases) {
        std::string Line;
        for (const std::string& A : C.Args)
            Line += " " + A;
        SCOPED_TRACE(Line);
        const TCliResult R = RunTool(C.Args);
        EXPECT_EQ(R.Exit, 2) << R;
        EXPECT_EQ(R.Err, C.Err) << R;
        EXPECT_EQ(R.Out, "") << R;
    }
    // The port may come from the environment too.
    setenv("QUORVEL_PORT", Refused.c_str(), 1);
    const TCliResult FromEnv = RunTool({"read-coils", "0"});
    unsetenv("QUORVEL_PORT");
    EXPECT_EQ(FromEnv.Exit, 2) << FromEnv;
    EXPECT_NE(FromEnv.Err.find("cannot open port '" + Refused + "': cannot connect"), std::string::npos)
        << FromEnv;
    // --in-flight needs transaction identifiers: Modbus TCP.
    const TCliResult Rtu = RunTool({"read-coils", "0", "-p", Refused, "--mode", "rtu", "--in-flight", "2"});
    EXPECT_EQ(Rtu.Exit, 2) << Rtu;
    EXPECT_EQ(Rtu.Err.rfind("quorvel: --in-flight needs Modbus TCP", 0), 0u) << Rtu;
}

// serve's --max-clients and --idle-timeout reach the server: one client more
// than the limit is closed at once, a silent client after the idle time,
// while the one within the limit is kept until then.
TEST(CliTcp, ServeLimitsItsClients) {
    const std::uint16_t Port = FreePort();
    auto Serve = StartServe(Port, {"--max-clients", "1", "--idle-timeout", "4000"});
    const int First = Connect(Port);
    ASSERT_GE(First, 0);
    // The first is taken before the second comes: the tool reads through it.
    const TCliResult Read = RunTool({"read-holding-registers", "0", "-p", TcpName(Port)});
    EXPECT_EQ(Read.Exit, 1) << "one client is all --max-clients 1 lets in\n" << Read;
    const int Second = Connect(Port);
    ASSERT_GE(Second, 0);
    EXPECT_TRUE(ClosedByServer(Second, 5000ms));
    // The first is silent: dropped after the idle time, not before.
    EXPECT_FALSE(ClosedByServer(First, 500ms));
    EXPECT_TRUE(ClosedByServer(First, 15000ms));
    (void)::close(First);
    (void)::close(Second);
    // With the slot free again, a client is served.
    const TCliResult After = RunTool({"read-holding-registers", "0", "-p", TcpName(Port)});
    EXPECT_EQ(After.Exit, 0) << After;
    EXPECT_EQ(After.Out, "0: 1000\n") << After;
}

// The server goes away under a polling client: without --reopen the client
// ends with status 1 and the reason; with it, it waits, reconnects once the
// server is back at the same port and polls on.
TEST(CliTcp, ReopenReconnectsAfterTheServerRestarts) {
    const std::uint16_t Port = FreePort();
    auto Serve = StartServe(Port, {"-q"});
    const std::vector<std::string> Poll{
        QUORVEL_CLI, "read-holding-registers", "0", "-p", TcpName(Port), "--count", "0", "--interval", "200"};
    TCliProcess Plain(Poll);
    std::vector<std::string> WithReopen = Poll;
    WithReopen.push_back("--reopen");
    TCliProcess Reopening(WithReopen);
    ASSERT_TRUE(Plain.WaitForText("0: 1000")) << Plain.Out() << Plain.Err();
    ASSERT_TRUE(Reopening.WaitForText("0: 1000")) << Reopening.Out() << Reopening.Err();

    Serve->Stop();
    const TCliResult Ended = Plain.Wait(10s);
    EXPECT_FALSE(Ended.TimedOut) << Ended;
    EXPECT_EQ(Ended.Exit, 1) << Ended;
    EXPECT_NE(Ended.Err.find("quorvel: port '" + TcpName(Port) + "' lost: "), std::string::npos) << Ended;
    ASSERT_TRUE(Reopening.WaitForText("(--reopen)", true)) << Reopening.Err();
    const std::size_t PollsBefore = CountOf(Reopening.Out(), "0: 1000");

    Serve = StartServe(Port, {"-q"});
    ASSERT_TRUE(Reopening.WaitForText("is back", true)) << Reopening.Err();
    // Polling goes on over the new connection.
    const auto Deadline = std::chrono::steady_clock::now() + 10s;
    while (CountOf(Reopening.Out(), "0: 1000") < PollsBefore + 2 &&
           std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(50ms);
    const TCliResult R = Reopening.Stop();
    EXPECT_GE(CountOf(R.Out, "0: 1000"), PollsBefore + 2) << R;
    // Lost, then back, once each; no timeouts.
    const std::size_t Lost = R.Err.find("' lost: ");
    const std::size_t Back = R.Err.find("quorvel: port '" + TcpName(Port) + "' is back\n");
    ASSERT_NE(Lost, std::string::npos) << R;
    ASSERT_NE(Back, std::string::npos) << R;
    EXPECT_LT(Lost, Back) << R;
    EXPECT_EQ(CountOf(R.Err, "' lost: "), 1u) << R;
    EXPECT_EQ(R.Err.find("no reply"), std::string::npos) << R;
}

// --in-flight 4 keeps four requests on the way: twenty polls, each shown in
// order with its right reply, and each sent with a transaction identifier of
// its own.
TEST(CliTcp, InFlightPollGetsEveryReplyRight) {
    const std::uint16_t Port = FreePort();
    auto Serve = StartServe(Port, {"--json"});
    const TCliResult R = RunTool({"read-holding-registers", "0", "2", "-p", TcpName(Port), "--count", "20",
                                  "--interval", "0", "--in-flight", "4", "--json"});
    EXPECT_EQ(R.Exit, 0) << R;
    std::istringstream Lines(R.Out);
    int Poll = 0;
    for (std::string Line; std::getline(Lines, Line);) {
        ++Poll;
        SCOPED_TRACE(Line);
        EXPECT_NE(Line.find("\"status\":\"normal\""), std::string::npos);
        EXPECT_NE(Line.find("\"poll\":" + std::to_string(Poll) + ","), std::string::npos);
        EXPECT_NE(Line.find("\"registers\":[1000,1001]"), std::string::npos);
    }
    EXPECT_EQ(Poll, 20) << R;
    ASSERT_TRUE(Serve->WaitForText("\"tid\":19,")) << Serve->Out();
    const std::string Log = Serve->Stop().Out;
    std::set<std::string> Tids;
    const std::regex Tid("\"tid\":([0-9]+),");
    for (std::sregex_iterator It(Log.begin(), Log.end(), Tid), End; It != End; ++It)
        Tids.insert((*It)[1].str());
    EXPECT_EQ(Tids.size(), 20u) << Log;
    EXPECT_EQ(CountOf(Log, "\"status\":\"normal\""), 20u) << Log;
}

} // namespace
