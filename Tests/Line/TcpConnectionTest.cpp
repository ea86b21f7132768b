// Connections on TCP ports, over loopback: the library's client against the
// library's server (Modbus TCP, and RTU and ASCII carried over a socket), the
// client against a raw server the test drives byte by byte (late replies,
// pipelined replies in any order, a dropped connection), open errors, and the
// server against raw clients: many at once, units, hostile streams, limits,
// idle and never-reading clients, a thousand short connections, random bytes.

#include <Quorvel.h>

#include "Support/ClientFixture.h"
#include "Support/PtyPair.h"
#include "Support/TcpPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>
#include <vector>

using namespace Quorvel;
using namespace std::chrono_literals;
using QuorvelTest::LoopbackPortName;
using QuorvelTest::MbapFrame;
using QuorvelTest::PumpFor;
using QuorvelTest::PumpUntil;
using QuorvelTest::ReadRegistersPdu;
using QuorvelTest::RegistersReplyPdu;
using QuorvelTest::RtuFrame;
using QuorvelTest::TRawListener;
using QuorvelTest::TRawTcp;

namespace {

using TBytes = std::vector<std::uint8_t>;

constexpr std::uint8_t Unit = 17;
constexpr int MapSize = 200;

std::uint16_t HoldingAt(int I) {
    return static_cast<std::uint16_t>(1000 + I);
}
std::uint16_t InputAt(int I) {
    return static_cast<std::uint16_t>(2000 + I);
}
bool CoilAt(int I) {
    return I % 3 == 0;
}
bool DiscreteInputAt(int I) {
    return I % 5 == 1 || I % 5 == 2;
}

TRegValues HoldingRun(int Start, int Count, int Base = 1000) {
    TRegValues V;
    for (int I = Start; I < Start + Count; ++I)
        V.push_back(static_cast<std::uint16_t>(Base + I));
    return V;
}

// The reply the station gives to a read of Count holding registers from Start.
TBytes HoldingReply(std::uint16_t Tid, std::uint8_t AUnit, int Start, int Count, int Base = 1000) {
    return MbapFrame(Tid, AUnit, RegistersReplyPdu(HoldingRun(Start, Count, Base)));
}

TBytes HoldingRequest(std::uint16_t Tid, std::uint8_t AUnit, int Start, int Count) {
    return MbapFrame(Tid, AUnit,
                     ReadRegistersPdu(static_cast<std::uint16_t>(Start), static_cast<std::uint16_t>(Count)));
}

// The descriptors this process holds.
int OpenDescriptors() {
    int N = 0;
    for ([[maybe_unused]] const auto& E : std::filesystem::directory_iterator("/proc/self/fd"))
        ++N;
    return N;
}

// A library server on a loopback port: unit 17, with holding register i =
// 1000 + i, input register i = 2000 + i, coil i on when i % 3 == 0, discrete
// input i on when i % 5 is 1 or 2, for i below 200; writes stick.
class TStation {
public:
    explicit TStation(TTransmissionMode Mode = tmTCP) {
        Connection.SetConnectionMode(cmServer);
        Connection.SetTransmissionMode(Mode);
        Connection.SetFrameEnd(feExpectedLength);
        Serve(Server, Unit, Holding);
        Server.SetConnection(&Connection);
        for (int I = 0; I < MapSize; ++I) {
            Holding.push_back(HoldingAt(I));
            Coils.push_back(CoilAt(I));
        }
    }

    // Opens on a free port (or Port).
    void Open(std::uint16_t APort = 0) {
        Port = APort != 0 ? APort : QuorvelTest::FreeLoopbackPort();
        Connection.SetPort(LoopbackPortName(Port));
        Connection.Open();
    }

    // Lets S answer as AUnit from Values (holding registers); the rest of the map as above.
    void Serve(TModbusServer& S, std::uint8_t AUnit, std::vector<std::uint16_t>& Values) {
        S.SetAddress(AUnit);
        S.OnAcceptCommand = [](TComponent*, std::uint8_t, bool& Accept) { Accept = true; };
        auto InMap = [](TComponent*, std::uint16_t At, bool& Allow) { Allow = At < MapSize; };
        S.OnCanReadHoldingRegister = InMap;
        S.OnCanReadInputRegister = InMap;
        S.OnCanReadCoil = InMap;
        S.OnCanReadDiscreteInput = InMap;
        S.OnGetHoldingRegisterValue = [&Values](TComponent*, std::uint16_t At, std::uint16_t& V) {
            V = Values[At];
        };
        S.OnGetInputRegisterValue = [](TComponent*, std::uint16_t At, std::uint16_t& V) { V = InputAt(At); };
        S.OnGetCoilValue = [this](TComponent*, std::uint16_t At, bool& V) { V = Coils[At]; };
        S.OnGetDiscreteInputValue = [](TComponent*, std::uint16_t At, bool& V) { V = DiscreteInputAt(At); };
        S.OnCanWriteHoldingRegister = [](TComponent*, std::uint16_t At, std::uint16_t, TItemWriteStatus& W) {
            W = At < MapSize ? iwsAllowWrite : iwsIllegalAddress;
        };
        S.OnCanWriteCoil = [](TComponent*, std::uint16_t At, bool, TItemWriteStatus& W) {
            W = At < MapSize ? iwsAllowWrite : iwsIllegalAddress;
        };
        S.OnSetHoldingRegisterValue = [&Values](TComponent*, std::uint16_t At, std::uint16_t V) {
            Values[At] = V;
        };
        S.OnSetCoilValue = [this](TComponent*, std::uint16_t At, bool V) { Coils[At] = V; };
    }

    // A raw client, connected.
    std::unique_ptr<TRawTcp> Connect() const { return TRawTcp::Connect(Port); }

