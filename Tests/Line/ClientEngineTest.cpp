// The client engine against a scripted server on a pty pair: attempts and
// verdicts, skipping foreign frames, echoes, broadcasts, the close, and the
// hand-off to the client's events.

#include "Support/ClientFixture.h"

#include <thread>

using namespace Quorvel;
using namespace QuorvelTest;
using Clock = std::chrono::steady_clock;

namespace {

// Address 1, function 3, start register 0, count 1. The reply's byte count 2 carries 0x002A = 42.
const TBytes ReadOneRegister = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
const TBytes OneRegisterReply = {0x01, 0x03, 0x02, 0x00, 0x2A};

} // namespace

// Three attempts of 100 each must take at least 300 in all. Retries counts every attempt, the
// first included, so a silent server ends with 3 and verdict srNone.
TEST_F(ClientOnPty, SilentServerIsAskedMaxRetriesTimesThenReportedOnce) {
    Connection.SetMaxRetries(3);
    Connection.SetReceiveTimeout(100);
    Connection.SetRefetchDelay(10);
    Connection.Open();
    const auto Start = Clock::now();
    const auto Id = Client.ReadHoldingRegisters(0, 1, nullptr);
    for (int I = 0; I < 3; ++I)
        EXPECT_EQ(Query(), RtuFrame(ReadOneRegister)) << "attempt " << I + 1;
    ASSERT_TRUE(AwaitCompletions(1));
    EXPECT_GE(Clock::now() - Start, 300ms);
    EXPECT_EQ(Done[0].ID, Id);
    EXPECT_EQ(Done[0].Reply, srNone);
    EXPECT_EQ(Done[0].Retries, 3u);
    // Waiting 100 on the line, then 50 more on the main thread, shows no fourth attempt and no
    // second completion.
    EXPECT_TRUE(Query(100ms).empty()); // no fourth attempt
    PumpFor(50ms);
    EXPECT_EQ(Done.size(), 1u);
}

TEST_F(ClientOnPty, DamagedReplyIsRetriedAndBothFramesAreSeen) {
    Connection.SetMaxRetries(3);
    Connection.Open();
    TRegValues Values;
    Client.OnHoldingRegistersRead = [&](TComponent*, const TTransactionInfo&, std::uint16_t, std::uint16_t,
                                        const TRegValues& V) { Values = V; };
    Client.ReadHoldingRegisters(0, 1, nullptr);
    Query();
    // The frame is spoiled by flipping every bit of its last byte and written as is. The engine
    // discards it and sends the query again.
    TBytes Bad = RtuFrame(OneRegisterReply);
    Bad.back() ^= 0xFF;
    Pty.Write(Bad);
    Query();
    Answer(OneRegisterReply);
    ASSERT_TRUE(AwaitCompletions(1));
    EXPECT_EQ(Done[0].Reply, srNormalReply);
    EXPECT_EQ(Done[0].Retries, 2u);
    EXPECT_EQ(Values, TRegValues{42});
    // The damaged frame still reaches the log as received, before the resend. "processed 3"
    // carries the function code, as "processed 17 custom" does for 0x11 further down.
    const std::vector<std::string> Expected = {"send " + Hex(RtuFrame(ReadOneRegister)),
                                               "receive " + Hex(Bad),
                                               "send " + Hex(RtuFrame(ReadOneRegister)),
                                               "receive " + Hex(RtuFrame(OneRegisterReply)), "processed 3"};
    EXPECT_EQ(Log, Expected);
}

// A reply to the read below, with the verdict, the mapped exception and the raw exception code its
// completion must carry.
struct TVerdictCase {
    const char* Name;
    TBytes Reply;
    TServerReply Verdict;
    TServerException Exception;
    std::uint8_t Code;
};

