// The library on TCP ports against real Modbus peers written by others, each
// started by its test on loopback: pymodbus's TCP server and client (Modbus
// TCP, and its RTU framer on a socket), libmodbus's TCP server and client,
// and mbpoll -m tcp. The servers serve unit 17 with the data map of the
// serial interop tests (coil i on when i % 3 == 0, discrete input i on when
// i % 5 is 1 or 2, holding register i = 1000 + i, input register i = 2000 + i,
// for addresses 0..99); the library's server here serves the same map.

#include <Quorvel.h>

#include "Support/PeerProcess.h"
#include "Support/TcpPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace Quorvel;
using namespace std::chrono_literals;
using QuorvelTest::TPeerProcess;

// Every peer is started with this unit on its command line, and the library's client and server
// use it as their address. MapSize is one past the last mapped address, so address 100 is the
// first one outside the map.
constexpr std::uint8_t PeerUnit = 17;
constexpr int MapSize = 100;

// For addresses 0..5 this gives on, off, off, on, off, off.
bool CoilAt(int I) {
    return I % 3 == 0;
}
// For addresses 0..5 this gives off, on, on, off, off, off.
bool DiscreteInputAt(int I) {
    return I % 5 == 1 || I % 5 == 2;
}

// Builds the expected values for Count addresses from Start by calling At on each and casting the
// result to T. For example, Pattern<bool>(5, 3, CoilAt) checks 5 % 3, 6 % 3 and 7 % 3 and gives
// {false, true, false}. A Count of 0 gives an empty vector.
template <typename T, typename F>
std::vector<T> Pattern(int Start, int Count, F&& At) {
    std::vector<T> V;
    for (int I = Start; I < Start + Count; ++I)
        V.push_back(static_cast<T>(At(I)));
    return V;
}

// One contiguous block of addresses to read: the first address and how many follow it.
struct TRun {
    std::uint16_t Start;
    std::uint16_t Count;
};
// The runs of the serial interop tests: bits ending inside a byte, on a byte
// boundary and at the end of the map; one register, a short run, 100.
const TRun BitRuns[] = {{0, 1}, {0, 20}, {8, 16}, {5, 11}, {91, 9}};
const TRun RegisterRuns[] = {{0, 1}, {37, 7}, {90, 10}, {0, 100}};

// Stops the peer before reading its stderr. It prints only when the running test already has a
// failure, so passing runs stay quiet.
void PrintPeerOnFailure(TPeerProcess& Peer) {
    Peer.Stop();
    if (::testing::Test::HasFailure())
        std::cerr << "--- peer stderr (" << Peer.CommandLine() << ") ---\n" << Peer.StderrText() << "---\n";
}

// --- The library's client against TCP servers ------------------------------------------

enum TServerPeer { spPymodbusTcp, spPymodbusRtuOverTcp, spLibmodbusTcp };

// Name labels the instantiated test. Mode is the transmission mode set on the library's
// connection: tmRTU goes with the pymodbus server that uses its RTU framer, and tmTCP goes with
// the others.
struct TServerSpec {
    const char* Name;
    TServerPeer Peer;
    TTransmissionMode Mode;
};

// gtest calls this to print a parameter, so messages show the spec's Name rather than raw bytes.
void PrintTo(const TServerSpec& Spec, std::ostream* Out) {
    *Out << Spec.Name;
}