    TModbusConnection Connection;
    TModbusServer Server;
    std::vector<std::uint16_t> Holding;
    std::vector<bool> Coils;
    std::uint16_t Port = 0;
};

// Asks Client for holding registers Start..Start+Count-1 with Tid and checks
// the reply byte for byte.
void ExpectExactReply(TRawTcp& Client, std::uint16_t Tid, int Start, int Count, std::uint8_t AUnit = Unit) {
    ASSERT_TRUE(Client.Write(HoldingRequest(Tid, AUnit, Start, Count)));
    EXPECT_EQ(Client.ReadMbap(), HoldingReply(Tid, AUnit, Start, Count)) << "tid " << Tid;
}

// --- The library's client against the library's server ------------------------------

struct TPairSpec {
    const char* Name;
    TTransmissionMode Mode;
    std::uint32_t InFlight;
};

void PrintTo(const TPairSpec& Spec, std::ostream* Out) {
    *Out << Spec.Name;
}

class ClientAndServer : public ::testing::TestWithParam<TPairSpec> {
protected:
    void SetUp() override {
        Station = std::make_unique<TStation>(GetParam().Mode);
        Station->Open();
        Connection.SetPort(LoopbackPortName(Station->Port));
        Connection.SetTransmissionMode(GetParam().Mode);
        Connection.SetMaxRequestsInFlight(GetParam().InFlight);
        Connection.SetReceiveTimeout(2000);
        Connection.Open();
        Client.SetConnection(&Connection);
        Client.SetServerAddress(Unit);
    }
    void TearDown() override {
        Connection.Close();
        Station->Connection.Close();
        PumpFor(20ms);
    }

