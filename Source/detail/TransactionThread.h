// Internal to the Quorvel library; not part of its API.
#pragma once

#include "../ModbusConnection.h"
#include "../ModbusTransaction.h"
#include "Event.h"
#include "MainThreadQueue.h"
#include "Thread.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Quorvel::detail {

// The worker's messages to the connection's message target: a finished client
// transaction (Param 0), and a copy of a frame's line bytes (Param 1 for a sent
// frame, 0 for a received one).
inline constexpr unsigned WM_USER = 0x0400;
inline constexpr unsigned MsgTransactionDone = WM_USER + 1;
inline constexpr unsigned MsgFrameCopy = WM_USER + 2;
// The port is gone; the payload carries the reason. Posted once, as the
// worker's last message.
inline constexpr unsigned MsgPortLost = WM_USER + 3;

struct TPortLostPayload : TMessagePayload {
    TPortLostPayload(std::string AReason, std::uint32_t AOpening)
        : Reason(std::move(AReason)), Opening(AOpening) {}
    std::string Reason;
    std::uint32_t Opening; // which opening of the connection lost its port
};

struct TTransactionPayload : TMessagePayload {
    explicit TTransactionPayload(std::unique_ptr<TModbusTransaction> T) : Transaction(std::move(T)) {}
    std::unique_ptr<TModbusTransaction> Transaction;
};

struct TFramePayload : TMessagePayload {
    TFramePayload(const std::uint8_t* Bytes, std::int32_t Count) : Data(Bytes, Bytes + Count) {}
    TFrameData Data;
};

// Counts a client transaction on a fast line (a socket) as on the line for as
// long as it lives (TransactionOnTheLine).
class TOnTheLine {
public:
    explicit TOnTheLine(bool Fast) : FActive(Fast) {
        if (FActive)
            TransactionOnTheLine(true);
    }
    ~TOnTheLine() {
        if (FActive)
            TransactionOnTheLine(false);
    }
    TOnTheLine(TOnTheLine&& Other) noexcept : FActive(std::exchange(Other.FActive, false)) {}
    TOnTheLine& operator=(TOnTheLine&& Other) noexcept {
        if (this != &Other) {
            if (FActive)
                TransactionOnTheLine(false);
            FActive = std::exchange(Other.FActive, false);
        }
        return *this;
    }

private:
    bool FActive;
};

// The worker thread of an open connection: it runs the client loop or the
// server loop, by the connection's mode when it starts, and owns the queue of
// client transactions waiting for the line.
class TTransactionThread : public TThread {
public:
    // Starts running at once, with the connection's ThreadPriority.
    explicit TTransactionThread(TModbusConnection& AConnection);
    // Stops the thread and waits for it: a client transaction on the line
    // finishes its attempts first. Queued transactions are freed without events.
    ~TTransactionThread() override;

    // Main thread: appends to the queue and wakes the client loop.
    void Enqueue(std::unique_ptr<TModbusTransaction> Transaction);
    // The queued transactions to Client's ServerAddress, all when Client is empty.
    std::int32_t CountPendingTransactions(const TModbusClient* Client) const;
    // Frees Client's queued transactions (all when empty), from the back.
    void DiscardPendingTransactions(const TModbusClient* Client);
    // Takes Client's queued transactions (all when empty) out of the queue, in
    // queue order, for the caller to complete or free.
    std::vector<std::unique_ptr<TModbusTransaction>> TakePendingTransactions(const TModbusClient* Client);
    // Main thread: stops the thread and waits for it (what the destructor does
    // first); then takes the transaction that was on the line when the port
    // was lost, if any, followed by the queue.
    std::vector<std::unique_ptr<TModbusTransaction>> StopAndTakeAll();
    // Copies of the queued query frames, in queue order (for inspection).
    std::vector<std::vector<std::uint8_t>> QueuedQueries() const;

protected:
    void Execute() override;

private:
    // Requests the end, wakes the loop and waits for it.
    void Stop();
    // Worker: the first queued transaction, or none.
    std::unique_ptr<TModbusTransaction> Dequeue();
    // Worker, the queue drained: true when a transaction is queued within
    // QueueSpin, watched without sleeping.
    bool AwaitQueued();
    static constexpr std::chrono::microseconds QueueSpin{100};
    void ClientExecute();
    void ServerExecute();
    // Runs one client transaction on the line, all its attempts, then hands it on.
    void ProcessTransaction(std::unique_ptr<TModbusTransaction> T);
    // Receives and judges the reply to T within one attempt.
    TServerReply ReceiveReply(TModbusTransaction& T, std::int32_t QuerySize);
    // Judges the N line bytes at In as T's reply: srInvalidFrame for damage,
    // srUnexpectedReply for another server's frame (to be skipped), or the outcome.
    TServerReply JudgeReply(TModbusTransaction& T, const std::uint8_t* In, std::int32_t N);
    // A TCP port: the server loop of many clients, and the Modbus TCP client
    // loop with several requests on the way (TransactionThreadTcp.cpp).
    void ServerExecuteTcp();
    void ClientExecutePipelined();
    // Posts a copy of line bytes for OnFrameSend (Sent) or OnFrameReceive.
    void NotifyFrame(const std::uint8_t* Bytes, std::int32_t Count, bool Sent);
    // Shows the error being handled on the main thread (never for EAbort).
    virtual void HandleException(std::exception_ptr Error);

    // How long the server loop rests after a receive that brought nothing.
    static constexpr std::uint32_t FailedPortPause = 100;
    // True when the port is gone: the loss is posted to the main thread
    // (which closes the connection) and the loop must end.
    bool PortLost();

    TModbusConnection& FConnection;
    TModbusTransaction* FRemoteTransaction = nullptr; // the query handed to the main thread
    TEvent FEvent{false};               // wakes the client loop: a transaction queued, or the stop
    std::atomic<bool> FEnqueued{false}; // a transaction was queued since the worker last looked
    std::vector<std::uint8_t> FInputBuffer;
    std::vector<std::uint8_t> FOutputBuffer;
    std::int32_t FInterimBufferSize;
    mutable std::mutex FQueueLock;
    std::deque<std::unique_ptr<TModbusTransaction>> FTransactionQueue;
    // Modbus TCP: the next transaction identifier, and the first of the
    // transaction on the line. Worker only.
    std::uint16_t FNextTid = 0;
    std::uint16_t FFirstTid = 0;
    // The client transactions on the line when the port was lost; kept for
    // the close that follows. Written by the worker, taken once it has ended.
    std::vector<std::unique_ptr<TModbusTransaction>> FLostTransactions;
};

} // namespace Quorvel::detail
