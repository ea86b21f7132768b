// The synchronous path (WaitFor and the blocking requests) against the
// library's own server on the other end of a pty, and the completion of
// dropped transactions (CompleteDroppedTransactions) at a close, a discard and
// a lost port, with the setting on and off; the outcome names.

#include <Quorvel.h>

#include "Support/ClientFixture.h"
#include "Support/ErrorOf.h"
#include "Support/PtyPair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Quorvel;
using QuorvelTest::ErrorOf;
using namespace std::chrono_literals;
using QuorvelTest::PumpFor;
using QuorvelTest::PumpUntil;
using QuorvelTest::TPtyPair;

namespace {

// A client connection on a pty's slave end and a server connection of the
// library's own on its master end. Server 9 serves registers and bits 0..99
// (holding register A reads A + 1 until written), input registers (A + 1000),
// coils and discrete inputs (odd addresses on); other addresses get exception 02.
class SyncOnLine : public ::testing::Test {
protected:
    // The server connection is handed the pty's master descriptor through the hook instead of
    // opening a path, so server mode and hooking are set before Open; the client then opens the
    // slave path, and every byte either side sends reaches the other.
    void SetUp() override {
        ServerLine.SetConnectionMode(cmServer);
        ServerLine.SetHookExistingPort(true);
        ServerLine.OnGetHookedPortHandle = [this](TComponent*, TPortHandle& H) { H = Pty.MasterFd(); };
        Server.SetAddress(9);
        Server.SetConnection(&ServerLine);
        // Every command is accepted here; which addresses answer is decided by the per-address
        // handlers that follow.
        Server.OnAcceptCommand = [](TComponent*, std::uint8_t, bool& A) { A = true; };
        // Addresses 0..99 are readable, so a request that reaches 100 gets exception 02: reading
        // 99 with a count of 2 asks for 99 and 100.
        auto Readable = [](TComponent*, std::uint16_t Addr, bool& A) { A = Addr < 100; };
        Server.OnCanReadHoldingRegister = Readable;
        Server.OnCanReadInputRegister = Readable;
        Server.OnCanReadCoil = Readable;
        Server.OnCanReadDiscreteInput = Readable;
        Server.OnGetHoldingRegisterValue = [this](TComponent*, std::uint16_t A, std::uint16_t& V) {
            // A holding register never written reads its address plus one, so reading 3 with a
            // count of 2 gives {4, 5}; a value stored by the write handler takes precedence.
            V = Registers.count(A) ? Registers[A] : static_cast<std::uint16_t>(A + 1);
        };
        Server.OnGetInputRegisterValue = [](TComponent*, std::uint16_t A, std::uint16_t& V) {
            V = static_cast<std::uint16_t>(A + 1000);
        };
        Server.OnGetCoilValue = [this](TComponent*, std::uint16_t A, bool& V) {
            // An unwritten coil is on at odd addresses: coils 0..2 read false, true, false.
            V = Coils.count(A) ? Coils[A] : (A % 2) == 1;
        };
        Server.OnGetDiscreteInputValue = [](TComponent*, std::uint16_t A, bool& V) { V = (A % 2) == 1; };
        Server.OnCanWriteHoldingRegister = [](TComponent*, std::uint16_t A, std::uint16_t,
                                              TItemWriteStatus& S) {
            // Writes are allowed only below 100; anything above gets the illegal-address status.
            S = A < 100 ? iwsAllowWrite : iwsIllegalAddress;
        };
        Server.OnSetHoldingRegisterValue = [this](TComponent*, std::uint16_t A, std::uint16_t V) {
            Registers[A] = V;
        };
        Server.OnCanWriteCoil = [](TComponent*, std::uint16_t A, bool, TItemWriteStatus& S) {
            S = A < 100 ? iwsAllowWrite : iwsIllegalAddress;
        };
        Server.OnSetCoilValue = [this](TComponent*, std::uint16_t A, bool V) { Coils[A] = V; };

        ClientLine.SetPort(Pty.SlavePath());
        // Reply timeout for the client's requests; the timing tests compare their wait limits
        // against this value.
        ClientLine.SetReceiveTimeout(1000);
        Client.SetConnection(&ClientLine);
        Client.SetServerAddress(9);
        // The application's own handlers stay assigned throughout.
        Client.OnHoldingRegistersRead = [this](TComponent*, const TTransactionInfo& I, std::uint16_t,
                                               std::uint16_t, const TRegValues&) {
            // Records each holding-register read with its transaction ID, so the tests can check
            // which completions reached the application and in what order.
            Events.push_back("holding " + std::to_string(I.ID));
        };
        Client.OnTransactionProcessed = [this](TComponent*, const TTransactionInfo& I, std::uint8_t, bool) {
            Processed.push_back(I);
        };
        // The server side opens first, so it is listening before the client can send anything.
        ServerLine.Open();
        ClientLine.Open();
    }

