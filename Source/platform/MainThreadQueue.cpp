// The main-thread queue: one FIFO of posted messages and synchronous calls,
// with eventfd descriptors that a GUI's event loop or a waiting thread can poll.

#include "detail/MainThreadQueue.h"

#include "QuorvelErrors.h"
#include "QuorvelPlatform.h"
#include "detail/Event.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

namespace Quorvel::detail {

namespace {

struct TPosted {
    TMessageTarget* Target;
    unsigned Message;
    std::uintptr_t Param;
    std::unique_ptr<TMessagePayload> Payload;
};

// How long a worker in a synchronous call watches for its end before it sleeps.
constexpr auto SyncSpin = std::chrono::microseconds(200);
// How long WaitForMessages watches for a completion due before it sleeps.
constexpr auto MessageSpin = std::chrono::microseconds(200);

// A synchronous call, owned by the waiting worker's stack frame.
struct TCall {
    const std::function<void()>* Run;
    std::exception_ptr Error;
    std::atomic<bool> Done{false}; // set once Run and Error are final
};

using TItem = std::variant<TPosted, TCall*>;

// Atomic: SetMainThread may move it while other threads ask (a worker's
// Synchronize); a load is as cheap as the plain read it replaces.
std::atomic<std::thread::id>& MainThreadId() {
    static std::atomic<std::thread::id> Id;
    return Id;
}

// The library starts on the main thread: static initialisation runs there.
const bool MainThreadRecorded = [] {
    MainThreadId().store(std::this_thread::get_id());
    return true;
}();

// Open connections: while any runs a worker, the main thread stays where it is.
std::atomic<int> OpenConnections{0};

// Client transactions the workers have on the line now.
std::atomic<int> TransactionsOnTheLine{0};

} // namespace

class TMainThreadQueue {
public:
    static TMainThreadQueue& Instance() {
        static TMainThreadQueue Queue;
        return Queue;
    }

    // Wake false queues the item without waking the main thread: a worker
    // that posts a frame copy just before it writes to the line wakes it once
    // the write is under way (Flush), not in the middle of it.
    void Post(TPosted Item, bool Wake) {
        std::lock_guard Lock(FLock);
        FItems.emplace_back(std::move(Item));
        if (Wake)
            Signal();
    }

    void Flush() {
        std::lock_guard Lock(FLock);
        if (!FItems.empty())
            Signal();
    }

    void Drop(TMessageTarget* Target) {
        std::vector<std::unique_ptr<TMessagePayload>> Released;
        {
            std::lock_guard Lock(FLock);
            for (auto It = FItems.begin(); It != FItems.end();) {
                auto* P = std::get_if<TPosted>(&*It);
                if (P != nullptr && P->Target == Target) {
                    Released.push_back(std::move(P->Payload));
                    It = FItems.erase(It);
                } else {
                    ++It;
                }
            }
            if (FItems.empty())
                Unsignal();
        }
        // Released here, outside the lock: a payload's destructor may be heavy.
    }

    void Synchronize(const std::function<void()>& Run) {
        TCall Call{&Run, nullptr};
        {
            std::unique_lock Lock(FLock);
            FItems.emplace_back(&Call);
            Signal();
            if (FCalls++ == 0)
                FSyncPending.Set();
        }
        // Most calls (a server's request handled on the main thread) take the
        // main thread a few microseconds: the worker watches for the end for a
        // moment before it sleeps, which spares the reply a wake-up.
        const auto SpinUntil = std::chrono::steady_clock::now() + SyncSpin;
        while (!Call.Done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < SpinUntil) {
        }
        if (!Call.Done.load(std::memory_order_acquire)) {
            std::unique_lock Lock(FLock);
            FDone.wait(Lock, [&] { return Call.Done.load(std::memory_order_relaxed); });
        }
        if (Call.Error)
            std::rethrow_exception(Call.Error);
    }

    int Process(bool CallsOnly) {
        int Handled = 0;
        std::size_t Budget;
        {
            std::lock_guard Lock(FLock);
            Budget = FItems.size();
        }
        // Only what was queued when the call began: a handler that posts more
        // does not keep the main thread here forever.
        while (Budget-- > 0) {
            TItem Item;
            {
                std::lock_guard Lock(FLock);
                auto It = FItems.begin();
                if (CallsOnly) {
                    if (FCalls == 0)
                        break;
                    while (It != FItems.end() && !std::holds_alternative<TCall*>(*It))
                        ++It;
                }
                if (It == FItems.end())
                    break;
                Item = std::move(*It);
                FItems.erase(It);
                if (FItems.empty())
                    Unsignal();
                // A count of the queued calls, not a scan of the queue: the queue
                // may hold thousands of posted messages.
                if (std::holds_alternative<TCall*>(Item) && --FCalls == 0)
                    FSyncPending.Reset();
            }
            Run(Item);
            ++Handled;
        }
        return Handled;
    }

