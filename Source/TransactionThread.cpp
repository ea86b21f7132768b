// The worker thread of a connection: its life, its queue and its loops.

#include "detail/TransactionThread.h"

#include "ModbusClient.h"
#include "detail/Event.h"
#include "detail/Line.h"
#include "detail/MainThreadQueue.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace Quorvel::detail {

TTransactionThread::TTransactionThread(TModbusConnection& AConnection)
    : FConnection(AConnection), FInterimBufferSize(AConnection.InterimBufferSize()) {
    FInputBuffer.resize(static_cast<std::size_t>(FInterimBufferSize));
    FOutputBuffer.resize(static_cast<std::size_t>(FInterimBufferSize));
    SetPriority(AConnection.ThreadPriority());
    Start();
}

TTransactionThread::~TTransactionThread() {
    Stop();
    std::lock_guard Lock(FQueueLock);
    FTransactionQueue.clear();
}

void TTransactionThread::Stop() {
    Terminate();
    // Wake whatever the loop waits on: the queue event in client mode, the break
    // event for a receive without time limit (both modes).
    FConnection.FBreakEvent->Set();
    FEvent.Set();
    std::this_thread::yield();
    WaitFor();
}

std::vector<std::unique_ptr<TModbusTransaction>> TTransactionThread::StopAndTakeAll() {
    Stop();
    std::vector<std::unique_ptr<TModbusTransaction>> Taken = std::move(FLostTransactions);
    FLostTransactions.clear();
    std::lock_guard Lock(FQueueLock);
    for (auto& T : FTransactionQueue)
        Taken.push_back(std::move(T));
    FTransactionQueue.clear();
    return Taken;
}

std::vector<std::unique_ptr<TModbusTransaction>>
TTransactionThread::TakePendingTransactions(const TModbusClient* Client) {
    std::vector<std::unique_ptr<TModbusTransaction>> Taken;
    std::lock_guard Lock(FQueueLock);
    for (auto It = FTransactionQueue.begin(); It != FTransactionQueue.end();) {
        if (Client == nullptr || (*It)->Originator == Client) {
            Taken.push_back(std::move(*It));
            It = FTransactionQueue.erase(It);
        } else {
            ++It;
        }
    }
    return Taken;
}

void TTransactionThread::Enqueue(std::unique_ptr<TModbusTransaction> Transaction) {
    {
        std::lock_guard Lock(FQueueLock);
        FTransactionQueue.push_back(std::move(Transaction));
    }
    FEnqueued.store(true, std::memory_order_release);
    FEvent.Set();
}

bool TTransactionThread::AwaitQueued() {
    // An application that sends its next request from the last one's
    // completion does so within microseconds: watched for a moment, it goes
    // out without the worker sleeping and being woken for it.
    const auto Until = std::chrono::steady_clock::now() + QueueSpin;
    while (!Terminated() && std::chrono::steady_clock::now() < Until) {
        if (FEnqueued.exchange(false, std::memory_order_acquire))
            return true;
    }
    return false;
}

std::unique_ptr<TModbusTransaction> TTransactionThread::Dequeue() {
    std::lock_guard Lock(FQueueLock);
    if (FTransactionQueue.empty())
        return nullptr;
    auto T = std::move(FTransactionQueue.front());
    FTransactionQueue.pop_front();
    return T;
}

std::int32_t TTransactionThread::CountPendingTransactions(const TModbusClient* Client) const {
    std::lock_guard Lock(FQueueLock);
    if (Client == nullptr)
        return static_cast<std::int32_t>(FTransactionQueue.size());
    // By address, not originator: another client's requests to the same server count too.
    std::int32_t Count = 0;
    for (const auto& T : FTransactionQueue) {
        if (T->Info.Address == Client->ServerAddress())
            ++Count;
    }
    return Count;
}

void TTransactionThread::DiscardPendingTransactions(const TModbusClient* Client) {
    std::lock_guard Lock(FQueueLock);
    if (Client == nullptr) {
        FTransactionQueue.clear();
        return;
    }
    for (auto It = FTransactionQueue.end(); It != FTransactionQueue.begin();) {
        --It;
        if ((*It)->Originator == Client)
            It = FTransactionQueue.erase(It);
    }
}