    void TearDown() override {
        // The client closes before the server, and the short pump lets the events that closing
        // queues run while every member still exists.
        ClientLine.Close();
        ServerLine.Close();
        PumpFor(20ms);
    }

    // Declared first, so the pty is built before the connections that use its ends and destroyed
    // after them.
    TPtyPair Pty;
    TModbusConnection ServerLine, ClientLine;
    TModbusServer Server;
    TModbusClient Client;
    std::map<std::uint16_t, std::uint16_t> Registers;
    std::map<std::uint16_t, bool> Coils;
    std::vector<std::string> Events;
    std::vector<TTransactionInfo> Processed;
};

TEST_F(SyncOnLine, BlockingRequestsReturnTheValues) {
    // The expected reply for each blocking call; for writes the result carries back the values
    // written.
    struct TCase {
        const char* Name;
        std::function<TTransactionResult()> Call;
        std::uint8_t Command;
        TRegValues Registers;
        TBitValues Bits;
    };
    const TCase Cases[] = {
        {"holding", [&] { return Client.ReadHoldingRegistersSync(3, 2, 5s); }, 3, {4, 5}, {}},
        {"input", [&] { return Client.ReadInputRegistersSync(7, 1, 5s); }, 4, {1007}, {}},
        {"coils", [&] { return Client.ReadCoilsSync(0, 3, 5s); }, 1, {}, {false, true, false}},
        {"inputs", [&] { return Client.ReadDiscreteInputsSync(1, 2, 5s); }, 2, {}, {true, false}},
        {"write register", [&] { return Client.WriteSingleRegisterSync(10, 77, 5s); }, 6, {77}, {}},
        {"write registers",
         [&] {
             return Client.WriteMultipleRegistersSync(20, {1, 2, 3}, 5s);
         },
         0x10,
         {1, 2, 3},
         {}},
        {"write coil", [&] { return Client.WriteSingleCoilSync(4, true, 5s); }, 5, {}, {true}},
        {"write coils",
         [&] {
             return Client.WriteMultipleCoilsSync(30, {true, true}, 5s);
         },
         0x0F,
         {},
         {true, true}},
    };
    // Each call blocks until its reply; every case expects a completed, successful result, Retries
    // equal to 1, and the command code and values listed in the table.
    for (const auto& C : Cases) {
        const auto R = C.Call();
        EXPECT_TRUE(R.Ok()) << C.Name << ": " << ReplyText(R.Info);
        EXPECT_EQ(R.Status, wsCompleted) << C.Name;
        EXPECT_EQ(R.Command, C.Command) << C.Name;
        EXPECT_EQ(R.Info.Retries, 1u) << C.Name;
        EXPECT_EQ(R.Registers, C.Registers) << C.Name;
        EXPECT_EQ(R.Bits, C.Bits) << C.Name;
    }
    // The writes reached the server, and a read sees them.
    EXPECT_EQ(Registers[10], 77);
    // The "write registers" case stored 1, 2, 3 at 20..22, so this read returns those values
    // rather than the defaults 21, 22, 23.
    EXPECT_EQ(Client.ReadHoldingRegistersSync(20, 3, 5s).Registers, (TRegValues{1, 2, 3}));
    EXPECT_EQ(Coils[4], true);
    // The application's handlers fired once per transaction, with the result's identity.
    ASSERT_EQ(Processed.size(), 9u);
    EXPECT_EQ(Events, (std::vector<std::string>{"holding 0", "holding 8"}));
}

TEST_F(SyncOnLine, WaitForAnAsynchronousRequestAmongOthers) {
    // Three requests queue without callbacks; they go out in order, so the first completes before
    // the awaited second.
    const auto First = Client.ReadHoldingRegisters(0, 1, nullptr);
    const auto Second = Client.ReadHoldingRegisters(1, 1, nullptr);
    const auto Third = Client.ReadHoldingRegisters(2, 1, nullptr);
    // WaitFor pumps events while it waits, so completions that arrive before the awaited one are
    // dispatched during the wait.
    const auto R = Client.WaitFor(Second, 5s);
    ASSERT_TRUE(R.Ok());
    EXPECT_EQ(R.Info.ID, Second);
    EXPECT_EQ(R.Registers, TRegValues{2});
    // The earlier completion was handled on the way; the later one waits for the next pump.
    EXPECT_EQ(Events, (std::vector<std::string>{"holding " + std::to_string(First),
                                                "holding " + std::to_string(Second)}));
    // The third completion is dispatched only by a later pump, never by the wait that already
    // returned.
    ASSERT_TRUE(PumpUntil([&] { return Events.size() == 3; }));
    EXPECT_EQ(Events.back(), "holding " + std::to_string(Third));
}

TEST_F(SyncOnLine, AnExceptionReplyCompletes) {
    // An exception reply counts as completed but not Ok; its exception code and named exception
    // are both filled, it is not a cancellation, and OnTransactionProcessed still runs once.
    const auto R = Client.ReadHoldingRegistersSync(99, 2, 5s); // 100 is not readable
    EXPECT_TRUE(R.Completed());
    EXPECT_FALSE(R.Ok());
    EXPECT_EQ(R.Info.Reply, srExceptionReply);
    EXPECT_EQ(R.Info.Exception, seIllegalDataAddress);
    EXPECT_EQ(R.Info.ExceptionCode, 2);
    EXPECT_EQ(R.Info.Cancelled, crNone);
    EXPECT_EQ(ReplyText(R.Info), "exception reply");
    EXPECT_EQ(Processed.size(), 1u);
}

TEST_F(SyncOnLine, ALimitThatPassesLeavesTheTransactionToCompleteLater) {
    // No server listens at address 10, so the request can only end by the reply timeout.
    Client.SetServerAddress(10); // nobody answers
    const auto ID = Client.ReadHoldingRegisters(0, 1, nullptr);
    // A 100ms limit runs out long before the 1000 reply timeout, so WaitFor reports a timeout
    // while the transaction stays pending and nothing is processed yet.
    const auto R = Client.WaitFor(ID, 100ms);
    EXPECT_TRUE(R.TimedOut());
    EXPECT_EQ(R.Info.ID, ID);
    EXPECT_TRUE(Processed.empty());
    // The completion comes as usual, later.
    ASSERT_TRUE(PumpUntil([&] { return Processed.size() == 1; }, 5s));
    EXPECT_EQ(Processed[0].ID, ID);
    EXPECT_EQ(Processed[0].Reply, srNone);
    // A limit beyond the reply timeout sees the silence as the outcome.
    ClientLine.SetReceiveTimeout(200);
    const auto Silent = Client.ReadInputRegistersSync(0, 1, 5s);
    EXPECT_TRUE(Silent.Completed());
    EXPECT_EQ(Silent.Info.Reply, srNone);
    EXPECT_EQ(ReplyText(Silent.Info), "no reply");
}

TEST_F(SyncOnLine, CalledFromAnEventHandlerItPumpsNested) {
    TTransactionResult Inner;
    int Outer = 0;
    // The handler issues a blocking request from inside an event, so the wait has to pump events
    // nested inside the outer dispatch.
    Client.OnInputRegistersRead = [&](TComponent*, const TTransactionInfo&, std::uint16_t, std::uint16_t,
                                      const TRegValues&) {
        ++Outer;
        Inner = Client.ReadHoldingRegistersSync(5, 1, 5s);
    };
    Client.ReadInputRegisters(0, 1, nullptr);
    // Both the outer input read and the nested holding read must complete; the extra pump then
    // shows the outer handler does not run again.
    ASSERT_TRUE(PumpUntil([&] { return Processed.size() == 2; }, 5s));
    PumpFor(50ms);
    EXPECT_EQ(Outer, 1);
    EXPECT_TRUE(Inner.Ok());
    EXPECT_EQ(Inner.Registers, TRegValues{6});
    // The nested transaction completed inside the outer handler, so before its OnTransactionProcessed.
    EXPECT_EQ(Processed[0].ID, Inner.Info.ID);
    EXPECT_EQ(Events.size(), 1u);
}

TEST_F(SyncOnLine, ItsOwnCompletionAndABroadcastAreRefusedNotWaitedOut) {
    std::string Error;
    Client.OnInputRegistersRead = [&](TComponent*, const TTransactionInfo& I, std::uint16_t, std::uint16_t,
                                      const TRegValues&) {
        // Waiting for the very transaction whose completion is running throws at once; ErrorOf
        // turns the thrown error into its message.
        Error = ErrorOf([&] { Client.WaitFor(I.ID, 10s); });
    };
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Client.ReadInputRegistersSync(0, 1, 10s).Ok());
    EXPECT_EQ(Error, "A transaction cannot be waited for from its own completion");
    // Address 0 is a broadcast, which gets no reply, so the blocking write throws instead of
    // waiting.
    Client.SetServerAddress(0);
    EXPECT_EQ(ErrorOf([&] { Client.WriteSingleRegisterSync(1, 2, 10s); }),
              "A broadcast has no reply to wait for");
    // Both refusals must come at once rather than after their 10s limits.
    EXPECT_LT(std::chrono::steady_clock::now() - Start, 5s);
}