class ClientTcpInterop : public ::testing::TestWithParam<TServerSpec> {
protected:
    // Each test gets its own free loopback port, and the matching server peer is started on it.
    // libmodbus takes the port as "tcp:<port>". For pymodbus, the word "tcp" or "rtu-over-tcp"
    // picks the framing. The connection is only configured here; Open() opens it.
    void SetUp() override {
        const std::uint16_t Port = QuorvelTest::FreeLoopbackPort();
        const std::string Unit = std::to_string(PeerUnit);
        switch (GetParam().Peer) {
        case spLibmodbusTcp:
            Peer = std::make_unique<TPeerProcess>(
                std::vector<std::string>{QUORVEL_LIBMODBUS_SERVER, "tcp:" + std::to_string(Port), Unit});
            break;
        default:
            Peer = std::make_unique<TPeerProcess>(std::vector<std::string>{
                QUORVEL_PYTHON, QUORVEL_PYMODBUS_TCP_SERVER,
                GetParam().Peer == spPymodbusTcp ? "tcp" : "rtu-over-tcp", std::to_string(Port), Unit});
        }
        Connection.SetPort(QuorvelTest::LoopbackPortName(Port));
        Connection.SetTransmissionMode(GetParam().Mode);
        Connection.SetReceiveTimeout(2000);
        // Each request is allowed one retry on top of the first try.
        Connection.SetMaxRetries(1);
    }
    // The connection is closed and queued messages are processed once before the peer is stopped.
    // The peer's stderr is dumped only if the test failed.
    void TearDown() override {
        Connection.Close();
        Quorvel::ProcessMessages();
        PrintPeerOnFailure(*Peer);
    }
    // Applies the in-flight limit, then opens the connection and binds the client to unit 17.
    // Every test calls this first, because SetUp leaves the connection closed.
    void Open(std::uint32_t InFlight = 1) {
        Connection.SetMaxRequestsInFlight(InFlight);
        Connection.Open();
        Client.SetConnection(&Connection);
        Client.SetServerAddress(PeerUnit);
    }

    std::unique_ptr<TPeerProcess> Peer;
    TModbusConnection Connection;
    TModbusClient Client;
};

TEST_P(ClientTcpInterop, ReadsTheDataMap) {
    Open();
    for (const TRun& R : BitRuns) {
        SCOPED_TRACE("bits " + std::to_string(R.Start) + " count " + std::to_string(R.Count));
        const auto Coils = Client.ReadCoilsSync(R.Start, R.Count, 5s);
        // ASSERT rather than EXPECT, so a failed read stops the test and ReplyText shows why.
        ASSERT_TRUE(Coils.Ok()) << ReplyText(Coils.Info);
        EXPECT_EQ(Coils.Bits, Pattern<bool>(R.Start, R.Count, CoilAt));
        // Discrete inputs and input registers are only compared. A failed read shows up as a
        // mismatch against the expected pattern.
        EXPECT_EQ(Client.ReadDiscreteInputsSync(R.Start, R.Count, 5s).Bits,
                  Pattern<bool>(R.Start, R.Count, DiscreteInputAt));
    }
    for (const TRun& R : RegisterRuns) {
        SCOPED_TRACE("registers " + std::to_string(R.Start) + " count " + std::to_string(R.Count));
        const auto Holding = Client.ReadHoldingRegistersSync(R.Start, R.Count, 5s);
        ASSERT_TRUE(Holding.Ok()) << ReplyText(Holding.Info);
        EXPECT_EQ(Holding.Registers,
                  Pattern<std::uint16_t>(R.Start, R.Count, [](int I) { return 1000 + I; }));
        EXPECT_EQ(Client.ReadInputRegistersSync(R.Start, R.Count, 5s).Registers,
                  Pattern<std::uint16_t>(R.Start, R.Count, [](int I) { return 2000 + I; }));
    }
    // The first address past the map. Each server here answers it with exception code 2, illegal
    // data address.
    const auto Outside = Client.ReadHoldingRegistersSync(MapSize, 1, 5s);
    EXPECT_EQ(Outside.Info.Reply, srExceptionReply);
    EXPECT_EQ(Outside.Info.ExceptionCode, 2);
}