std::vector<std::vector<std::uint8_t>> TTransactionThread::QueuedQueries() const {
    std::lock_guard Lock(FQueueLock);
    std::vector<std::vector<std::uint8_t>> Queries;
    for (const auto& T : FTransactionQueue) {
        const auto& Q = T->QueryBuffer();
        Queries.emplace_back(Q.StartPtr(), Q.StartPtr() + Q.Size());
    }
    return Queries;
}

void TTransactionThread::Execute() {
    auto& C = FConnection;
    if (C.FListener)
        ServerExecuteTcp();
    else if (C.ConnectionMode() == cmServer)
        ServerExecute();
    else if (C.TransmissionMode() == tmTCP && C.MaxRequestsInFlight() > 1)
        ClientExecutePipelined();
    else
        ClientExecute();
    FlushPosted();
}

void TTransactionThread::HandleException(std::exception_ptr Error) {
    // The worker waits until the main thread has shown it.
    Synchronize([&] { ShowApplicationException(&FConnection, Error); });
}

void TTransactionThread::NotifyFrame(const std::uint8_t* Bytes, std::int32_t Count, bool Sent) {
    if (Count <= 0)
        return;
    // Posted whether or not a handler is assigned now: the handlers belong to the
    // main thread, and the dispatcher there decides.
    // A client posts without waking the main thread: a copy of a query wakes it
    // once the write is under way, a copy of a reply together with the
    // completion that follows it; every wait of the client loop is preceded by a
    // flush. A server wakes it at once, so its loop needs no flush: the main
    // thread is about to handle the query anyway, and woken before the reply is
    // written it is done before the reply's bytes need the processor.
    const bool Wake = FConnection.ConnectionMode() == cmServer;
    FConnection.FInternalWindow->Post(MsgFrameCopy, Sent ? 1 : 0,
                                      std::make_unique<TFramePayload>(Bytes, Count), Wake);
}

bool TTransactionThread::PortLost() {
    std::string Reason = FConnection.FLine ? FConnection.FLine->LostReason() : std::string();
    if (Reason.empty())
        return false;
    // The frames copied so far come first; this is the worker's last word.
    FConnection.FInternalWindow->Post(
        MsgPortLost, 0, std::make_unique<TPortLostPayload>(std::move(Reason), FConnection.FOpening));
    return true;
}

void TTransactionThread::ClientExecute() {
    // The line was purged by the open, before this thread started.
    while (!Terminated()) {
        FlushPosted();
        // Idle, the port is watched too: a pulled adapter is reported at once,
        // not at the next request.
        if (FConnection.FLine->Stream().WaitEventOrHangUp(FEvent) == wrFailed && PortLost())
            return;
        // The whole queue is drained before the next wait.
        while (!Terminated()) {
            auto T = Dequeue();
            if (!T) {
                if (AwaitQueued())
                    continue;
                break;
            }
            try {
                ProcessTransaction(std::move(T));
            } catch (...) {
                // The transaction is gone with the error; the loop goes on.
                HandleException(std::current_exception());
            }
            // The rest of the queue waits for the close that follows.
            if (PortLost())
                return;
        }
    }
}