TEST_F(SyncOnLine, AHandlerThatRaisesStillEndsTheWait) {
    std::vector<std::string> Shown;
    // Handler errors are routed to this function for the length of the call; the previous one is
    // put back before any expectation runs.
    auto Previous = SetApplicationExceptionHandler(
        [&](TComponent*, std::exception_ptr E) { Shown.push_back(ExceptionMessage(E)); });
    Client.OnHoldingRegistersRead = [](TComponent*, const TTransactionInfo&, std::uint16_t, std::uint16_t,
                                       const TRegValues&) { throw std::runtime_error("handler failed"); };
    const auto R = Client.ReadHoldingRegistersSync(1, 1, 5s);
    SetApplicationExceptionHandler(Previous);
    // The handler's error does not change the outcome: the wait still returns the completed result
    // with its value.
    EXPECT_TRUE(R.Ok());
    EXPECT_EQ(R.Registers, TRegValues{2});
    EXPECT_EQ(Shown, std::vector<std::string>{"handler failed"});
    EXPECT_TRUE(Processed.empty()); // the handler's error skips OnTransactionProcessed, as always
}

TEST_F(SyncOnLine, RefusedInServerModeAndOffTheMainThread) {
    TModbusClient OnServerLine;
    // A client attached to a connection in server mode cannot wait, with or without a request.
    OnServerLine.SetConnection(&ServerLine);
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { OnServerLine.WaitFor(0, 10s); }),
              "A transaction cannot be waited for in server mode");
    EXPECT_EQ(ErrorOf([&] { OnServerLine.ReadHoldingRegistersSync(0, 1, 10s); }),
              "A transaction cannot be waited for in server mode");
    EXPECT_LT(std::chrono::steady_clock::now() - Start, 5s);    // refused, not waited out
    // The refused blocking call leaves nothing pending on the server line.
    EXPECT_EQ(ServerLine.CountPendingTransactions(nullptr), 0); // nothing was queued

    std::string Error;
    // The call runs on a second thread; join before reading Error so the result is written first.
    std::thread Other([&] { Error = ErrorOf([&] { Client.WaitFor(0, 10s); }); });
    Other.join();
    EXPECT_EQ(Error, "The library is called from a thread other than its main thread");
}