    std::unique_ptr<TStation> Station;
    TModbusConnection Connection;
    TModbusClient Client;
};

TEST_P(ClientAndServer, ReadsAndWritesEachBasicFunction) {
    auto Holding = Client.ReadHoldingRegistersSync(10, 3, 5s);
    ASSERT_TRUE(Holding.Ok()) << ReplyText(Holding.Info);
    EXPECT_EQ(Holding.Registers, HoldingRun(10, 3));
    // The longest read: a reply of 250 data bytes.
    EXPECT_EQ(Client.ReadInputRegistersSync(0, 125, 5s).Registers, HoldingRun(0, 125, 2000));
    TBitValues Coils, Inputs;
    for (int I = 5; I < 16; ++I)
        Coils.push_back(CoilAt(I));
    for (int I = 91; I < 100; ++I)
        Inputs.push_back(DiscreteInputAt(I));
    EXPECT_EQ(Client.ReadCoilsSync(5, 11, 5s).Bits, Coils);
    EXPECT_EQ(Client.ReadDiscreteInputsSync(91, 9, 5s).Bits, Inputs);

    EXPECT_TRUE(Client.WriteSingleRegisterSync(3, 0xBEEF, 5s).Ok());
    EXPECT_TRUE(Client.WriteMultipleRegistersSync(20, {1, 2, 3}, 5s).Ok());
    EXPECT_TRUE(Client.WriteSingleCoilSync(1, true, 5s).Ok());
    EXPECT_TRUE(Client.WriteMultipleCoilsSync(30, {false, true, true}, 5s).Ok());
    EXPECT_EQ(Client.ReadHoldingRegistersSync(3, 1, 5s).Registers, (TRegValues{0xBEEF}));
    EXPECT_EQ(Client.ReadHoldingRegistersSync(20, 3, 5s).Registers, (TRegValues{1, 2, 3}));
    EXPECT_EQ(Client.ReadCoilsSync(30, 3, 5s).Bits, (TBitValues{false, true, true}));
    EXPECT_TRUE(Station->Coils[1]);
    EXPECT_EQ(Station->Holding[3], 0xBEEF);

    // Outside the map: the server's exception comes back as such.
    const auto Outside = Client.ReadHoldingRegistersSync(MapSize, 1, 5s);
    EXPECT_EQ(Outside.Info.Reply, srExceptionReply);
    EXPECT_EQ(Outside.Info.ExceptionCode, 2);
}

// Many requests queued at once: each completes with its own values, and the
// server's counters saw every frame.
TEST_P(ClientAndServer, ManyRequestsEachGetTheirOwnValues) {
    std::map<std::uint32_t, int> StartOf;
    std::map<std::uint32_t, TRegValues> Got;
    Client.OnHoldingRegistersRead = [&](TComponent*, const TTransactionInfo& Info, std::uint16_t,
                                        std::uint16_t, const TRegValues& Values) {
        EXPECT_EQ(Info.Reply, srNormalReply);
        Got[Info.ID] = Values;
    };
    for (int I = 0; I < 100; ++I)
        StartOf[Client.ReadHoldingRegisters(static_cast<std::uint16_t>(I), 1 + I % 4, nullptr)] = I;
    ASSERT_TRUE(PumpUntil([&] { return Got.size() == 100; }, 20s)) << Got.size();
    for (const auto& [Id, Start] : StartOf)
        EXPECT_EQ(Got[Id], HoldingRun(Start, 1 + Start % 4)) << "request " << Start;
    const TDiagnosticCounters Counters = Station->Connection.DiagnosticCounters();
    EXPECT_EQ(Counters.BusMessageCount, 100);
    EXPECT_EQ(Counters.BusCommErrorCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Tcp, ClientAndServer,
                         ::testing::Values(TPairSpec{"ModbusTcp", tmTCP, 1},
                                           TPairSpec{"ModbusTcpEightInFlight", tmTCP, 8},
                                           TPairSpec{"RtuOverTcp", tmRTU, 1},
                                           TPairSpec{"AsciiOverTcp", tmASCII, 1}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// --- The client against a raw server ---------------------------------------------------

class ClientOnRawServer : public ::testing::Test {
protected:
    void SetUp() override {
        Connection.SetPort(Listener->Name());
        Connection.SetTransmissionMode(tmTCP);
        Connection.SetReceiveTimeout(1000);
        Client.SetConnection(&Connection);
        Client.SetServerAddress(Unit);
        Client.OnTransactionProcessed = [this](TComponent*, const TTransactionInfo& Info, std::uint8_t,
                                               bool) { Done.push_back(Info); };
        Client.OnHoldingRegistersRead = [this](TComponent*, const TTransactionInfo& Info, std::uint16_t Start,
                                               std::uint16_t, const TRegValues& Values) {
            Read[Info.ID] = {Start, Values};
        };
        Connection.OnPortLost = [this](TComponent*, const std::string&, const std::string& Reason) {
            Lost.push_back(Reason);
        };
        auto Log = [this](const char* Way) {
            return [this, Way](TComponent*, const TFrameData& D) {
                std::string Line = Way;
                for (const std::uint8_t B : D)
                    Line += " " + std::to_string(B);
                Frames.push_back(Line);
            };
        };
        Connection.OnFrameSend = Log(">");
        Connection.OnFrameReceive = Log("<");
    }
    void TearDown() override {
        Connection.Close();
        PumpFor(20ms);
        if (HasFailure())
            for (const std::string& F : Frames)
                std::cerr << F << "\n";
    }

    // Opens and takes the connection at the raw end.
    void Open() {
        Connection.Open();
        Peer = Listener->Accept();
        ASSERT_TRUE(Peer);
    }

    // The completion of transaction Id, waited for.
    TTransactionInfo AwaitDone(std::uint32_t Id, std::chrono::milliseconds Timeout = 5s) {
        auto Find = [&] {
            return std::find_if(Done.begin(), Done.end(), [Id](const auto& I) { return I.ID == Id; });
        };
        EXPECT_TRUE(PumpUntil([&] { return Find() != Done.end(); }, Timeout)) << "transaction " << Id;
        return Find() != Done.end() ? *Find() : TTransactionInfo{};
    }

    struct TRead {
        std::uint16_t Start = 0;
        TRegValues Values;
    };

    std::unique_ptr<TRawListener> Listener = std::make_unique<TRawListener>();
    std::unique_ptr<TRawTcp> Peer;
    TModbusConnection Connection;
    TModbusClient Client;
    std::vector<TTransactionInfo> Done;
    std::map<std::uint32_t, TRead> Read;
    std::vector<std::string> Lost;
    std::vector<std::string> Events;
    std::vector<std::string> Frames; // "> " sent, "< " received, in hex
};

// The start and count of a register read's MBAP frame.
int StartOf(const TBytes& Request) {
    return Request.size() >= 12 ? Request[8] << 8 | Request[9] : -1;
}
int CountOf(const TBytes& Request) {
    return Request.size() >= 12 ? Request[10] << 8 | Request[11] : -1;
}
std::uint16_t TidOf(const TBytes& Frame) {
    return static_cast<std::uint16_t>(Frame[0] << 8 | Frame[1]);
}

// RTU carried over a socket: the frame ends by its length, not by a pause in
// it (a pause well beyond the silence, as a retransmission makes).
TEST_F(ClientOnRawServer, RtuOverTcpEndsFramesByLength) {
    Connection.SetTransmissionMode(tmRTU);
    Open();
    const std::uint32_t Id = Client.ReadHoldingRegisters(5, 2, nullptr);
    EXPECT_EQ(Peer->Read(8), RtuFrame({Unit, 0x03, 0x00, 0x05, 0x00, 0x02}));
    const TBytes Reply = RtuFrame({Unit, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78});
    ASSERT_TRUE(Peer->Write(TBytes(Reply.begin(), Reply.begin() + 4)));
    PumpFor(400ms);
    ASSERT_TRUE(Peer->Write(TBytes(Reply.begin() + 4, Reply.end())));
    const TTransactionInfo Info = AwaitDone(Id);
    EXPECT_EQ(Info.Reply, srNormalReply) << ReplyText(Info);
    EXPECT_EQ(Read[Id].Values, (TRegValues{0x1234, 0x5678}));
}

// ASCII carried over a socket: a pause inside a frame does not end it
// either; the frame ends at its CR LF.
TEST_F(ClientOnRawServer, AsciiOverTcpEndsFramesAtTheirEnd) {
    Connection.SetTransmissionMode(tmASCII);
    Open();
    const std::uint32_t Id = Client.ReadHoldingRegisters(5, 2, nullptr);
    const TBytes Query = Peer->Read(17);
    EXPECT_EQ(std::string(Query.begin(), Query.end()), ":110300050002E5\r\n");
    const std::string Reply = ":11030412345678D4\r\n";
    ASSERT_TRUE(Peer->Write(TBytes(Reply.begin(), Reply.begin() + 7)));
    PumpFor(400ms);
    ASSERT_TRUE(Peer->Write(TBytes(Reply.begin() + 7, Reply.end())));
    const TTransactionInfo Info = AwaitDone(Id);
    EXPECT_EQ(Info.Reply, srNormalReply) << ReplyText(Info);
    EXPECT_EQ(Read[Id].Values, (TRegValues{0x1234, 0x5678}));
}

// A reply begun before the receive timeout is awaited for the frame time,
// one fit for a socket whatever baud rate is set (it means nothing there): a
// reply finished after the timeout is taken, one never finished ends the
// attempt within seconds, and the next request is answered as usual.
TEST_F(ClientOnRawServer, AReplyBegunIsAwaitedForTheFrameTime) {
    Connection.SetBaudRate(br110);
    Connection.SetReceiveTimeout(500);
    Connection.SetMaxRetries(1);
    Open();
    const std::uint32_t Late = Client.ReadHoldingRegisters(0, 1, nullptr);
    const TBytes Q1 = Peer->ReadMbap();
    ASSERT_EQ(Q1.size(), 12u);
    const TBytes Reply = MbapFrame(TidOf(Q1), Unit, RegistersReplyPdu({1000}));
    ASSERT_TRUE(Peer->Write(TBytes(Reply.begin(), Reply.begin() + 8)));
    PumpFor(900ms);
    ASSERT_TRUE(Peer->Write(TBytes(Reply.begin() + 8, Reply.end())));
    EXPECT_EQ(AwaitDone(Late).Reply, srNormalReply);
    EXPECT_EQ(Read[Late].Values, (TRegValues{1000}));

    const std::uint32_t Half = Client.ReadHoldingRegisters(1, 1, nullptr);
    const TBytes Q2 = Peer->ReadMbap();
    ASSERT_EQ(Q2.size(), 12u);
    const TBytes Unfinished = MbapFrame(TidOf(Q2), Unit, RegistersReplyPdu({1001}));
    ASSERT_TRUE(Peer->Write(TBytes(Unfinished.begin(), Unfinished.begin() + 8)));
    EXPECT_EQ(AwaitDone(Half, 15s).Reply, srNone);

    const std::uint32_t Next = Client.ReadHoldingRegisters(2, 1, nullptr);
    const TBytes Q3 = Peer->ReadMbap();
    ASSERT_EQ(Q3.size(), 12u);
    ASSERT_TRUE(Peer->Write(MbapFrame(TidOf(Q3), Unit, RegistersReplyPdu({1002}))));
    EXPECT_EQ(AwaitDone(Next).Reply, srNormalReply);
    EXPECT_EQ(Read[Next].Values, (TRegValues{1002}));
}

class ClientWindow : public ClientOnRawServer, public ::testing::WithParamInterface<std::uint32_t> {};

// A reply to a request that timed out comes in behind the next request: it is
// dropped, never taken for the next one's; a reply with an identifier never
// used is dropped too.
TEST_P(ClientWindow, ALateReplyIsDropped) {
    Connection.SetMaxRequestsInFlight(GetParam());
    Connection.SetReceiveTimeout(400);
    Connection.SetMaxRetries(1);
    Open();
    const std::uint32_t First = Client.ReadHoldingRegisters(0, 1, nullptr);
    const TBytes Q1 = Peer->ReadMbap();
    ASSERT_EQ(Q1.size(), 12u);
    EXPECT_EQ(AwaitDone(First).Reply, srNone);

    const std::uint32_t Second = Client.ReadHoldingRegisters(1, 1, nullptr);
    const TBytes Q2 = Peer->ReadMbap();
    ASSERT_EQ(Q2.size(), 12u);
    EXPECT_NE(TidOf(Q1), TidOf(Q2));
    ASSERT_TRUE(Peer->Write(MbapFrame(TidOf(Q1), Unit, RegistersReplyPdu({0xDEAD}))));
    ASSERT_TRUE(Peer->Write(
        MbapFrame(static_cast<std::uint16_t>(TidOf(Q2) + 100), Unit, RegistersReplyPdu({0xBAD0}))));
    PumpFor(50ms);
    ASSERT_TRUE(Peer->Write(MbapFrame(TidOf(Q2), Unit, RegistersReplyPdu({1001}))));
    const TTransactionInfo Info = AwaitDone(Second);
    EXPECT_EQ(Info.Reply, srNormalReply) << ReplyText(Info);
    EXPECT_EQ(Read[Second].Values, (TRegValues{1001}));
    EXPECT_EQ(Info.Retries, 1u);
}

// A late reply that is half in when the next request goes out is completed
// and dropped by its identifier; the next request's reply behind it is taken.
// (Purging the stream before the next request would leave the late reply's
// tail to be read as a frame of no protocol, and the reply behind it lost.)
TEST_F(ClientOnRawServer, AHalfLateReplyIsCompletedAndDropped) {
    Connection.SetReceiveTimeout(400);
    Connection.SetMaxRetries(1);
    Open();
    const std::uint32_t First = Client.ReadHoldingRegisters(0, 1, nullptr);
    const TBytes Q1 = Peer->ReadMbap();
    ASSERT_EQ(Q1.size(), 12u);
    const TBytes Late = MbapFrame(TidOf(Q1), Unit, RegistersReplyPdu({0xDEAD}));
    EXPECT_EQ(AwaitDone(First).Reply, srNone);
    ASSERT_TRUE(Peer->Write(TBytes(Late.begin(), Late.begin() + 9)));
    PumpFor(50ms);
    const std::uint32_t Second = Client.ReadHoldingRegisters(1, 1, nullptr);
    const TBytes Q2 = Peer->ReadMbap();
    ASSERT_EQ(Q2.size(), 12u);
    TBytes Rest(Late.begin() + 9, Late.end());
    const TBytes Reply = MbapFrame(TidOf(Q2), Unit, RegistersReplyPdu({1001}));
    Rest.insert(Rest.end(), Reply.begin(), Reply.end());
    ASSERT_TRUE(Peer->Write(Rest));
    const TTransactionInfo Info = AwaitDone(Second);
    EXPECT_EQ(Info.Reply, srNormalReply) << ReplyText(Info);
    EXPECT_EQ(Read[Second].Values, (TRegValues{1001}));
}

// The server goes away: the loss is told once, the connection closes, what was
// on the way and what was queued is cancelled; the next open connects again,
// and once nobody listens it is refused until a server is back.
TEST_P(ClientWindow, ADroppedConnectionIsALostPort) {
    Connection.SetMaxRequestsInFlight(GetParam());
    Connection.SetCompleteDroppedTransactions(true);
    Connection.SetReceiveTimeout(5000);
    Connection.OnBeforeClose = [this](TComponent*) { Events.push_back("before close"); };
    Open();
    std::vector<std::uint32_t> Ids;
    for (int I = 0; I < 10; ++I)
        Ids.push_back(Client.ReadHoldingRegisters(static_cast<std::uint16_t>(I), 1, nullptr));
    ASSERT_EQ(Peer->ReadMbap().size(), 12u);
    Peer->Close();
    ASSERT_TRUE(PumpUntil([&] { return !Connection.Active(); }, 5s));
    ASSERT_TRUE(PumpUntil([&] { return Done.size() == Ids.size(); }, 3s)) << Done.size();
    PumpFor(100ms);
    EXPECT_EQ(Lost.size(), 1u);
    EXPECT_EQ(Events, (std::vector<std::string>{"before close"}));
    for (const TTransactionInfo& Info : Done) {
        EXPECT_EQ(Info.Reply, srNone);
        EXPECT_EQ(Info.Cancelled, crPortLost) << "transaction " << Info.ID;
    }

    // Open again: a new connection, and it works.
    Done.clear();
    Open();
    const std::uint32_t Id = Client.ReadHoldingRegisters(7, 1, nullptr);
    const TBytes Q = Peer->ReadMbap();
    ASSERT_EQ(Q.size(), 12u);
    ASSERT_TRUE(Peer->Write(MbapFrame(TidOf(Q), Unit, RegistersReplyPdu({1007}))));
    EXPECT_EQ(AwaitDone(Id).Reply, srNormalReply);
    EXPECT_EQ(Read[Id].Values, (TRegValues{1007}));

    // An idle connection's loss is seen at once, not at the next request.
    Peer->Reset();
    ASSERT_TRUE(PumpUntil([&] { return !Connection.Active(); }, 5s));
    EXPECT_EQ(Lost.size(), 2u);

    // Nobody listens: refused. A server back at the port: connected.
    const std::uint16_t Port = Listener->Port();
    Listener.reset();
    try {
        Connection.Open();
        ADD_FAILURE() << "opened with nobody listening";
    } catch (const EQuorvelOpenError& E) {
        EXPECT_EQ(E.Code(), std::error_code(ECONNREFUSED, std::generic_category()));
    }
    EXPECT_FALSE(Connection.Active());
    Listener = std::make_unique<TRawListener>(Port);
    Open();
    EXPECT_TRUE(Connection.Active());
    EXPECT_EQ(Lost.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Tcp, ClientWindow, ::testing::Values(1u, 8u),
                         [](const auto& Info) { return "InFlight" + std::to_string(Info.param); });

// Eight requests on the way at once, answered in a shuffled order, some kept
// waiting while later ones are answered: each request gets its own values,
// and never more than eight are on the way.
TEST_F(ClientOnRawServer, PipelinedRepliesInAnyOrder) {
    Connection.SetMaxRequestsInFlight(8);
    Connection.SetReceiveTimeout(10000);
    Open();
    constexpr int Requests = 100;
    std::map<std::uint32_t, int> StartOfId;
    for (int I = 0; I < Requests; ++I)
        StartOfId[Client.ReadHoldingRegisters(static_cast<std::uint16_t>(I), 1 + I % 3, nullptr)] = I;
    std::mt19937 Rng(7);
    std::vector<TBytes> Waiting;
    int Seen = 0;
    bool Reversed = false;
    while (Seen < Requests || !Waiting.empty()) {
        // Every request the window lets out, then nothing more.
        const std::size_t Due = std::min<std::size_t>(8, Waiting.size() + (Requests - Seen));
        while (Waiting.size() < Due) {
            TBytes Q = Peer->ReadMbap();
            ASSERT_EQ(Q.size(), 12u) << "request " << Seen;
            Waiting.push_back(std::move(Q));
            ++Seen;
        }
        if (Waiting.size() == 8) {
            ASSERT_TRUE(Peer->Silent(30ms)) << "more than eight on the way";
        }
        // The first window answered back to front; later ones shuffled, some
        // left waiting for a later round.
        if (!Reversed) {
            std::reverse(Waiting.begin(), Waiting.end());
            Reversed = true;
        } else {
            std::shuffle(Waiting.begin(), Waiting.end(), Rng);
        }
        const std::size_t Answer = Seen < Requests
                                       ? std::uniform_int_distribution<std::size_t>(1, Waiting.size())(Rng)
                                       : Waiting.size();
        for (std::size_t K = 0; K < Answer; ++K) {
            const TBytes& Q = Waiting[K];
            ASSERT_TRUE(Peer->Write(
                MbapFrame(TidOf(Q), Q[6], RegistersReplyPdu(HoldingRun(StartOf(Q), CountOf(Q), 5000)))));
        }
        Waiting.erase(Waiting.begin(), Waiting.begin() + static_cast<std::ptrdiff_t>(Answer));
    }
    ASSERT_TRUE(PumpUntil([&] { return Done.size() == Requests; }, 10s)) << Done.size();
    for (const auto& [Id, Start] : StartOfId) {
        EXPECT_EQ(Read[Id].Start, Start);
        EXPECT_EQ(Read[Id].Values, HoldingRun(Start, 1 + Start % 3, 5000)) << "request " << Start;
    }
    for (const TTransactionInfo& Info : Done)
        EXPECT_EQ(Info.Reply, srNormalReply);
}

// Retries and timeouts within the pipeline: a request never answered ends
// without a reply after all its attempts, one answered at its second attempt
// completes then (a reply to its first attempt, coming late, is not taken),
// and the others are answered at once meanwhile.
TEST_F(ClientOnRawServer, PipelinedRetriesAndTimeouts) {
    Connection.SetMaxRequestsInFlight(8);
    Connection.SetReceiveTimeout(400);
    Connection.SetMaxRetries(3);
    Open();
    constexpr int Requests = 24;
    std::map<std::uint32_t, int> StartOfId;
    for (int I = 0; I < Requests; ++I)
        StartOfId[Client.ReadHoldingRegisters(static_cast<std::uint16_t>(I), 1, nullptr)] = I;
    std::map<int, std::vector<std::uint16_t>> Attempts; // the identifiers each start was sent with
    const auto Deadline = std::chrono::steady_clock::now() + 20s;
    while (Done.size() < Requests && std::chrono::steady_clock::now() < Deadline) {
        const TBytes Q = Peer->ReadMbap(50ms);
        if (Q.empty())
            continue;
        const int Start = StartOf(Q);
        auto& Tids = Attempts[Start];
        Tids.push_back(TidOf(Q));
        const TBytes Good = MbapFrame(TidOf(Q), Unit, RegistersReplyPdu({HoldingAt(Start)}));
        switch (Start % 4) {
        case 0: // never answered
            break;
        case 1: // answered at the second attempt, the first attempt's reply right before it
            if (Tids.size() == 2) {
                ASSERT_TRUE(Peer->Write(MbapFrame(Tids[0], Unit, RegistersReplyPdu({0xDEAD}))));
                ASSERT_TRUE(Peer->Write(Good));
            }
            break;
        default:
            ASSERT_TRUE(Peer->Write(Good));
        }
    }
    ASSERT_EQ(Done.size(), static_cast<std::size_t>(Requests));
    for (const TTransactionInfo& Info : Done) {
        const int Start = StartOfId[Info.ID];
        SCOPED_TRACE("request " + std::to_string(Start));
        if (Start % 4 == 0) {
            EXPECT_EQ(Info.Reply, srNone);
            EXPECT_EQ(Info.Retries, 3u);
            EXPECT_EQ(Attempts[Start].size(), 3u);
        } else {
            EXPECT_EQ(Info.Reply, srNormalReply);
            EXPECT_EQ(Info.Retries, Start % 4 == 1 ? 2u : 1u);
            EXPECT_EQ(Read[Info.ID].Values, (TRegValues{HoldingAt(Start)}));
        }
    }
}

// --- Open errors -------------------------------------------------------------------------

TEST(TcpOpenError, SaysWhyAndNamesThePort) {
    struct TCase {
        std::string Name;
        std::string Port;
        TConnectionMode Mode;
        std::error_code Code;
    };
    TRawListener Busy;
    const std::string Refused = LoopbackPortName(QuorvelTest::FreeLoopbackPort());
    const TCase Cases[] = {
        {"refused", Refused, cmClient, {ECONNREFUSED, std::generic_category()}},
        {"no port", "tcp://127.0.0.1", cmClient, std::make_error_code(std::errc::invalid_argument)},
        {"port 0", "tcp://127.0.0.1:0", cmClient, std::make_error_code(std::errc::invalid_argument)},
        {"port too large", "tcp://127.0.0.1:70000", cmClient,
         std::make_error_code(std::errc::invalid_argument)},
        {"unclosed bracket", "tcp://[::1:502", cmClient, std::make_error_code(std::errc::invalid_argument)},
        {"port in use", Busy.Name(), cmServer, {EADDRINUSE, std::generic_category()}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TModbusConnection Connection;
        Connection.SetPort(C.Port);
        Connection.SetConnectionMode(C.Mode);
        Connection.SetTransmissionMode(tmTCP);
        try {
            Connection.Open();
            ADD_FAILURE() << "opened";
        } catch (const EQuorvelOpenError& E) {
            EXPECT_EQ(E.Id(), qmOpenPortFailed);
            EXPECT_EQ(E.Path(), C.Port);
            EXPECT_EQ(E.Code(), C.Code) << E.what();
            EXPECT_NE(std::string(E.what()).find(C.Port), std::string::npos) << E.what();
        }
        EXPECT_FALSE(Connection.Active());
    }
}

TEST(TcpOpenError, ModbusTcpNeedsATcpPort) {
    QuorvelTest::TPtyPair Pty;
    TModbusConnection Connection;
    Connection.SetPort(Pty.SlavePath());
    Connection.SetTransmissionMode(tmTCP);
    try {
        Connection.Open();
        ADD_FAILURE() << "opened";
    } catch (const EQuorvelOpenError& E) {
        EXPECT_NE(std::string(E.what()).find("Modbus TCP is carried on tcp:// ports only"), std::string::npos)
            << E.what();
    }
    EXPECT_FALSE(Connection.Active());
}

// --- The server against raw clients ------------------------------------------------------

class ServerOnTcp : public ::testing::Test {
protected:
    void SetUp() override { Station.Open(); }
    void TearDown() override {
        Station.Connection.Close();
        PumpFor(20ms);
    }

    TStation Station;
};

// Many clients at once, each with a run of requests written in one go: every
// client gets its own replies, exact and in its order.
TEST_F(ServerOnTcp, ManyClientsEachGetTheirOwnAnswersInOrder) {
    constexpr int Clients = 12;
    constexpr int Each = 30;
    std::vector<std::unique_ptr<TRawTcp>> C;
    for (int K = 0; K < Clients; ++K)
        C.push_back(Station.Connect());
    auto Start = [](int K, int I) { return (7 * K + 3 * I) % 150; };
    for (int K = 0; K < Clients; ++K) {
        TBytes All;
        for (int I = 0; I < Each; ++I) {
            const TBytes R =
                HoldingRequest(static_cast<std::uint16_t>(1000 * K + I), Unit, Start(K, I), 1 + I % 5);
            All.insert(All.end(), R.begin(), R.end());
        }
        ASSERT_TRUE(C[static_cast<std::size_t>(K)]->Write(All));
    }
    for (int K = 0; K < Clients; ++K)
        for (int I = 0; I < Each; ++I)
            ASSERT_EQ(C[static_cast<std::size_t>(K)]->ReadMbap(),
                      HoldingReply(static_cast<std::uint16_t>(1000 * K + I), Unit, Start(K, I), 1 + I % 5))
                << "client " << K << " request " << I;
}

// Unit 255 and 0 reach the first server registered, a server's own address
// reaches it, any other unit gets no reply at all; the reply carries the unit
// as the client named it.
TEST_F(ServerOnTcp, AnswersItsUnitsAndIgnoresOthers) {
    TModbusServer Second;
    std::vector<std::uint16_t> SecondHolding = HoldingRun(0, MapSize, 3000);
    Station.Serve(Second, 18, SecondHolding);
    Second.SetConnection(&Station.Connection);
    auto Client = Station.Connect();
    struct TCase {
        std::uint8_t Unit;
        int Base; // 0: no reply
    };
    const TCase Cases[] = {{Unit, 1000}, {255, 1000}, {0, 1000}, {18, 3000}, {5, 0}, {247, 0}};
    std::uint16_t Tid = 1;
    for (const TCase& C : Cases) {
        SCOPED_TRACE("unit " + std::to_string(C.Unit));
        ASSERT_TRUE(Client->Write(HoldingRequest(Tid, C.Unit, 4, 2)));
        if (C.Base == 0)
            EXPECT_TRUE(Client->Silent(300ms));
        else
            EXPECT_EQ(Client->ReadMbap(), HoldingReply(Tid, C.Unit, 4, 2, C.Base));
        ++Tid;
    }
    // Every frame counts as a bus message, answered or not.
    EXPECT_EQ(Station.Connection.DiagnosticCounters().BusMessageCount, std::size(Cases));
    EXPECT_EQ(Station.Connection.DiagnosticCounters().BusCommErrorCount, 0);
}

// A client whose stream is no Modbus TCP is closed, and only it: another
// client's requests go on being answered exactly, before, during and after.
TEST_F(ServerOnTcp, AHostileClientIsClosedAndTheOthersGoOn) {
    TBytes Oversized = MbapFrame(1, Unit, TBytes(254, 0x03)); // length 255: a PDU of 254 bytes
    struct TCase {
        const char* Name;
        TBytes Bytes;
        bool CommError; // counted as a broken frame
    };
    TBytes GoodThenBad = HoldingRequest(9, Unit, 0, 1);
    const TBytes Bad = MbapFrame(10, Unit, ReadRegistersPdu(0, 1), 2);
    GoodThenBad.insert(GoodThenBad.end(), Bad.begin(), Bad.end());
    const TBytes Request = HoldingRequest(1, Unit, 0, 1);
    const TCase Cases[] = {
        {"protocol 1", MbapFrame(1, Unit, ReadRegistersPdu(0, 1), 1), true},
        {"length 0", {0, 1, 0, 0, 0, 0, Unit, 3, 0, 0, 0, 1}, true},
        {"length 1: no PDU", {0, 1, 0, 0, 0, 1, Unit, 3, 0, 0, 0, 1}, true},
        {"length 255: a PDU over 253 bytes", Oversized, true},
        {"length 65535", {0, 1, 0, 0, 0xFF, 0xFF, Unit, 3, 0, 0, 0, 1}, true},
        {"a good request, then protocol 2", GoodThenBad, true},
        {"half a frame left hanging", TBytes(Request.begin(), Request.begin() + 9), false},
        {"a header only", TBytes(Request.begin(), Request.begin() + 5), false},
    };
    auto Good = Station.Connect();
    std::uint16_t Tid = 100;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::uint16_t Errors = Station.Connection.DiagnosticCounters().BusCommErrorCount;
        auto Hostile = Station.Connect();
        ExpectExactReply(*Good, Tid++, 1, 2);
        ASSERT_TRUE(Hostile->Write(C.Bytes));
        for (int I = 0; I < 5; ++I)
            ExpectExactReply(*Good, Tid++, I, 1 + I);
        EXPECT_TRUE(Hostile->AwaitClosed(6s));
        ExpectExactReply(*Good, Tid++, 50, 10);
        EXPECT_EQ(Station.Connection.DiagnosticCounters().BusCommErrorCount, Errors + (C.CommError ? 1 : 0));
    }
}

// One client more than MaxClients is closed at once; once one leaves, the
// next is served.
TEST_F(ServerOnTcp, OneClientTooManyIsClosedAtOnce) {
    Station.Connection.Close();
    Station.Connection.SetMaxClients(2);
    Station.Connection.Open();
    auto A = Station.Connect();
    auto B = Station.Connect();
    ExpectExactReply(*A, 1, 0, 1);
    ExpectExactReply(*B, 2, 1, 1);
    auto C = Station.Connect();
    EXPECT_TRUE(C->AwaitClosed(3s));
    ExpectExactReply(*A, 3, 2, 1);
    A->Close();
    PumpFor(200ms);
    auto D = Station.Connect();
    ExpectExactReply(*D, 4, 3, 1);
    ExpectExactReply(*B, 5, 4, 1);
}

// ClientIdleTimeout drops a silent client; one that keeps asking stays.
TEST_F(ServerOnTcp, AnIdleClientIsDropped) {
    Station.Connection.SetClientIdleTimeout(500);
    auto Silent = Station.Connect();
    auto Busy = Station.Connect();
    const auto Until = std::chrono::steady_clock::now() + 2s;
    std::uint16_t Tid = 1;
    while (std::chrono::steady_clock::now() < Until) {
        ExpectExactReply(*Busy, Tid, Tid % 100, 1);
        ++Tid;
        PumpFor(100ms);
    }
    EXPECT_TRUE(Silent->AwaitClosed(3s));
    ExpectExactReply(*Busy, Tid, 0, 3);
}

// A client that sends request after request and never reads the replies does
// not hold up another; it is dropped once its replies pile up.
TEST_F(ServerOnTcp, AClientThatNeverReadsHoldsUpNoOne) {
    auto Other = Station.Connect();
    auto Hog = TRawTcp::Connect(Station.Port, 4096);
    TBytes Batch;
    for (int I = 0; I < 64; ++I) {
        const TBytes R = HoldingRequest(static_cast<std::uint16_t>(I), Unit, 0, 125);
        Batch.insert(Batch.end(), R.begin(), R.end());
    }
    bool HogRefused = false;
    int Answered = 0;
    const auto Until = std::chrono::steady_clock::now() + 20s;
    std::size_t Offset = 0;
    while (!HogRefused && std::chrono::steady_clock::now() < Until) {
        for (int K = 0; K < 16 && !HogRefused; ++K) {
            const ssize_t W = Hog->WriteSome(Batch.data() + Offset, Batch.size() - Offset);
            HogRefused = W < 0;
            if (W > 0)
                Offset = (Offset + static_cast<std::size_t>(W)) % Batch.size();
        }
        ExpectExactReply(*Other, static_cast<std::uint16_t>(Answered), Answered % 100, 2);
        ++Answered;
        if (::testing::Test::HasFailure())
            return;
    }
    // Dropped: what it writes after that is refused.
    EXPECT_TRUE(HogRefused) << "the client that never reads was kept";
    ExpectExactReply(*Other, 9999, 7, 7);
    EXPECT_GT(Answered, 0);
}

// A thousand connections opened and dropped, some with half a frame, some
// with a request whose reply they never take, some reset: the server answers
// as before, and holds no descriptor more than it did.
TEST_F(ServerOnTcp, AThousandConnectionsComeAndGo) {
    auto Good = Station.Connect();
    ExpectExactReply(*Good, 1, 0, 1);
    const int Before = OpenDescriptors();
    const TBytes Request = HoldingRequest(7, Unit, 3, 4);
    const TBytes Half(Request.begin(), Request.begin() + 8);
    for (int Round = 0; Round < 50; ++Round) {
        std::vector<std::unique_ptr<TRawTcp>> Batch;
        for (int K = 0; K < 20; ++K)
            Batch.push_back(Station.Connect());
        for (int K = 0; K < 20; ++K) {
            TRawTcp& C = *Batch[static_cast<std::size_t>(K)];
            switch (K % 4) {
            case 0:
                break;
            case 1:
                (void)C.Write(Half);
                break;
            case 2:
                (void)C.Write(Request);
                break;
            default:
                (void)C.Write(Half);
                C.Reset();
            }
        }
        PumpFor(5ms);
        Batch.clear();
        if (Round % 10 == 9)
            ExpectExactReply(*Good, static_cast<std::uint16_t>(100 + Round), Round, 2);
    }
    ExpectExactReply(*Good, 2, 10, 10);
    EXPECT_TRUE(PumpUntil([&] { return OpenDescriptors() <= Before; }, 10s))
        << OpenDescriptors() << " descriptors open, " << Before << " before";
    ExpectExactReply(*Good, 3, 20, 5);
}

// Random bytes from many clients: each is closed (no Modbus TCP, or half a
// frame left hanging) and the server goes on answering exactly.
TEST_F(ServerOnTcp, RandomBytesFromClients) {
    auto Good = Station.Connect();
    std::mt19937 Rng(2024);
    std::vector<std::unique_ptr<TRawTcp>> Noisy;
    std::uint16_t Tid = 1;
    for (int K = 0; K < 30; ++K) {
        auto C = Station.Connect();
        const int Length = std::uniform_int_distribution<int>(1, 600)(Rng);
        TBytes Noise(static_cast<std::size_t>(Length));
        for (auto& B : Noise)
            B = static_cast<std::uint8_t>(Rng());
        // Now and then a well-formed header in front, so that the noise is its PDU.
        if (K % 5 == 0 && Noise.size() > 7) {
            Noise[2] = Noise[3] = 0;
            Noise[4] = 0;
        }
        (void)C->Write(Noise);
        Noisy.push_back(std::move(C));
        ExpectExactReply(*Good, Tid++, K, 3);
    }
    for (std::size_t K = 0; K < Noisy.size(); ++K)
        EXPECT_TRUE(Noisy[K]->AwaitClosed(6s)) << "client " << K;
    ExpectExactReply(*Good, Tid++, 99, 1);
}

// Out of descriptors, the server cannot take a waiting client: it does not
// spin on its listener meanwhile, and takes the client once it can.
TEST_F(ServerOnTcp, OutOfDescriptorsTheServerWaitsWithoutSpinning) {
    auto Good = Station.Connect();
    ExpectExactReply(*Good, 1, 0, 1);
    rlimit Old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Old), 0);
    rlimit Low = Old;
    Low.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Low), 0);
    std::vector<int> Filler;
    for (int Fd; (Fd = dup(0)) >= 0;)
        Filler.push_back(Fd);
    // One descriptor free, for the client's end: the server's accept fails.
    (void)close(Filler.back());
    Filler.pop_back();
    std::unique_ptr<TRawTcp> Waiting;
    try {
        Waiting = Station.Connect();
    } catch (...) {
    }
    const std::clock_t CpuBefore = std::clock();
    PumpFor(1000ms);
    const double CpuSeconds = static_cast<double>(std::clock() - CpuBefore) / CLOCKS_PER_SEC;
    for (const int Fd : Filler)
        (void)close(Fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Old), 0);
    ASSERT_TRUE(Waiting);
    // A loop polling a listener it cannot take from would burn a whole second.
    EXPECT_LT(CpuSeconds, 0.5);
    ExpectExactReply(*Waiting, 2, 5, 5);
    ExpectExactReply(*Good, 3, 6, 6);
}