TEST_F(ClientOnPty, AnsweredRepliesAreNeverRetried) {
    Connection.SetMaxRetries(5);
    Connection.Open();
    // Code 2 maps to seIllegalDataAddress. 0x0B has no mapping: it becomes seUnknown while its raw
    // code is kept. A function-4 reply to a function-3 query is unmatched.
    const TVerdictCase Cases[] = {
        {"exception 2", {0x01, 0x83, 0x02}, srExceptionReply, seIllegalDataAddress, 2},
        {"exception 0x0B", {0x01, 0x83, 0x0B}, srExceptionReply, seUnknown, 0x0B},
        {"other function code", {0x01, 0x04, 0x02, 0x00, 0x2A}, srUnmatchedReply, seUnknown, 0},
        {"0x83 of the wrong length", {0x01, 0x83, 0x02, 0x00}, srNormalReply, seUnknown, 0},
    };
    for (const auto& C : Cases) {
        Done.clear();
        Client.ReadHoldingRegisters(0, 1, nullptr);
        Query();
        Answer(C.Reply);
        ASSERT_TRUE(AwaitCompletions(1)) << C.Name;
        // Five retries are allowed, yet each answered case shows a single attempt.
        EXPECT_EQ(Done[0].Retries, 1u) << C.Name;
        EXPECT_EQ(Done[0].Exception, C.Exception) << C.Name;
        EXPECT_EQ(Done[0].ExceptionCode, C.Code) << C.Name;
        // The engine takes a 0x83 frame of the wrong length for a normal reply;
        // the decoder then finds it does not answer the request.
        EXPECT_EQ(Done[0].Reply, C.Verdict == srNormalReply ? srUnmatchedReply : C.Verdict) << C.Name;
        // No second query appears, so an answer of any kind ends the transaction.
        EXPECT_TRUE(Query(50ms).empty()) << C.Name;
    }
}

TEST_F(ClientOnPty, FrameFromAnotherServerIsSkippedUnlessPromiscuous) {
    Connection.Open();
    Client.ReadHoldingRegisters(0, 1, nullptr);
    Query();
    // Server 9's frame is skipped and the wait goes on within the same attempt. That is why
    // Retries stays 1 and the completion names address 1.
    Answer({0x09, 0x03, 0x02, 0x00, 0x07});
    std::this_thread::sleep_for(60ms); // two frames, not one
    Answer(OneRegisterReply);
    ASSERT_TRUE(AwaitCompletions(1));
    EXPECT_EQ(Done[0].Reply, srNormalReply);
    EXPECT_EQ(Done[0].Retries, 1u);
    EXPECT_EQ(Done[0].Address, 1);

    TTransactionInfo Custom;
    TByteString Response;
    Client.OnCustomTransactionComplete = [&](TComponent*, const TTransactionInfo& Info, std::uint8_t,
                                             const TByteString&, const TByteString& R) {
        Custom = Info;
        Response = R;
    };
    // Function 0x03 with these four data bytes builds the same frame as ReadOneRegister. With
    // true, the answer from server 9 is accepted, as the reported address shows.
    Client.InitCustomTransaction(0x03, {0x00, 0x00, 0x00, 0x01}, true, nullptr);
    EXPECT_EQ(Query(), RtuFrame(ReadOneRegister));
    Answer({0x09, 0x03, 0x02, 0x00, 0x07});
    ASSERT_TRUE(AwaitCompletions(2));
    EXPECT_EQ(Custom.Reply, srNormalReply);
    EXPECT_EQ(Custom.Address, 9); // the server that answered
    // The response handed over starts after the function code: the byte count and data only.
    EXPECT_EQ(Response, (TByteString{0x02, 0x00, 0x07}));
}

TEST_F(ClientOnPty, FrameCopiesArriveWhileTheWorkerStillWaits) {
    // The copies reach the main thread without waiting for the transaction's end:
    // the query's while the reply is awaited, a skipped frame's while the next
    // one is.
    Connection.SetReceiveTimeout(3000);
    Connection.Open();
    Client.ReadHoldingRegisters(0, 1, nullptr);
    Query();
    // The 1500 wait is half the 3000 receive timeout, so the send line must arrive while the
    // worker is still waiting for a reply.
    EXPECT_TRUE(PumpUntil([&] { return Log.size() == 1; }, 1500ms));
    Answer({0x09, 0x03, 0x02, 0x00, 0x07});
    EXPECT_TRUE(PumpUntil([&] { return Log.size() == 2; }, 1500ms));
    // Both log lines arrived, yet the transaction has not completed.
    EXPECT_TRUE(Done.empty());
    ASSERT_EQ(Log.size(), 2u);
    EXPECT_EQ(Log[0], "send " + Hex(RtuFrame(ReadOneRegister)));
    EXPECT_EQ(Log[1], "receive " + Hex(RtuFrame({0x09, 0x03, 0x02, 0x00, 0x07})));
    Answer(OneRegisterReply);
    ASSERT_TRUE(AwaitCompletions(1));
    EXPECT_EQ(Done[0].Reply, srNormalReply);
    EXPECT_EQ(Log.back(), "processed 3");
}