// --- Dropped transactions ----------------------------------------------------------

// A client on a pty whose far end is the test: nothing answers unless told.
class DroppedOnLine : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The test plays the far end itself by reading and writing the pty's master side.
        Line.SetPort(Pty.SlavePath());
        // With no parity, a holding-register query is an 8-byte RTU frame: address, function, two
        // address bytes, two count bytes and a two-byte CRC.
        Line.SetParity(psNone);
        Line.SetReceiveTimeout(300);
        // The parameter turns completion of dropped transactions on or off; each test below checks
        // both settings.
        Line.SetCompleteDroppedTransactions(GetParam());
        Client.SetConnection(&Line);
        Client.SetServerAddress(5);
        Client.OnTransactionProcessed = [this](TComponent*, const TTransactionInfo& I, std::uint8_t, bool) {
            Processed.push_back(I);
        };
        Client.OnHoldingRegistersRead = [this](TComponent*, const TTransactionInfo&, std::uint16_t,
                                               std::uint16_t, const TRegValues&) { ++Typed; };
        Line.Open();
    }
    void TearDown() override {
        Line.Close();
        PumpFor(20ms);
    }

    bool On() const { return GetParam(); }

    // The cancelled completions seen, as "ID reason".
    std::vector<std::string> Cancellations() const {
        std::vector<std::string> S;
        for (const auto& I : Processed) {
            // Each cancelled completion is also checked to carry no reply.
            if (I.Cancelled != crNone) {
                EXPECT_EQ(I.Reply, srNone);
                S.push_back(std::to_string(I.ID) + " " + CancelReasonName(I.Cancelled));
            }
        }
        return S;
    }

    TPtyPair Pty;
    TModbusConnection Line;
    TModbusClient Client;
    std::vector<TTransactionInfo> Processed;
    int Typed = 0;
};