// RTU over a socket, on the server's side: a request in two pieces with a
// pause between is one request; a damaged one is counted and not answered.
TEST(ServerOnTcpRtu, TakesRequestsByLength) {
    TStation Station(tmRTU);
    Station.Open();
    auto Client = Station.Connect();
    const TBytes Request = RtuFrame({Unit, 0x03, 0x00, 0x02, 0x00, 0x03});
    const TBytes Reply = RtuFrame({Unit, 0x03, 0x06, 0x03, 0xEA, 0x03, 0xEB, 0x03, 0xEC});
    ASSERT_TRUE(Client->Write(TBytes(Request.begin(), Request.begin() + 3)));
    PumpFor(300ms);
    ASSERT_TRUE(Client->Write(TBytes(Request.begin() + 3, Request.end())));
    EXPECT_EQ(Client->Read(Reply.size()), Reply);
    TBytes Damaged = Request;
    Damaged.back() ^= 0xFF;
    ASSERT_TRUE(Client->Write(Damaged));
    EXPECT_TRUE(Client->Silent(300ms));
    ASSERT_TRUE(Client->Write(Request));
    EXPECT_EQ(Client->Read(Reply.size()), Reply);
    EXPECT_EQ(Station.Connection.DiagnosticCounters().BusMessageCount, 2);
    EXPECT_EQ(Station.Connection.DiagnosticCounters().BusCommErrorCount, 1);
    Station.Connection.Close();
}

} // namespace