namespace {

void SleepMs(std::uint32_t Ms) {
    if (Ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

} // namespace

void TTransactionThread::ProcessTransaction(std::unique_ptr<TModbusTransaction> T) {
    auto& C = FConnection;
    const TOnTheLine Counted(C.FLine->IsSocket());
    T->Info.Retries = 0;
    // Encoded once for all attempts.
    const std::int32_t QuerySize = C.EncodeFrame(T->QueryBuffer(), FOutputBuffer.data(), FInterimBufferSize);
    const bool Mbap = C.TransmissionMode() == tmTCP;
    // Modbus TCP has no broadcast: every request there is answered.
    const bool Broadcast = T->Info.Address == 0 && !T->Custom && !Mbap;
    FFirstTid = FNextTid;
    for (;;) {
        T->Info.Reply = srNone;
        ++T->Info.Retries;
        // Each attempt has a transaction identifier of its own; a reply to any
        // attempt of this transaction answers it.
        if (Mbap)
            Protocol::SetMbapTransactionId(FOutputBuffer.data(), FNextTid++);
        NotifyFrame(FOutputBuffer.data(), QuerySize, true);
        // Anything still arriving from before belongs to no one. Modbus TCP
        // keeps its stream whole instead: a late reply may be half in, and its
        // identifier tells it from this one's.
        if (!Mbap)
            C.PurgeLine(true, true);
        if (C.WriteFrame(FOutputBuffer.data(), QuerySize, C.SendTimeout())) {
            if (Broadcast) {
                SleepMs(C.TurnaroundDelay());
                T->Info.Reply = srNormalReply;
            } else {
                T->Info.Reply = ReceiveReply(*T, QuerySize);
            }
        }
        // A port that is gone answers no attempt: the transaction is kept for
        // the close that follows, which releases (or cancels) it with the
        // queue; it is never reported as silence.
        if (!C.FLine->LostReason().empty()) {
            if (!Broadcast)
                FLostTransactions.push_back(std::move(T));
            return;
        }
        if (const std::uint32_t Delay = C.RefetchDelay(); Delay > 0) {
            FlushPosted();
            SleepMs(Delay);
        }
        // An answer of any kind ends the transaction; silence or damage is retried.
        if (T->Info.Reply > srUnexpectedReply || T->Info.Retries >= C.MaxRetries())
            break;
    }
    if (Broadcast)
        return; // freed here: a broadcast has no completion of any kind
    C.FInternalWindow->Post(MsgTransactionDone, 0, std::make_unique<TTransactionPayload>(std::move(T)));
}

TServerReply TTransactionThread::ReceiveReply(TModbusTransaction& T, std::int32_t QuerySize) {
    auto& C = FConnection;
    std::uint8_t* In = FInputBuffer.data();
    // Two-wire adapters echo the query before the reply comes: only the first
    // frame can be the echo. A write's reply repeats its query, so a frame alike
    // after a skipped one is the reply.
    // A socket echoes nothing (and a write's reply over Modbus TCP is byte for
    // byte its query, which would be taken for the echo).
    bool EchoDue = C.EchoQueryBeforeReply() && !C.FLine->IsSocket();
    // A promiscuous custom transaction takes any reply, of a length no code tells.
    const bool ByLength = !(T.Custom && T.Promiscuous);
    // RTU frames ended by length: damage does not end the wait, as a reply
    // after a silence is taken whatever came before it; the wait ends at the
    // receive timeout, counted from the first wait.
    const bool Mbap = C.TransmissionMode() == tmTCP;
    const bool DamageSkipped = Mbap || (ByLength && C.TransmissionMode() == tmRTU &&
                                        (C.FrameEnd() == feExpectedLength || C.IsTcp()));
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(C.ReceiveTimeout());
    bool Damaged = false;
    bool Stale = false; // a reply to an earlier transaction was dropped
    for (;;) {
        FlushPosted(); // the copy of a skipped frame, before the next wait
        std::uint32_t Timeout = C.ReceiveTimeout();
        if (Damaged || Stale) {
            const auto Left =
                std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
            if (Left.count() <= 0)
                return Damaged ? srInvalidFrame : srNone;
            Timeout = static_cast<std::uint32_t>(Left.count());
        }
        std::int32_t N = C.ReceiveFrameFor(In, FInterimBufferSize, Timeout, ByLength,
                                           EchoDue ? FOutputBuffer.data() : nullptr, QuerySize);
        const bool Echo = EchoDue && N >= QuerySize &&
                          std::memcmp(In, FOutputBuffer.data(), static_cast<std::size_t>(QuerySize)) == 0;
        EchoDue = false;
        if (Echo) {
            if (N == QuerySize) {
                N = C.ReceiveFrameFor(In, FInterimBufferSize, C.ReceiveTimeout(), ByLength, nullptr, 0);
            } else {
                std::memmove(In, In + QuerySize, static_cast<std::size_t>(N - QuerySize));
                N -= QuerySize;
            }
        }
        NotifyFrame(In, N, false);
        if (N == 0)
            return Damaged ? srInvalidFrame : srNone;
        if (Mbap) {
            // A reply to an earlier transaction (one that timed out) is dropped,
            // never taken for this one's; the wait goes on to its end.
            const auto Tid = static_cast<std::uint16_t>(Protocol::MbapTransactionId(In) - FFirstTid);
            if (Tid >= static_cast<std::uint16_t>(FNextTid - FFirstTid)) {
                Stale = true;
                continue;
            }
        }
        const TServerReply Reply = JudgeReply(T, In, N);
        if (Reply == srInvalidFrame) {
            if (!DamageSkipped)
                return srInvalidFrame;
            Damaged = true;
            continue;
        }
        // A frame from another server is skipped as if it had not arrived.
        if (Reply == srUnexpectedReply)
            continue;
        return Reply;
    }
}

TServerReply TTransactionThread::JudgeReply(TModbusTransaction& T, const std::uint8_t* In, std::int32_t N) {
    auto& C = FConnection;
    if (!C.DecodeFrame(In, N, T.ReplyBuffer()))
        return srInvalidFrame;
    if (!C.IsAddressAccepted(T.QueryBuffer(), T.ReplyBuffer(), T.Promiscuous))
        return srUnexpectedReply;
    if (!C.IsSameCommand(T.QueryBuffer(), T.ReplyBuffer()))
        return srUnmatchedReply;
    if (C.IsExceptionReply(T.ReplyBuffer())) {
        C.DecodeExceptionReply(T.ReplyBuffer(), T.Info.Exception, T.Info.ExceptionCode);
        return srExceptionReply;
    }
    return srNormalReply;
}

void TTransactionThread::ServerExecute() {
    auto& C = FConnection;
    // The line was purged by the open, before this thread started.
    // One transaction for the loop's whole life, reused for every query.
    auto T = std::make_unique<TModbusTransaction>(static_cast<std::uint32_t>(C.FrameCapacity()));
    std::uint8_t* In = FInputBuffer.data();
    std::uint8_t* Out = FOutputBuffer.data();
    while (!Terminated()) {
        try {
            const std::int32_t N = C.ReceiveFrame(In, FInterimBufferSize, InfiniteTimeout);
            if (N == 0) {
                // No bytes: the close signal, a port that is gone (the loop
                // ends; the main thread closes the connection), or a wait that
                // failed otherwise. Not a frame; pace the retry so a failing
                // port does not spin, while a close still ends it at once.
                if (PortLost())
                    return;
                if (!Terminated())
                    C.FBreakEvent->Wait(FailedPortPause);
                continue;
            }
            NotifyFrame(In, N, false);
            // The diagnostic counters of the bus: every frame seen on the line.
            // A frame that lost characters is counted as such, and then judged
            // like any other: its check nearly always fails.
            if (C.TakeOverrun())
                C.CountDiagnostic(TModbusConnection::dcBusCharacterOverrun);
            if (!C.DecodeFrame(In, N, T->QueryBuffer())) {
                C.CountDiagnostic(TModbusConnection::dcBusCommError);
                Synchronize([&] { C.DoInvalidFrameDiscard(); });
                continue;
            }
            C.CountDiagnostic(TModbusConnection::dcBusMessage);
            T->Info.Address = C.GetFrameAddress(T->QueryBuffer());
            T->ReplyBuffer().SetSize(0);
            FRemoteTransaction = T.get();
            Synchronize([&] { C.DispatchRemoteTransaction(*FRemoteTransaction); });
            FRemoteTransaction = nullptr;
            // A broadcast is never answered; nor is a query no local server took.
            if (T->Info.Address == 0 || T->ReplyBuffer().Size() == 0)
                continue;
            const std::int32_t M = C.EncodeFrame(T->ReplyBuffer(), Out, FInterimBufferSize);
            NotifyFrame(Out, M, true);
            // Frames ended by length keep what came behind the query: the next
            // request may already be there. Nor is the transmit side flushed
            // then: the last reply was drained, and on a pseudo-terminal a
            // flush would drop it while the peer has not read it yet.
            const bool ByLength = C.TransmissionMode() == tmRTU && C.FrameEnd() == feExpectedLength;
            C.PurgeLine(!ByLength, !ByLength);
            C.WriteFrame(Out, M, C.SendTimeout()); // a failed reply write is not reported
            if (PortLost())
                return;
        } catch (...) {
            FRemoteTransaction = nullptr;
            HandleException(std::current_exception());
        }
    }
}

} // namespace Quorvel::detail