TEST_P(ClientTcpInterop, WritesAndReadsBack) {
    Open();
    // Each write is checked only for success here; the reads below prove the values stuck.
    EXPECT_TRUE(Client.WriteSingleRegisterSync(3, 0xBEEF, 5s).Ok());
    EXPECT_TRUE(Client.WriteMultipleRegistersSync(20, {1, 2, 3}, 5s).Ok());
    EXPECT_TRUE(Client.WriteSingleCoilSync(1, true, 5s).Ok());
    EXPECT_TRUE(Client.WriteMultipleCoilsSync(30, {true, true, false, true}, 5s).Ok());
    EXPECT_EQ(Client.ReadHoldingRegistersSync(3, 1, 5s).Registers, (TRegValues{0xBEEF}));
    EXPECT_EQ(Client.ReadHoldingRegistersSync(20, 3, 5s).Registers, (TRegValues{1, 2, 3}));
    // Coil 0 is already on in the map (0 % 3 == 0), and coil 1 was just written on, so both read
    // true.
    EXPECT_EQ(Client.ReadCoilsSync(0, 2, 5s).Bits, (TBitValues{true, true}));
    // Coils 30 and 33 were already on by the pattern. The write leaves them on, turns 31 on and 32
    // off.
    EXPECT_EQ(Client.ReadCoilsSync(30, 4, 5s).Bits, (TBitValues{true, true, false, true}));
}

// Eight requests on the way at once (Modbus TCP only): each gets its own values.
TEST_P(ClientTcpInterop, PipelinedRequestsEachGetTheirOwnValues) {
    if (GetParam().Mode != tmTCP)
        GTEST_SKIP() << "requests are pipelined with Modbus TCP only";
    // Allows up to eight requests at once on the connection.
    Open(8);
    // StartOf maps each transaction ID returned by ReadHoldingRegisters to its start address. Got
    // maps the ID in the event's Info to the values the event delivered. Matching on ID shows each
    // reply reached its own request.
    std::map<std::uint32_t, int> StartOf;
    std::map<std::uint32_t, TRegValues> Got;
    Client.OnHoldingRegistersRead = [&](TComponent*, const TTransactionInfo& Info, std::uint16_t,
                                        std::uint16_t, const TRegValues& Values) {
        EXPECT_EQ(Info.Reply, srNormalReply);
        Got[Info.ID] = Values;
    };
    for (int I = 0; I < 60; ++I)
        StartOf[Client.ReadHoldingRegisters(static_cast<std::uint16_t>(I), 1 + I % 5, nullptr)] = I;
    // Pumps the library's messages until every ID has a reply or 20 seconds pass.
    const auto Deadline = std::chrono::steady_clock::now() + 20s;
    while (Got.size() < StartOf.size() && std::chrono::steady_clock::now() < Deadline) {
        Quorvel::WaitForMessages(20);
        Quorvel::ProcessMessages();
    }
    ASSERT_EQ(Got.size(), StartOf.size());
    // The count is derived again from Start exactly as when sending, so each ID's expected run
    // matches its request.
    for (const auto& [Id, Start] : StartOf)
        EXPECT_EQ(Got[Id], Pattern<std::uint16_t>(Start, 1 + Start % 5, [](int I) { return 1000 + I; }))
            << "request " << Start;
}

