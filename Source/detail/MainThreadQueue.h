// Internal to the Quorvel library; not part of its API.
// The main-thread queue behind ProcessMessages: posted messages to message
// targets (each connection has one, in place of a hidden window) and
// synchronous calls from worker threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace Quorvel::detail {

// What a posted message carries; the queue owns it until the target's handler
// takes it, and releases it when the message is never handled.
class TMessagePayload {
public:
    virtual ~TMessagePayload() = default;
};

// A receiver of posted messages on the main thread.
class TMessageTarget {
public:
    using THandler =
        std::function<void(unsigned Message, std::uintptr_t Param, std::unique_ptr<TMessagePayload> Payload)>;

    // Handler runs on the main thread, once per message, in posting order.
    explicit TMessageTarget(THandler Handler);
    // Messages still queued for this target are dropped, their payloads released.
    ~TMessageTarget();

    TMessageTarget(const TMessageTarget&) = delete;
    TMessageTarget& operator=(const TMessageTarget&) = delete;

    // Any thread: queues a message. From here on the queue owns Payload.
    // Wake false leaves the main thread asleep until the next message that
    // wakes it or FlushPosted: the poster must see to one of them soon.
    void Post(unsigned Message, std::uintptr_t Param, std::unique_ptr<TMessagePayload> Payload,
              bool Wake = true);

private:
    friend class TMainThreadQueue;
    THandler FHandler;
};

// Any thread: wakes the main thread if messages posted without waking it wait.
void FlushPosted();

// True on the library's main thread: the thread that started the library, or
// the one SetMainThread chose.
bool IsMainThread() noexcept;
// Raises EQuorvelError "The library is called from a thread other than its
// main thread" anywhere else. Where the library would otherwise fail silently:
// opening and closing, taking a transaction ID, queueing, pumping the queue.
void CheckMainThread();
// Counted by the workers: a client transaction goes on the line (Started) or
// is done with it. While any is, WaitForMessages watches for its completion a
// moment before it sleeps.
void TransactionOnTheLine(bool Started) noexcept;
// Counted by the connections' open and close: SetMainThread is refused while
// any connection is open.
void ConnectionOpened() noexcept;
void ConnectionClosed() noexcept;

// Runs Call on the main thread and waits until it has run; an exception it
// raises is raised again here. On the main thread Call runs at once.
void Synchronize(const std::function<void()>& Call);

// Main thread: runs the synchronous calls that wait, and no posted message.
// Used while the main thread waits for a worker to end, so that a worker
// blocked in Synchronize can finish.
void CheckSynchronize();

// A descriptor that is readable while a synchronous call waits.
int SynchronizeHandle() noexcept;

} // namespace Quorvel::detail