TEST_P(DroppedOnLine, CloseWithRequestsQueued) {
    // Three queued reads get IDs 0, 1 and 2; only the first can be on the line at a time.
    for (int I = 0; I < 3; ++I)
        Client.ReadHoldingRegisters(0, 1, nullptr);
    // Reading the 8 bytes confirms the first query has been sent before the close.
    EXPECT_EQ(Pty.Read(8, 2000ms).size(), 8u); // the first is on the line
    Line.Close();                              // it runs out its reply timeout first
    PumpFor(200ms);
    // With the setting on, each of the three completes once as closed, in ID order; with it off
    // nothing is reported.
    if (On())
        EXPECT_EQ(Cancellations(), (std::vector<std::string>{"0 connection closed", "1 connection closed",
                                                             "2 connection closed"}));
    else
        EXPECT_TRUE(Processed.empty());
    EXPECT_EQ(Typed, 0);
    // Completed once each: nothing more comes.
    PumpFor(100ms);
    // No second completion follows for any of them.
    EXPECT_EQ(Processed.size(), On() ? 3u : 0u);
}

TEST_P(DroppedOnLine, DiscardAndAddressChange) {
    // A reply timeout this long keeps the query already sent pending until the reply written
    // below.
    Line.SetReceiveTimeout(2000);
    const auto OnLine = Client.ReadHoldingRegisters(0, 1, nullptr);
    EXPECT_EQ(Pty.Read(8, 2000ms).size(), 8u);
    Client.ReadHoldingRegisters(1, 1, nullptr);
    Client.ReadHoldingRegisters(2, 1, nullptr);
    // Discarding drops the two queued requests; the one already on the line stays until it is
    // answered or times out.
    Line.DiscardPendingTransactions(&Client);
    const auto Third = Client.ReadHoldingRegisters(3, 1, nullptr);
    // Changing the server address drops the newly queued third request, and the query in flight is
    // marked as discarded too.
    Client.SetServerAddress(6); // drops the third; the one on the line is no longer this address's
    PumpFor(100ms);
    // The reply to the query in flight still arrives, with value 42 from address 5.
    Pty.Write(QuorvelTest::RtuFrame({5, 3, 2, 0, 42})); // its reply still comes
    // The wait ends only when the expected completions are in and nothing remains pending on the
    // line.
    ASSERT_TRUE(PumpUntil(
        [&] { return Processed.size() == (On() ? 4u : 0u) && Line.CountPendingTransactions(nullptr) == 0; },
        3000ms));
    PumpFor(200ms);
    if (On())
        EXPECT_EQ(Cancellations(), (std::vector<std::string>{"1 discarded", "2 discarded", "3 discarded",
                                                             std::to_string(OnLine) + " discarded"}));
    else
        EXPECT_TRUE(Processed.empty());
    EXPECT_EQ(Typed, 0);
    (void)Third;
}

