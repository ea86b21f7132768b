// A port that goes away under an open connection (the master end of its pty
// closed, as when a USB adapter is pulled): the loss is reported once, on the
// main thread, before the connection closes itself; nothing is completed as a
// server's silence; a silent line is no loss; a port back at the same name
// opens again.

#include <Quorvel.h>

#include "Support/ClientFixture.h"
#include "Support/PtyPair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Quorvel;
using namespace std::chrono_literals;
using QuorvelTest::PumpFor;
using QuorvelTest::PumpUntil;
using QuorvelTest::RtuFrame;
using QuorvelTest::TPtyPair;

namespace {

using TBytes = std::vector<std::uint8_t>;

// What the connection told, in order: "lost", "before close", "after close",
// and each client completion as "done".
struct TJournal {
    std::vector<std::string> Events;
    std::string Port;
    std::string Reason;
    bool OffMainThread = false;
    std::thread::id Main = std::this_thread::get_id();

    void Watch(TModbusConnection& C) {
        C.OnPortLost = [this](TComponent*, const std::string& P, const std::string& R) {
            OffMainThread = OffMainThread || std::this_thread::get_id() != Main;
            Events.push_back("lost");
            Port = P;
            Reason = R;
        };
        C.OnBeforeClose = [this](TComponent*) { Events.push_back("before close"); };
        C.OnAfterClose = [this](TComponent*) { Events.push_back("after close"); };
    }
    int Count(const std::string& E) const {
        int N = 0;
        for (const auto& X : Events)
            N += X == E ? 1 : 0;
        return N;
    }
};

class PortLost : public ::testing::TestWithParam<TFrameEnd> {
protected:
    void SetUp() override {
        Journal.Watch(Connection);
        Connection.SetParity(psNone);
        Connection.SetFrameEnd(GetParam());
        Connection.SetReceiveTimeout(1000);
    }

    void OpenClient(const std::string& Port) {
        Connection.SetPort(Port);
        Client.SetConnection(&Connection);
        Client.SetServerAddress(17);
        Client.OnHoldingRegistersRead = [this](TComponent*, const TTransactionInfo& Info, std::uint16_t,
                                               std::uint16_t, const TRegValues&) {
            Journal.Events.push_back("done");
            LastReply = Info.Reply;
        };
        Connection.Open();
    }

    void OpenServer(const std::string& Port) {
        Connection.SetPort(Port);
        Connection.SetConnectionMode(cmServer);
        Server.SetAddress(17);
        Server.SetConnection(&Connection);
        Server.OnAcceptCommand = [](TComponent*, std::uint8_t, bool& Accept) { Accept = true; };
        Server.OnCanReadHoldingRegister = [](TComponent*, std::uint16_t, bool& Allow) { Allow = true; };
        Connection.Open();
    }

    // The lost event and the close after it, once each and in that order.
    void ExpectLostAndClosed(const std::string& Port) {
        ASSERT_TRUE(PumpUntil([&] { return !Connection.Active(); }, 5000ms));
        PumpFor(100ms);
        EXPECT_EQ(Journal.Count("lost"), 1);
        ASSERT_GE(Journal.Events.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(Journal.Events.end() - 3, Journal.Events.end()),
                  (std::vector<std::string>{"lost", "before close", "after close"}));
        EXPECT_EQ(Journal.Port, Port);
        EXPECT_FALSE(Journal.Reason.empty());
        EXPECT_FALSE(Journal.OffMainThread);
    }

    TJournal Journal;
    TModbusConnection Connection;
    TModbusClient Client;
    TModbusServer Server;
    TServerReply LastReply = srNone;
};

TEST_P(PortLost, AClientWithRequestsQueuedAndOneOnTheLine) {
    TPtyPair Pty;
    OpenClient(Pty.SlavePath());
    for (int I = 0; I < 3; ++I)
        Client.ReadHoldingRegisters(0, 1, nullptr);
    // The first query is on the line; the adapter goes before its reply.
    EXPECT_EQ(Pty.Read(8, 2000ms).size(), 8u);
    Pty.CloseMaster();
    ExpectLostAndClosed(Pty.SlavePath());
    // Nothing completed as if the server had been silent: the one on the line
    // and the queued ones were released with the close.
    EXPECT_EQ(Journal.Count("done"), 0);
    EXPECT_EQ(Connection.CountPendingTransactions(nullptr), 0);
}

TEST_P(PortLost, ARequestOnALostPortIsNoticedAtOnce) {
    TPtyPair Pty;
    Connection.SetReceiveTimeout(10000);
    OpenClient(Pty.SlavePath());
    Pty.CloseMaster();
    const auto Start = std::chrono::steady_clock::now();
    Client.ReadHoldingRegisters(0, 1, nullptr);
    ExpectLostAndClosed(Pty.SlavePath());
    // Long before the 10 s reply timeout of a silent server (a wide margin
    // for a loaded machine: the loss is seen at once).
    EXPECT_LT(std::chrono::steady_clock::now() - Start, 5000ms);
    EXPECT_EQ(Journal.Count("done"), 0);
}

TEST_P(PortLost, AnIdleClientNoticesAtOnce) {
    TPtyPair Pty;
    OpenClient(Pty.SlavePath());
    PumpFor(50ms);
    Pty.CloseMaster();
    ExpectLostAndClosed(Pty.SlavePath());
}

TEST_P(PortLost, ASilentLineIsNoLoss) {
    TPtyPair Pty;
    Connection.SetReceiveTimeout(200);
    OpenClient(Pty.SlavePath());
    Client.ReadHoldingRegisters(0, 1, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Journal.Count("done") == 1; }, 3000ms));
    EXPECT_EQ(LastReply, srNone);
    EXPECT_EQ(Journal.Count("lost"), 0);
    EXPECT_TRUE(Connection.Active());
}