    int PendingHandle() const noexcept { return FPending.Fd(); }
    int SyncHandle() const noexcept { return FSyncPending.Fd(); }
    bool WaitPending(std::uint32_t TimeoutMs) {
        // While one client transaction is on a fast line (a socket), its
        // completion is due within microseconds: watched for a moment first,
        // it is handled without the main thread sleeping and being woken for
        // it. Nothing on the line, or many (completions then come in runs,
        // and the processors are busy): the wait sleeps at once.
        if (TimeoutMs > 0 && TransactionsOnTheLine.load(std::memory_order_relaxed) == 1) {
            const auto Until = std::chrono::steady_clock::now() + MessageSpin;
            while (std::chrono::steady_clock::now() < Until) {
                if (FSignalledFlag.load(std::memory_order_acquire))
                    return true;
            }
        }
        return FPending.Wait(TimeoutMs);
    }

private:
    // The event is set from the first signalled item until the queue is empty
    // again; setting it once is enough (each Set is a system call). FLock held.
    void Signal() {
        if (!FSignalled) {
            FPending.Set();
            FSignalled = true;
            FSignalledFlag.store(true, std::memory_order_release);
        }
    }
    void Unsignal() {
        if (FSignalled) {
            FPending.Reset();
            FSignalled = false;
            FSignalledFlag.store(false, std::memory_order_release);
        }
    }

    void Run(TItem& Item) {
        if (auto* P = std::get_if<TPosted>(&Item)) {
            try {
                P->Target->FHandler(P->Message, P->Param, std::move(P->Payload));
            } catch (...) {
                ShowApplicationException(nullptr, std::current_exception());
            }
            return;
        }
        TCall* Call = std::get<TCall*>(Item);
        try {
            (*Call->Run)();
        } catch (...) {
            Call->Error = std::current_exception();
        }
        {
            // Under the lock, so that a worker about to wait cannot miss it.
            std::lock_guard Lock(FLock);
            Call->Done.store(true, std::memory_order_release);
        }
        FDone.notify_all();
    }

    std::mutex FLock;
    std::condition_variable FDone;
    std::deque<TItem> FItems;
    std::size_t FCalls = 0;                  // synchronous calls in FItems
    bool FSignalled = false;                 // FPending is set
    std::atomic<bool> FSignalledFlag{false}; // FSignalled, for a wait that watches without the lock
    TEvent FPending{true};                   // set while anything is queued
    TEvent FSyncPending{true};               // set while a synchronous call is queued
};

TMessageTarget::TMessageTarget(THandler Handler) : FHandler(std::move(Handler)) {}

TMessageTarget::~TMessageTarget() {
    TMainThreadQueue::Instance().Drop(this);
}

void TMessageTarget::Post(unsigned Message, std::uintptr_t Param, std::unique_ptr<TMessagePayload> Payload,
                          bool Wake) {
    TMainThreadQueue::Instance().Post(TPosted{this, Message, Param, std::move(Payload)}, Wake);
}

void FlushPosted() {
    TMainThreadQueue::Instance().Flush();
}

bool IsMainThread() noexcept {
    return std::this_thread::get_id() == MainThreadId().load(std::memory_order_acquire);
}

void CheckMainThread() {
    if (!IsMainThread())
        throw EQuorvelError(qmNotMainThread);
}

void TransactionOnTheLine(bool Started) noexcept {
    TransactionsOnTheLine.fetch_add(Started ? 1 : -1, std::memory_order_relaxed);
}

void ConnectionOpened() noexcept {
    OpenConnections.fetch_add(1);
}

void ConnectionClosed() noexcept {
    OpenConnections.fetch_sub(1);
}

void Synchronize(const std::function<void()>& Call) {
    if (IsMainThread()) {
        Call();
        return;
    }
    TMainThreadQueue::Instance().Synchronize(Call);
}

void CheckSynchronize() {
    if (IsMainThread())
        TMainThreadQueue::Instance().Process(true);
}

int SynchronizeHandle() noexcept {
    return TMainThreadQueue::Instance().SyncHandle();
}

} // namespace Quorvel::detail

namespace Quorvel {

int ProcessMessages() {
    detail::CheckMainThread();
    return detail::TMainThreadQueue::Instance().Process(false);
}

bool WaitForMessages(std::uint32_t TimeoutMs) {
    detail::CheckMainThread();
    return detail::TMainThreadQueue::Instance().WaitPending(TimeoutMs);
}

void SetMainThread() {
    if (detail::OpenConnections.load() > 0)
        throw EQuorvelError(qmConnectionMustBeInactive);
    detail::MainThreadId().store(std::this_thread::get_id(), std::memory_order_release);
}

int MessageQueueHandle() noexcept {
    return detail::TMainThreadQueue::Instance().PendingHandle();
}

} // namespace Quorvel