TEST_F(ClientOnPty, PromiscuousTimeoutKeepsTheAskedAddress) {
    Connection.SetReceiveTimeout(50);
    Connection.Open();
    TTransactionInfo Custom;
    // Response starts non-empty, so finding it empty afterwards shows the handler replaced it.
    TByteString Request, Response{0xEE};
    Client.OnCustomTransactionComplete = [&](TComponent*, const TTransactionInfo& Info, std::uint8_t,
                                             const TByteString& Q, const TByteString& R) {
        Custom = Info;
        Request = Q;
        Response = R;
    };
    Client.InitCustomTransaction(0x41, {}, true, nullptr);
    EXPECT_EQ(Query(), RtuFrame({0x01, 0x41}));
    ASSERT_TRUE(AwaitCompletions(1));
    EXPECT_EQ(Custom.Reply, srNone);
    // No server answered a timed-out request, so the address reported stays the one asked, 1.
    EXPECT_EQ(Custom.Address, 1);
    EXPECT_TRUE(Request.empty());
    EXPECT_TRUE(Response.empty());
}

TEST_F(ClientOnPty, BroadcastIsWrittenOnceWithoutAnyEvent) {
    Connection.SetMaxRetries(3);
    Connection.SetTurnaroundDelay(50);
    Connection.Open();
    bool Fired = false;
    Client.OnSingleRegisterWrite = [&](auto&&...) { Fired = true; };
    // Address 0 is the broadcast address. The write is sent once despite three retries, never
    // awaited and never reported.
    Client.SetServerAddress(0);
    Client.WriteSingleRegister(7, 0x1234, nullptr);
    // This coil write goes straight through the connection and also goes to address 0, as the
    // second query shows.
    Connection.WriteSingleCoil(3, true, nullptr);
    EXPECT_EQ(Query(), RtuFrame({0x00, 0x06, 0x00, 0x07, 0x12, 0x34}));
    const auto First = Clock::now();
    EXPECT_EQ(Query(), RtuFrame({0x00, 0x05, 0x00, 0x03, 0xFF, 0x00}));
    EXPECT_GE(Clock::now() - First, 45ms); // the turnaround delay came between them
    PumpFor(100ms);
    EXPECT_FALSE(Fired);
    EXPECT_TRUE(Done.empty());
    EXPECT_TRUE(Query(50ms).empty());
}

TEST_F(ClientOnPty, CustomTransactionToAddressZeroIsAwaited) {
    Connection.Open();
    Client.SetServerAddress(0);
    // A custom transaction to address 0 is awaited, unlike the broadcast write above, and its
    // answer is processed as function 17.
    Client.InitCustomTransaction(0x11, {}, false, nullptr);
    EXPECT_EQ(Query(), RtuFrame({0x00, 0x11}));
    Answer({0x00, 0x11, 0x01, 0xAB});
    ASSERT_TRUE(AwaitCompletions(1));
    EXPECT_EQ(Done[0].Reply, srNormalReply);
    EXPECT_EQ(Log.back(), "processed 17 custom");
}

TEST_F(ClientOnPty, EchoOfTheQueryIsRemoved) {
    Connection.SetEchoQueryBeforeReply(true);
    Connection.Open();
    const TBytes Echo = RtuFrame(ReadOneRegister);
    const TBytes Reply = RtuFrame(OneRegisterReply);
    // Echo and reply in one burst, then as two frames, then a line without echo.
    for (int Shape = 0; Shape < 3; ++Shape) {
        Log.clear();
        Done.clear();
        Client.ReadHoldingRegisters(0, 1, nullptr);
        Query();
        if (Shape == 0) {
            TBytes Both = Echo;
            Both.insert(Both.end(), Reply.begin(), Reply.end());
            Pty.Write(Both);
        } else if (Shape == 1) {
            Pty.Write(Echo);
            // The pause makes the echo and the reply arrive as separate frames.
            std::this_thread::sleep_for(60ms);
            Pty.Write(Reply);
        } else {
            // With no echo at all, the reply is still taken rather than discarded as the expected
            // echo.
            Pty.Write(Reply);
        }
        ASSERT_TRUE(AwaitCompletions(1)) << Shape;
        EXPECT_EQ(Done[0].Reply, srNormalReply) << Shape;
        EXPECT_EQ(Log[1], "receive " + Hex(Reply)) << Shape;
    }
}