// The lambda turns each spec's Name into the test name suffix.
INSTANTIATE_TEST_SUITE_P(Tcp, ClientTcpInterop,
                         ::testing::Values(TServerSpec{"PymodbusTcp", spPymodbusTcp, tmTCP},
                                           TServerSpec{"PymodbusRtuOverTcp", spPymodbusRtuOverTcp, tmRTU},
                                           TServerSpec{"LibmodbusTcp", spLibmodbusTcp, tmTCP}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// --- TCP clients against the library's server ------------------------------------------

class TResults {
public:
    // mkstemp creates an empty file with a unique name. Its descriptor is closed at once, and only
    // the path is kept for a peer process to write into.
    TResults() {
        char Template[] = "/tmp/quorvel-tcp-results-XXXXXX";
        const int Fd = mkstemp(Template);
        if (Fd >= 0)
            (void)::close(Fd);
        FPath = Template;
    }
    // The file is removed when the object goes out of scope, so Text() must be called before then.
    ~TResults() { (void)::unlink(FPath.c_str()); }
    const std::string& Path() const { return FPath; }
    // Reads the whole file into a string. A missing or unreadable file gives an empty string.
    std::string Text() const {
        std::ifstream In(FPath);
        std::ostringstream Out;
        Out << In.rdbuf();
        return Out.str();
    }

private:
    std::string FPath;
};

enum TClientPeer { cpPymodbusTcp, cpPymodbusRtuOverTcp, cpLibmodbusTcp };

struct TClientSpec {
    const char* Name;
    TClientPeer Peer;
    TTransmissionMode Mode;
};

void PrintTo(const TClientSpec& Spec, std::ostream* Out) {
    *Out << Spec.Name;
}

// The library's server at unit 17 with the data map; writes stick.
class TcpServerFixture {
protected:
    // Holding and Coils are stored because clients may write them. Input registers and discrete
    // inputs are computed on each read because they are read-only. Values are appended, so this
    // expects empty vectors and one call per fixture.
    void OpenServer(TTransmissionMode Mode) {
        for (int I = 0; I < MapSize; ++I) {
            Holding.push_back(static_cast<std::uint16_t>(1000 + I));
            Coils.push_back(CoilAt(I));
        }
        Server.SetAddress(PeerUnit);
        // Every function code is accepted.
        Server.OnAcceptCommand = [](TComponent*, std::uint8_t, bool& Accept) { Accept = true; };
        // The per-address read check for all four tables. Rejecting addresses from 100 up produces
        // the exception 2 that the script and the client test expect.
        auto InMap = [](TComponent*, std::uint16_t At, bool& Allow) { Allow = At < MapSize; };
        Server.OnCanReadHoldingRegister = InMap;
        Server.OnCanReadInputRegister = InMap;
        Server.OnCanReadCoil = InMap;
        Server.OnCanReadDiscreteInput = InMap;
        Server.OnGetHoldingRegisterValue = [this](TComponent*, std::uint16_t At, std::uint16_t& V) {
            V = Holding[At];
        };
        Server.OnGetInputRegisterValue = [](TComponent*, std::uint16_t At, std::uint16_t& V) {
            V = static_cast<std::uint16_t>(2000 + At);
        };
        Server.OnGetCoilValue = [this](TComponent*, std::uint16_t At, bool& V) { V = Coils[At]; };
        Server.OnGetDiscreteInputValue = [](TComponent*, std::uint16_t At, bool& V) {
            V = DiscreteInputAt(At);
        };
        // A write outside the map is refused as an illegal address. Any address inside it is
        // allowed.
        Server.OnCanWriteHoldingRegister = [](TComponent*, std::uint16_t At, std::uint16_t,
                                              TItemWriteStatus& W) {
            W = At < MapSize ? iwsAllowWrite : iwsIllegalAddress;
        };
        Server.OnCanWriteCoil = [](TComponent*, std::uint16_t At, bool, TItemWriteStatus& W) {
            W = At < MapSize ? iwsAllowWrite : iwsIllegalAddress;
        };
        // Writes go into the same vectors the getters read, so later reads and the test's own
        // checks see them.
        Server.OnSetHoldingRegisterValue = [this](TComponent*, std::uint16_t At, std::uint16_t V) {
            Holding[At] = V;
        };
        Server.OnSetCoilValue = [this](TComponent*, std::uint16_t At, bool V) { Coils[At] = V; };
        // Port is kept so tests can pass it on each client's command line. The connection then
        // listens as a server in the chosen mode.
        Port = QuorvelTest::FreeLoopbackPort();
        Connection.SetPort(QuorvelTest::LoopbackPortName(Port));
        Connection.SetConnectionMode(cmServer);
        Connection.SetTransmissionMode(Mode);
        Server.SetConnection(&Connection);
        Connection.Open();
    }

    // Runs Argv to its end, the library's server answering meanwhile; how it ended.
    std::string RunClient(std::vector<std::string> Argv) {
        TPeerProcess Peer(std::move(Argv));
        // A client that runs past 60 seconds is stopped anyway, and its end text will not be "exit
        // status 0".
        const auto Deadline = std::chrono::steady_clock::now() + 60s;
        while (Peer.Running() && std::chrono::steady_clock::now() < Deadline) {
            Quorvel::WaitForMessages(5);
            Quorvel::ProcessMessages();
        }
        const std::string End = Peer.Stop();
        if (End != "exit status 0")
            std::cerr << "--- client stderr (" << Peer.CommandLine() << ") ---\n"
                      << Peer.StderrText() << "---\n";
        return End;
    }

    TModbusConnection Connection;
    TModbusServer Server;
    std::vector<std::uint16_t> Holding;
    std::vector<bool> Coils;
    std::uint16_t Port = 0;
};

// The fixture holds the server and its data. The parameter only chooses the client peer and the
// server's transmission mode.
class ServerTcpInterop : public TcpServerFixture, public ::testing::TestWithParam<TClientSpec> {
protected:
    void SetUp() override { OpenServer(GetParam().Mode); }
    void TearDown() override { Connection.Close(); }
};

// The same script of requests from each client; its result lines are the
// ones pymodbus_client.py and libmodbus_client.c write alike.
TEST_P(ServerTcpInterop, AnswersEveryBasicFunction) {
    // Each pair is one request argument for the client and the result line expected for it, in
    // order. read_coils 17 5 11 covers addresses 5..15, where 6, 9, 12 and 15 are multiples of 3
    // and read 1. The read at 9 after writing 7,8,9 from address 10 gives 1009, 7, 8.
    const std::vector<std::pair<std::string, std::string>> Script = {
        {"read_coils 17 5 11", "{\"bits\":[0,1,0,0,1,0,0,1,0,0,1]}"},
        {"read_discrete_inputs 17 91 9", "{\"bits\":[1,1,0,0,0,1,1,0,0]}"},
        {"read_holding_registers 17 37 3", "{\"registers\":[1037,1038,1039]}"},
        {"read_input_registers 17 98 2", "{\"registers\":[2098,2099]}"},
        {"write_register 17 4 48879", "{\"address\":4,\"value\":48879}"},
        {"write_registers 17 10 7,8,9", "{\"address\":10,\"count\":3}"},
        {"write_coil 17 2 1", "{\"address\":2,\"value\":1}"},
        {"write_coils 17 40 1101", "{\"address\":40,\"count\":4}"},
        {"read_holding_registers 17 9 3", "{\"registers\":[1009,7,8]}"},
        {"read_coils 17 40 4", "{\"bits\":[1,1,0,1]}"},
        {"read_holding_registers 17 100 1", "{\"exception\":2}"},
    };
    TResults Results;
    std::vector<std::string> Argv;
    switch (GetParam().Peer) {
    case cpLibmodbusTcp:
        // The results file path is given to the client, which writes one line per request into it.
        Argv = {QUORVEL_LIBMODBUS_CLIENT, "tcp:" + std::to_string(Port), Results.Path()};
        break;
    default:
        Argv = {QUORVEL_PYTHON, QUORVEL_PYMODBUS_CLIENT,
                GetParam().Peer == cpPymodbusTcp ? "tcp" : "rtu-over-tcp", std::to_string(Port),
                Results.Path()};
    }
    std::string Expected;
    // Requests are appended after the fixed arguments in script order. Expected joins the lines,
    // each ending in a newline.
    for (const auto& [Request, Line] : Script) {
        Argv.push_back(Request);
        Expected += Line + "\n";
    }
    EXPECT_EQ(RunClient(Argv), "exit status 0");
    EXPECT_EQ(Results.Text(), Expected);
    // Checked on the server's own state, so the writes went through the set callbacks and were not
    // just echoed.
    EXPECT_EQ(Holding[4], 48879);
    EXPECT_TRUE(Coils[2]);
}

INSTANTIATE_TEST_SUITE_P(Tcp, ServerTcpInterop,
                         ::testing::Values(TClientSpec{"PymodbusTcp", cpPymodbusTcp, tmTCP},
                                           TClientSpec{"PymodbusRtuOverTcp", cpPymodbusRtuOverTcp, tmRTU},
                                           TClientSpec{"LibmodbusTcp", cpLibmodbusTcp, tmTCP}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

class MbpollTcpInterop : public TcpServerFixture, public ::testing::Test {
protected:
    void SetUp() override { OpenServer(tmTCP); }
    void TearDown() override { Connection.Close(); }

    // Runs mbpoll -m tcp once (0-based addresses) with Options; what it printed.
    std::string Mbpoll(const std::vector<std::string>& Options, const std::vector<std::string>& Values = {}) {
        TResults Output;
        // In the shell script, $1 is the output path ("sh" fills $0). After the shift, "$@" is the
        // mbpoll command line, and exec runs it with stdout and stderr both sent to that file.
        const char* Wrapper = "out=$1; shift; echo READY; exec \"$@\" >\"$out\" 2>&1";
        std::vector<std::string> Argv = {"/bin/sh",      "-c", Wrapper, "sh", Output.Path(),
                                         QUORVEL_MBPOLL, "-m", "tcp",   "-p", std::to_string(Port),
                                         "-1",           "-0"};
        Argv.insert(Argv.end(), Options.begin(), Options.end());
        // mbpoll takes the host after its options, and any values to write follow the host.
        Argv.push_back("127.0.0.1");
        Argv.insert(Argv.end(), Values.begin(), Values.end());
        EXPECT_EQ(RunClient(Argv), "exit status 0");
        return Output.Text();
    }

    // The "[address]: \tvalue" lines mbpoll printed.
    static std::vector<std::string> ValuesRead(const std::string& Output) {
        std::istringstream In(Output);
        std::vector<std::string> V;
        for (std::string Line; std::getline(In, Line);)
            if (!Line.empty() && Line[0] == '[')
                V.push_back(Line.substr(0, Line.find(" (")));
        return V;
    }
    // Builds lines of the same form. For example, Expected(10, {1010}) gives "[10]: \t1010".
    static std::vector<std::string> Expected(int Start, const std::vector<int>& Values) {
        std::vector<std::string> V;
        for (std::size_t I = 0; I < Values.size(); ++I)
            V.push_back("[" + std::to_string(Start + static_cast<int>(I)) + "]: \t" +
                        std::to_string(Values[I]));
        return V;
    }
};

TEST_F(MbpollTcpInterop, ReadsAndWrites) {
    // Type 4 reads holding registers and type 3 input registers, as the expected values show.
    // Addresses 97..99 end at the map's edge.
    EXPECT_EQ(ValuesRead(Mbpoll({"-a", "17", "-t", "4", "-r", "10", "-c", "3"})),
              Expected(10, {1010, 1011, 1012}));
    EXPECT_EQ(ValuesRead(Mbpoll({"-a", "17", "-t", "3", "-r", "97", "-c", "3"})),
              Expected(97, {2097, 2098, 2099}));
    // Type 0 reads coils 3..6, on for 3 and 6. Type 1 reads discrete inputs 0..2, on for 1 and 2.
    EXPECT_EQ(ValuesRead(Mbpoll({"-a", "17", "-t", "0", "-r", "3", "-c", "4"})), Expected(3, {1, 0, 0, 1}));
    EXPECT_EQ(ValuesRead(Mbpoll({"-a", "17", "-t", "1", "-r", "0", "-c", "3"})), Expected(0, {0, 1, 1}));
    // Unit 255: the server by its address on the network.
    EXPECT_EQ(ValuesRead(Mbpoll({"-a", "255", "-t", "4", "-r", "0", "-c", "2"})), Expected(0, {1000, 1001}));
    (void)Mbpoll({"-a", "17", "-t", "4", "-r", "50"}, {"4242", "4343"});
    // The write's output is discarded; it is checked on the server's data directly.
    EXPECT_EQ(Holding[50], 4242);
    EXPECT_EQ(Holding[51], 4343);
}

} // namespace