TEST_P(DroppedOnLine, PortLostUnderAWait) {
    // With a port-lost handler assigned, losing the port is reported to it instead of raising an
    // error.
    Line.OnPortLost = [](TComponent*, const std::string&, const std::string&) {}; // handled: no error
    const auto ID = Client.ReadHoldingRegisters(0, 1, nullptr);
    const auto Queued = Client.ReadHoldingRegisters(1, 1, nullptr);
    EXPECT_EQ(Pty.Read(8, 2000ms).size(), 8u);
    // Closing the master end makes the client's port fail under the pending query.
    Pty.CloseMaster();
    const auto Start = std::chrono::steady_clock::now();
    // The wait ends on the loss, not on its 20s limit.
    const auto R = Client.WaitFor(ID, 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - Start, 10s); // ended by the loss, not the limit
    // The status follows the setting, but the result carries the port-lost reason either way.
    EXPECT_EQ(R.Status, On() ? wsCompleted : wsDropped);
    EXPECT_EQ(R.Info.Cancelled, crPortLost);
    EXPECT_EQ(R.Info.Reply, srNone);
    EXPECT_EQ(ReplyText(R.Info), "cancelled (port lost)");
    // After the loss the connection is no longer active.
    EXPECT_FALSE(Line.Active());
    PumpFor(200ms);
    if (On())
        EXPECT_EQ(Cancellations(), (std::vector<std::string>{std::to_string(ID) + " port lost",
                                                             std::to_string(Queued) + " port lost"}));
    else
        EXPECT_TRUE(Processed.empty());
    EXPECT_EQ(Typed, 0);
}

TEST_P(DroppedOnLine, CloseFromAHandlerEndsAWait) {
    // The application closes the connection as the first query goes out.
    Line.OnFrameSend = [this](TComponent*, const TFrameData&) {
        // Closing happens only once, since Close can trigger no second send and the check skips an
        // inactive line.
        if (Line.Active())
            Line.Close();
    };
    Client.ReadHoldingRegisters(0, 1, nullptr);
    const auto Waited = Client.ReadHoldingRegisters(1, 1, nullptr);
    // The awaited request is never sent: the close on the first query ends it, and its result
    // carries the closed reason.
    const auto R = Client.WaitFor(Waited, 20s);
    EXPECT_EQ(R.Status, On() ? wsCompleted : wsDropped);
    EXPECT_EQ(R.Info.Cancelled, crClosed);
    EXPECT_EQ(ReplyText(R.Info), "cancelled (connection closed)");
    // After the close a wait ends at once: with the setting off nothing can complete.
    if (!On()) {
        // With the setting off and the line closed, waiting for an ID that was never issued
        // returns dropped at once instead of running out its limit.
        EXPECT_EQ(Client.WaitFor(Waited + 1, 20s).Status, wsDropped);
    }
}

INSTANTIATE_TEST_SUITE_P(Setting, DroppedOnLine, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "On" : "Off"; });

TEST(OutcomeNames, EveryOutcomeHasOne) {
    const std::pair<TServerReply, const char*> Replies[] = {
        {srNone, "no reply"},
        {srInvalidFrame, "invalid frame"},
        {srUnexpectedReply, "unexpected reply"},
        {srUnmatchedReply, "unmatched reply"},
        {srExceptionReply, "exception reply"},
        {srNormalReply, "normal reply"},
        // A value past the list (within the enumeration's range: 42 would be
        // undefined behaviour, as the sanitizer says).
        {static_cast<TServerReply>(7), "unknown"},
    };
    // ReplyText gives the same name as ServerReplyName when the transaction is not cancelled.
    for (auto [Reply, Name] : Replies) {
        EXPECT_STREQ(ServerReplyName(Reply), Name);
        TTransactionInfo Info;
        Info.Reply = Reply;
        EXPECT_EQ(ReplyText(Info), Name);
    }
    const std::pair<TCancelReason, const char*> Cancels[] = {
        {crClosed, "cancelled (connection closed)"},
        {crDiscarded, "cancelled (discarded)"},
        {crPortLost, "cancelled (port lost)"},
    };
    // A cancel reason takes precedence over the reply in ReplyText, whose reply is left at its
    // default here.
    for (auto [Reason, Text] : Cancels) {
        TTransactionInfo Info;
        Info.Cancelled = Reason;
        EXPECT_EQ(ReplyText(Info), Text);
    }
    EXPECT_STREQ(CancelReasonName(crNone), "");
}

} // namespace