// Only the first frame after the query can be its echo. A write's reply repeats
// its query byte for byte, so after a frame from another server it must still
// count as the reply.
TEST_F(ClientOnPty, OnlyTheFirstFrameIsTakenForTheEcho) {
    Connection.SetEchoQueryBeforeReply(true);
    Connection.Open();
    Client.WriteSingleRegister(5, 0x1234, nullptr);
    const TBytes Q = Query();
    ASSERT_EQ(Q, RtuFrame({0x01, 0x06, 0x00, 0x05, 0x12, 0x34}));
    Pty.Write(Q);                                 // the echo
    std::this_thread::sleep_for(60ms);            // frames apart
    Answer({0x07, 0x06, 0x00, 0x05, 0x12, 0x34}); // another server's
    std::this_thread::sleep_for(60ms);
    Pty.Write(Q); // the reply
    ASSERT_TRUE(AwaitCompletions(1));
    // Only the third frame completes it. The first after the query is the echo, and server 7's
    // frame is skipped. The identical copy after that is the reply.
    EXPECT_EQ(Done[0].Reply, srNormalReply);
}

// An ASCII frame ends at its LF; a reply that arrives in the same read as the
// echo before it is the next frame, not lost.
TEST_F(ClientOnPty, AsciiReplyInTheSameReadAsTheEchoIsKept) {
    // Builds an ASCII frame: a colon, two upper-case hex digits per byte, the LRC, then CR LF. For
    // example, ReadOneRegister's bytes sum to 5, giving LRC 0xFB and ":010300000001FB\r\n".
    auto Ascii = [](const TBytes& Body) {
        std::uint8_t Sum = 0;
        for (auto B : Body)
            Sum = static_cast<std::uint8_t>(Sum + B);
        std::string S = ":";
        for (auto B : Body) {
            S += "0123456789ABCDEF"[B >> 4];
            S += "0123456789ABCDEF"[B & 15];
        }
        // Negating the 8-bit sum makes the bytes plus the LRC add up to 0 modulo 256.
        const auto Lrc = static_cast<std::uint8_t>(-Sum);
        S += "0123456789ABCDEF"[Lrc >> 4];
        S += "0123456789ABCDEF"[Lrc & 15];
        S += "\r\n";
        return TBytes(S.begin(), S.end());
    };
    Connection.SetTransmissionMode(tmASCII);
    Connection.SetEchoQueryBeforeReply(true);
    Connection.Open();
    Client.ReadHoldingRegisters(0, 1, nullptr);
    const TBytes Q = Query();
    ASSERT_EQ(Q, Ascii(ReadOneRegister));
    TBytes Both = Q;
    const TBytes Reply = Ascii(OneRegisterReply);
    Both.insert(Both.end(), Reply.begin(), Reply.end());
    // Echo and reply go out in one write, so the engine sees both in one read.
    Pty.Write(Both);
    ASSERT_TRUE(AwaitCompletions(1));
    EXPECT_EQ(Done[0].Reply, srNormalReply);
}

TEST_F(ClientOnPty, CloseWaitsForTheTransactionOnTheLine) {
    // Two attempts of 300 each. The close comes right after the first query is seen, so it waits
    // out nearly two full attempts; 450 is the floor checked.
    Connection.SetMaxRetries(2);
    Connection.SetReceiveTimeout(300);
    Connection.Open();
    Client.ReadHoldingRegisters(0, 1, nullptr);
    Client.ReadHoldingRegisters(1, 1, nullptr); // still queued at the close: freed silently
    Query();
    const auto Start = Clock::now();
    Connection.Close();
    EXPECT_GE(Clock::now() - Start, 450ms); // the rest of the first attempt and all of the second
    PumpFor(50ms);
    EXPECT_TRUE(Done.empty()); // closed meanwhile: handed back to no one
}

TEST_F(ClientOnPty, NextQueryWaitsForTheRefetchDelay) {
    // Two reads are queued back to back. The second must not go out until 200 after the first
    // reply.
    Connection.SetRefetchDelay(200);
    Connection.Open();
    Client.ReadHoldingRegisters(0, 1, nullptr);
    Client.ReadHoldingRegisters(0, 1, nullptr);
    Query();
    Answer(OneRegisterReply);
    const auto Answered = Clock::now();
    Query();
    EXPECT_GE(Clock::now() - Answered, 190ms);
    Answer(OneRegisterReply);
    ASSERT_TRUE(AwaitCompletions(2));
}