TEST_P(PortLost, AServerWaitingForAQuery) {
    TPtyPair Pty;
    OpenServer(Pty.SlavePath());
    PumpFor(50ms);
    Pty.CloseMaster();
    ExpectLostAndClosed(Pty.SlavePath());
}

TEST_P(PortLost, AServerInTheMiddleOfAReply) {
    TPtyPair Pty;
    bool Asked = false;
    // The adapter goes while the application composes the reply.
    Server.OnGetHoldingRegisterValue = [&](TComponent*, std::uint16_t, std::uint16_t& V) {
        V = 1;
        if (!Asked)
            Pty.CloseMaster();
        Asked = true;
    };
    OpenServer(Pty.SlavePath());
    Pty.Write(RtuFrame({17, 3, 0, 0, 0, 1}));
    ExpectLostAndClosed(Pty.SlavePath());
    EXPECT_TRUE(Asked);
}

TEST_P(PortLost, ACloseBeforeTheLossIsHandledLeavesNothingToReport) {
    TPtyPair Pty;
    OpenServer(Pty.SlavePath());
    Pty.CloseMaster();
    // The worker may already have posted the loss; the application's own
    // close comes first.
    std::this_thread::sleep_for(50ms);
    Connection.Close();
    PumpFor(200ms);
    EXPECT_EQ(Journal.Count("lost"), 0);
    EXPECT_EQ(Journal.Events, (std::vector<std::string>{"before close", "after close"}));
}

TEST_P(PortLost, ALossRightAfterTheOpen) {
    TPtyPair Pty;
    OpenClient(Pty.SlavePath());
    Pty.CloseMaster();
    Client.ReadHoldingRegisters(0, 1, nullptr);
    ExpectLostAndClosed(Pty.SlavePath());
}

// A stable name (as /dev/serial/by-id gives) that points at the adapter: the
// loss closes the connection; the adapter back at the same name opens again.
TEST_P(PortLost, ReopensOnceAPortIsBackAtTheSameName) {
    char Dir[] = "/tmp/quorvel-lost-XXXXXX";
    ASSERT_NE(mkdtemp(Dir), nullptr);
    const std::string Link = std::string(Dir) + "/adapter";
    auto First = std::make_unique<TPtyPair>();
    ASSERT_EQ(symlink(First->SlavePath().c_str(), Link.c_str()), 0);
    OpenClient(Link);
    First->CloseMaster();
    Client.ReadHoldingRegisters(0, 1, nullptr);
    ExpectLostAndClosed(Link);
    First.reset();

    TPtyPair Second;
    ASSERT_EQ(unlink(Link.c_str()), 0);
    ASSERT_EQ(symlink(Second.SlavePath().c_str(), Link.c_str()), 0);
    Connection.Open();
    Client.ReadHoldingRegisters(0, 1, nullptr);
    EXPECT_EQ(Second.Read(8, 2000ms).size(), 8u);
    Second.Write(RtuFrame({17, 3, 2, 0x12, 0x34}));
    ASSERT_TRUE(PumpUntil([&] { return Journal.Count("done") == 1; }, 3000ms));
    EXPECT_EQ(LastReply, srNormalReply);
    EXPECT_EQ(Journal.Count("lost"), 1);
    Connection.Close();
    std::remove(Link.c_str());
    rmdir(Dir);
}

INSTANTIATE_TEST_SUITE_P(Framings, PortLost, ::testing::Values(feSilence, feExpectedLength),
                         [](const auto& Info) { return Info.param == feSilence ? "BySilence" : "ByLength"; });

} // namespace