TEST_F(ClientOnPty, ServerAddressChangeDropsTheCompletion) {
    Connection.Open();
    bool Fired = false;
    Client.OnHoldingRegistersRead = [&](auto&&...) { Fired = true; };
    Client.ReadHoldingRegisters(0, 1, nullptr);
    Client.ReadHoldingRegisters(0, 1, nullptr);
    Query();
    Client.SetServerAddress(2); // the queued one is discarded, the one on the line is orphaned
    // The queued read was discarded, so nothing is left pending.
    EXPECT_EQ(Connection.CountPendingTransactions(nullptr), 0);
    Answer(OneRegisterReply);
    // The orphaned read's reply still arrives, yet no event fires and no further query follows.
    PumpFor(150ms);
    EXPECT_FALSE(Fired);
    EXPECT_TRUE(Done.empty());
    EXPECT_TRUE(Query(50ms).empty());
}

TEST_F(ClientOnPty, HandlerErrorIsShownOnceAndTheNextTransactionCompletes) {
    std::vector<std::string> Shown;
    // The previous handler is kept so it can be restored at the end. The replacement records each
    // message it is asked to show.
    auto Previous = SetApplicationExceptionHandler(
        [&](TComponent*, std::exception_ptr E) { Shown.push_back(ExceptionMessage(E)); });
    Connection.Open();
    int Calls = 0;
    Client.OnHoldingRegistersRead = [&](auto&&...) {
        if (++Calls == 1)
            throw std::runtime_error("handler failed");
    };
    Client.ReadHoldingRegisters(0, 1, nullptr);
    Query();
    Answer(OneRegisterReply);
    // This waits on the call count, not a completion, because the failing call never reaches
    // OnTransactionProcessed.
    ASSERT_TRUE(PumpUntil([&] { return Calls == 1; }));
    Client.ReadHoldingRegisters(0, 1, nullptr);
    Query();
    Answer(OneRegisterReply);
    ASSERT_TRUE(AwaitCompletions(1)); // only the second reaches OnTransactionProcessed
    SetApplicationExceptionHandler(Previous);
    EXPECT_EQ(Calls, 2);
    // The message is shown exactly once, and the failure did not stop the second transaction.
    EXPECT_EQ(Shown, std::vector<std::string>{"handler failed"});
}

TEST_F(ClientOnPty, EventOrderWithTimeoutAccounting) {
    Connection.SetReceiveTimeout(30);
    Connection.SetMaxRetries(2);
    Connection.Open();
    Client.SetMaxConsecutiveTimeouts(3);
    std::vector<std::string> Order;
    Client.OnHoldingRegistersRead = [&](auto&&...) { Order.push_back("read"); };
    Client.OnTransactionProcessed = [&](auto&&...) { Order.push_back("processed"); };
    Client.OnConsecutiveTimeoutLimitExceed = [&](TComponent*) {
        Order.push_back("limit, count " + std::to_string(Client.ConsecutiveTimeoutCount()));
    };
    Client.ReadHoldingRegisters(0, 1, nullptr);
    // The read event fires even on a timeout, followed by OnTransactionProcessed, so each read
    // adds two entries.
    ASSERT_TRUE(PumpUntil([&] { return Order.size() == 2; }));
    // The counter counts attempts, not transactions. One read with two timed-out attempts leaves
    // it at 2.
    EXPECT_EQ(Client.ConsecutiveTimeoutCount(), 2u);
    Client.ReadHoldingRegisters(0, 1, nullptr); // 2 + 2 > 3
    ASSERT_TRUE(PumpUntil([&] { return Order.size() == 5; }));
    // The limit event comes after the transaction's own events, and it already sees the count back
    // at 0.
    EXPECT_EQ(Order, (std::vector<std::string>{"read", "processed", "read", "processed", "limit, count 0"}));

    // An answer, even an exception, resets the counter.
    Client.ReadHoldingRegisters(0, 1, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Order.size() == 7; }));
    // Counting restarted from 0 after the limit. One more timed-out read brings it to 2 without
    // reaching the limit again.
    EXPECT_EQ(Client.ConsecutiveTimeoutCount(), 2u);
    Connection.SetReceiveTimeout(500);
    Client.ReadHoldingRegisters(0, 1, nullptr);
    Query();
    // Exception code 4 answers the first attempt. The read event still fires for it, which makes
    // nine entries.
    Answer({0x01, 0x83, 0x04});
    ASSERT_TRUE(PumpUntil([&] { return Order.size() == 9; }));
    EXPECT_EQ(Client.ConsecutiveTimeoutCount(), 0u);
}

TEST_F(ClientOnPty, AddressScopeSendsToAnotherServerWithoutDroppingTheQueue) {
    Connection.Open();
    std::vector<std::pair<std::uint8_t, TRegValues>> Read;
    Client.OnHoldingRegistersRead = [&](TComponent*, const TTransactionInfo& Info, std::uint16_t,
                                        std::uint16_t,
                                        const TRegValues& V) { Read.emplace_back(Info.Address, V); };
    const auto First = Client.ReadHoldingRegisters(0, 1, nullptr); // to ServerAddress 1
    std::uint32_t Second = 0;
    std::uint32_t Third = 0;
    {
        // The scope changes only RequestAddress, and leaving a nested scope restores the enclosing
        // one. ServerAddress stays 1 and nothing queued is dropped, unlike with SetServerAddress.
        TServerAddressScope To7(Client, 7);
        EXPECT_EQ(Client.RequestAddress(), 7);
        Second = Client.ReadHoldingRegisters(0, 1, nullptr);
        {
            TServerAddressScope To9(Client, 9);
            Third = Client.ReadHoldingRegisters(0, 1, nullptr);
        }
        EXPECT_EQ(Client.RequestAddress(), 7);
    }
    EXPECT_EQ(Client.ServerAddress(), 1);
    EXPECT_EQ(Client.RequestAddress(), 1);
    // Each goes to its own address, in order; the queue kept all three.
    EXPECT_EQ(Query(), RtuFrame(ReadOneRegister));
    Answer(OneRegisterReply);
    EXPECT_EQ(Query(), RtuFrame({0x07, 0x03, 0x00, 0x00, 0x00, 0x01}));
    Answer({0x07, 0x03, 0x02, 0x00, 0x07});
    EXPECT_EQ(Query(), RtuFrame({0x09, 0x03, 0x00, 0x00, 0x00, 0x01}));
    Answer({0x09, 0x03, 0x02, 0x00, 0x09});
    ASSERT_TRUE(AwaitCompletions(3));
    EXPECT_EQ(Done[0].ID, First);
    EXPECT_EQ(Done[1].ID, Second);
    EXPECT_EQ(Done[2].ID, Third);
    for (const auto& Info : Done)
        EXPECT_EQ(Info.Reply, srNormalReply);
    const std::vector<std::pair<std::uint8_t, TRegValues>> Expected = {
        {1, TRegValues{42}}, {7, TRegValues{7}}, {9, TRegValues{9}}};
    // Info.Address names each answering server, so the values 42, 7 and 9 are paired with 1, 7 and
    // 9.
    EXPECT_EQ(Read, Expected);
}

TEST_F(ClientOnPty, AScopedRequestOnTheLineStillCompletesAfterServerAddressChanges) {
    Connection.Open();
    {
        TServerAddressScope To7(Client, 7);
        Client.ReadHoldingRegisters(0, 1, nullptr);
    }
    EXPECT_EQ(Query(), RtuFrame({0x07, 0x03, 0x00, 0x00, 0x00, 0x01}));
    // The read on the line was scoped to 7. Unlike the unscoped case in
    // ServerAddressChangeDropsTheCompletion, this change does not orphan it.
    Client.SetServerAddress(2);
    Answer({0x07, 0x03, 0x02, 0x00, 0x07});
    ASSERT_TRUE(AwaitCompletions(1));
    EXPECT_EQ(Done[0].Address, 7);
    EXPECT_EQ(Done[0].Reply, srNormalReply);
}

TEST_F(ClientOnPty, ARequestFromTheAfterCloseHandlerIsRefused) {
    Connection.Open();
    std::string Error;
    // A request from inside the after-close handler throws EQuorvelError. It is caught here, so
    // the close still runs to its end.
    Connection.OnAfterClose = [&](TComponent*) {
        try {
            Client.ReadHoldingRegisters(0, 1, nullptr);
        } catch (const EQuorvelError& E) {
            Error = E.what();
        }
    };
    Connection.Close();
    EXPECT_FALSE(Error.empty());
    EXPECT_FALSE(Connection.Active());
    // Nothing reached the line.
    EXPECT_TRUE(Query(100ms).empty());
}
