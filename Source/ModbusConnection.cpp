// TModbusConnection: properties, open and close, registration, the queue, IDs,
// modem lines and the connection's own broadcast writes.

#include "ModbusConnection.h"

#include "ModbusClient.h"
#include "ModbusServer.h"
#include "QuorvelErrors.h"
#include "detail/Event.h"
#include "detail/Line.h"
#include "detail/MainThreadQueue.h"
#include "detail/SerialDevice.h"
#include "detail/TcpSocket.h"
#include "detail/TransactionThread.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace Quorvel {

using namespace Protocol;

TModbusConnection::TModbusConnection(TComponent* AOwner)
    : TComponent(AOwner),
      // Manual reset: once the close has signalled it, every later wait without
      // limit ends at once too, until the next open resets it.
      FBreakEvent(std::make_unique<detail::TEvent>(true)),
      FInternalWindow(std::make_unique<detail::TMessageTarget>(
          [this](unsigned Message, std::uintptr_t Param, std::unique_ptr<detail::TMessagePayload> Payload) {
              InternalWndProc(Message, Param, std::move(Payload));
          })) {}

// Marks the component as destroying before closing. SetActive then skips the main-thread check,
// and DropTransactions tells each client through TransactionDropped at once instead of posting to
// a message target that is about to be released.
TModbusConnection::~TModbusConnection() {
    Destroying();
    try {
        SetActive(false);
    } catch (...) {
        // A failed close is shown, not thrown, so no exception leaves the destructor.
        ShowApplicationException(this, std::current_exception());
    }
    // Hand-off messages still undelivered are released with the message target.
    FInternalWindow.reset();
}

// --- Checks ------------------------------------------------------------------

void TModbusConnection::CheckActive() const {
    // While the component is being stored it counts as inactive. CheckActive then refuses and
    // CheckInactive passes, even on an open connection.
    if (!FActive || IsStoring())
        throw EQuorvelError(qmConnectionMustBeActive);
}

void TModbusConnection::CheckInactive() const {
    if (FActive && !IsStoring())
        throw EQuorvelError(qmConnectionMustBeInactive);
}

// Throws qmFlowControlNotValid unless the current flow control is in Allowed; an empty list
// refuses every mode.
void TModbusConnection::CheckFlowControl(std::initializer_list<TFlowControl> Allowed) const {
    if (std::find(Allowed.begin(), Allowed.end(), FFlowControl) == Allowed.end())
        throw EQuorvelError(qmFlowControlNotValid);
}

// --- Properties ----------------------------------------------------------------

template <typename T>
void TModbusConnection::SetLocked(T& Field, T Value) {
    // Writer side of FLock: the getters take it shared, so a reader never overlaps this comparison
    // and store.
    std::unique_lock Lock(FLock);
    if (Field != Value)
        Field = Value;
}

void TModbusConnection::SetActive(bool Value) {
    // While streaming in, the value is only remembered; Loaded applies it once every property has
    // been read.
    if (IsLoading()) {
        FStreamedActive = Value;
        return;
    }
    if (Value == FActive)
        return;
    // The worker hands everything to the main thread: opened elsewhere, no
    // event would ever come. A connection being destroyed closes wherever it is.
    if (!IsDestroying())
        detail::CheckMainThread();
    // At design time only the flag changes; no port is opened or closed.
    if (!IsDesigning()) {
        if (Value) {
            DoBeforeOpen();
            // If BeforeOpen or OpenPort throws, nothing below runs and FActive stays false.
            OpenPort();
            try {
                DoAfterOpen();
            } catch (...) {
                // The handler refused the open: leave the connection closed, as it reads.
                ClosePort();
                throw;
            }
        } else {
            DoBeforeClose();
            // The worker finishes the transaction on the line first; what it
            // leaves behind is completed as cancelled or dropped.
            std::vector<std::unique_ptr<TModbusTransaction>> Left;
            // With no worker there is nothing left behind, and Left stays empty.
            if (FThread)
                Left = FThread->StopAndTakeAll();
            ClosePort();
            // FCloseReason is crClosed for an ordinary close and crPortLost while InternalWndProc
            // handles a lost port, so the leftovers carry the cause of this close.
            DropTransactions(std::move(Left), FCloseReason);
            try {
                DoAfterClose();
            } catch (...) {
                // The port is gone whatever the handler did.
                FActive = false;
                throw;
            }
        }
    }
    // Reached only when the open or close went through, or at design time.
    FActive = Value;
}

void TModbusConnection::Loaded() {
    TComponent::Loaded();
    try {
        // A streamed Active that fails to open is reported, not thrown out of Loaded.
        SetActive(FStreamedActive);
    } catch (...) {
        ShowApplicationException(this, std::current_exception());
    }
}

void TModbusConnection::LineSettingChanged() {
    // On a closed connection the new value is only stored; an open one has its device settings and
    // silent interval recomputed at once.
    if (!FActive || IsStoring())
        return;
    UpdateDeviceControlBlock();
    UpdateRealSilentInterval();
}

void TModbusConnection::SetBaudRate(TBaudRate Value) {
    if (Value == FBaudRate)
        return;
    FBaudRate = Value;
    LineSettingChanged();
}

void TModbusConnection::SetCustomBaudRate(std::uint32_t Value) {
    if (Value == FCustomBaudRate)
        return;
    // No rate of 0 exists; refused here rather than failing later in a division.
    if (Value == 0)
        throw EQuorvelError(qmValueOutOfRange, {1, std::numeric_limits<std::uint32_t>::max()});
    FCustomBaudRate = Value;
    // A custom rate also selects itself, so BaudRate reads brCustom afterwards.
    FBaudRate = brCustom;
    LineSettingChanged();
}

void TModbusConnection::SetDataBits(TDataBits Value) {
    if (Value == FDataBits)
        return;
    FDataBits = Value;
    LineSettingChanged();
}

void TModbusConnection::SetParity(TParityScheme Value) {
    if (Value == FParity)
        return;
    FParity = Value;
    LineSettingChanged();
}

void TModbusConnection::SetStopBits(TStopBits Value) {
    if (Value == FStopBits)
        return;
    FStopBits = Value;
    LineSettingChanged();
}

void TModbusConnection::SetConnectionMode(TConnectionMode Value) {
    if (Value == FConnectionMode)
        return;
    // Connection mode, transmission mode, modem-line enables, flow control, hooking, buffer sizes
    // and port change only while closed. Setting the current value passes even when open, because
    // the equality test comes first.
    CheckInactive();
    FConnectionMode = Value;
}

void TModbusConnection::SetTransmissionMode(TTransmissionMode Value) {
    if (Value == FTransmissionMode)
        return;
    CheckInactive();
    FTransmissionMode = Value;
}

void TModbusConnection::SetDTREnabled(bool Value) {
    if (Value == FDTREnabled)
        return;
    CheckInactive();
    FDTREnabled = Value;
}

void TModbusConnection::SetRTSEnabled(bool Value) {
    if (Value == FRTSEnabled)
        return;
    CheckInactive();
    FRTSEnabled = Value;
}

void TModbusConnection::SetFlowControl(TFlowControl Value) {
    if (Value == FFlowControl)
        return;
    CheckInactive();
    FFlowControl = Value;
}

void TModbusConnection::SetHookExistingPort(bool Value) {
    if (Value == FHookExistingPort)
        return;
    CheckInactive();
    FHookExistingPort = Value;
}

void TModbusConnection::SetInputBufferSize(std::int32_t Value) {
    if (Value == FInputBufferSize)
        return;
    CheckInactive();
    FInputBufferSize = Value;
}

void TModbusConnection::SetOutputBufferSize(std::int32_t Value) {
    if (Value == FOutputBufferSize)
        return;
    CheckInactive();
    FOutputBufferSize = Value;
}

void TModbusConnection::SetPort(const TSerialPort& Value) {
    if (Value == FPort)
        return;
    CheckInactive();
    FPort = Value;
}

bool TModbusConnection::EchoQueryBeforeReply() const {
    // Read straight from the atomic, without taking FLock.
    return FEchoQueryBeforeReply.load();
}

void TModbusConnection::SetEchoQueryBeforeReply(bool Value) {
    // The exclusive lock also makes this write wait for any reader holding FLock shared.
    std::unique_lock Lock(FLock);
    FEchoQueryBeforeReply.store(Value);
}

void TModbusConnection::SetConnectTimeout(std::uint32_t Value) {
    // Zero is refused with the range 1 to the 32-bit maximum; any other value is stored, even an
    // unchanged one.
    if (Value == 0)
        throw EQuorvelError(qmValueOutOfRange, {1, std::numeric_limits<std::uint32_t>::max()});
    FConnectTimeout = Value;
}

void TModbusConnection::SetMaxRequestsInFlight(std::uint32_t Value) {
    if (Value == FMaxRequestsInFlight)
        return;
    if (!IsStoring())
        CheckInactive();
    // Range 1 to 64. A value outside throws after the inactive check and leaves the old value in
    // place.
    if (Value < 1 || Value > 64)
        throw EQuorvelError(qmValueOutOfRange, {1, 64});
    FMaxRequestsInFlight = Value;
}

void TModbusConnection::SetMaxClients(std::uint32_t Value) {
    if (Value == FMaxClients)
        return;
    if (!IsStoring())
        CheckInactive();
    // Same pattern as MaxRequestsInFlight, with the range 1 to 1024.
    if (Value < 1 || Value > 1024)
        throw EQuorvelError(qmValueOutOfRange, {1, 1024});
    FMaxClients = Value;
}

TMaxRetries TModbusConnection::MaxRetries() const {
    std::shared_lock Lock(FLock);
    return FMaxRetries;
}

void TModbusConnection::SetMaxRetries(TMaxRetries Value) {
    // The lock is taken before the comparison, so the test, the zero check and the store form one
    // step for other users of FLock.
    std::unique_lock Lock(FLock);
    if (Value == FMaxRetries)
        return;
    if (Value == 0)
        throw EQuorvelError(qmValueOutOfRange, {1, std::numeric_limits<TMaxRetries>::max()});
    FMaxRetries = Value;
}

std::uint32_t TModbusConnection::ReceiveTimeout() const {
    std::shared_lock Lock(FLock);
    return FReceiveTimeout;
}

void TModbusConnection::SetReceiveTimeout(std::uint32_t Value) {
    // These timing setters also work on an open connection. Readers see the new value at their
    // next shared-locked read.
    SetLocked(FReceiveTimeout, Value);
}

TFrameEnd TModbusConnection::FrameEnd() const {
    std::shared_lock Lock(FLock);
    return FFrameEnd;
}

void TModbusConnection::SetFrameEnd(TFrameEnd Value) {
    SetLocked(FFrameEnd, Value);
}

std::uint32_t TModbusConnection::RefetchDelay() const {
    std::shared_lock Lock(FLock);
    return FRefetchDelay;
}

void TModbusConnection::SetRefetchDelay(std::uint32_t Value) {
    SetLocked(FRefetchDelay, Value);
}

std::uint32_t TModbusConnection::RTSHoldDelay() const {
    std::shared_lock Lock(FLock);
    return FRTSHoldDelay;
}

void TModbusConnection::SetRTSHoldDelay(std::uint32_t Value) {
    SetLocked(FRTSHoldDelay, Value);
}

std::uint32_t TModbusConnection::SendTimeout() const {
    std::shared_lock Lock(FLock);
    return FSendTimeout;
}

void TModbusConnection::SetSendTimeout(std::uint32_t Value) {
    SetLocked(FSendTimeout, Value);
}

std::uint32_t TModbusConnection::TurnaroundDelay() const {
    std::shared_lock Lock(FLock);
    return FTurnaroundDelay;
}

void TModbusConnection::SetTurnaroundDelay(std::uint32_t Value) {
    SetLocked(FTurnaroundDelay, Value);
}

std::uint32_t TModbusConnection::RealSilentInterval() const {
    // This is the value derived by UpdateRealSilentInterval, not the SilentInterval given to the
    // setter below.
    std::shared_lock Lock(FLock);
    return FRealSilentInterval;
}

void TModbusConnection::SetSilentInterval(std::uint32_t Value) {
    if (Value == FSilentInterval)
        return;
    // Beyond this the real interval cannot be computed in 32 bits.
    if (Value > MaxSilentInterval)
        throw EQuorvelError(qmValueOutOfRange, {0, MaxSilentInterval});
    FSilentInterval = Value;
    // Recomputed at once only while open; otherwise the stored value waits.
    if (FActive && !IsStoring())
        UpdateRealSilentInterval();
}

void TModbusConnection::SetThreadPriority(TThreadPriority Value) {
    if (Value == FThreadPriority)
        return;
    FThreadPriority = Value;
    // Passed to the running worker only when open and a worker exists; otherwise it is only
    // stored.
    if (FActive && !IsStoring() && FThread)
        FThread->SetPriority(Value);
}

// --- Events ------------------------------------------------------------------------

void TModbusConnection::DoPortLost(const std::string& Reason) {
    // Each Do method calls its handler only when one is assigned; without a handler the event does
    // nothing.
    if (OnPortLost)
        OnPortLost(this, FPort, Reason);
}

void TModbusConnection::DoAfterClose() {
    if (OnAfterClose)
        OnAfterClose(this);
}

void TModbusConnection::DoAfterFrameSendAsync() {
    if (OnAfterFrameSendAsync)
        OnAfterFrameSendAsync(this);
}

void TModbusConnection::DoAfterOpen() {
    if (OnAfterOpen)
        OnAfterOpen(this);
}

void TModbusConnection::DoBeforeClose() {
    if (OnBeforeClose)
        OnBeforeClose(this);
}

void TModbusConnection::DoBeforeFrameSendAsync() {
    if (OnBeforeFrameSendAsync)
        OnBeforeFrameSendAsync(this);
}

void TModbusConnection::DoBeforeOpen() {
    if (OnBeforeOpen)
        OnBeforeOpen(this);
}

void TModbusConnection::DoFrameReceive(const TFrameData& Data) {
    if (OnFrameReceive)
        OnFrameReceive(this, Data);
}

void TModbusConnection::DoFrameSend(const TFrameData& Data) {
    if (OnFrameSend)
        OnFrameSend(this, Data);
}

TPortHandle TModbusConnection::DoGetHookedPortHandle() {
    // With no handler, or one that leaves Handle untouched, the result is InvalidPortHandle.
    TPortHandle Handle = InvalidPortHandle;
    if (OnGetHookedPortHandle)
        OnGetHookedPortHandle(this, Handle);
    return Handle;
}

void TModbusConnection::DoInvalidFrameDiscard() {
    if (OnInvalidFrameDiscard)
        OnInvalidFrameDiscard(this);
}

// --- Registration ------------------------------------------------------------------

namespace {

template <typename T>
void AddOnce(std::vector<T*>& List, T* Item) {
    // Null and already-listed items are ignored, so registering twice keeps a single entry.
    if (Item != nullptr && std::find(List.begin(), List.end(), Item) == List.end())
        List.push_back(Item);
}

template <typename T>
void RemoveItem(std::vector<T*>& List, T* Item) {
    // Removes every occurrence; an unlisted item leaves the list unchanged.
    List.erase(std::remove(List.begin(), List.end(), Item), List.end());
}

} // namespace

void TModbusConnection::RegisterClient(TModbusClient* Client) {
    AddOnce(FClientList, Client);
}

void TModbusConnection::UnregisterClient(TModbusClient* Client) {
    RemoveItem(FClientList, Client);
}

void TModbusConnection::RegisterServer(TModbusServer* Server) {
    AddOnce(FServerList, Server);
}

void TModbusConnection::UnregisterServer(TModbusServer* Server) {
    RemoveItem(FServerList, Server);
}

// --- The queue -----------------------------------------------------------------------

std::uint32_t TModbusConnection::GetNextUniqueID() {
    detail::CheckMainThread();
    // Post-increment, so the caller gets the current value. Unsigned arithmetic wraps the counter
    // to 0 after the 32-bit maximum.
    return FNextUniqueID++;
}

void TModbusConnection::EnqueueTransaction(std::unique_ptr<TModbusTransaction>&& Transaction,
                                           TModbusClient* AOriginator) {
    CheckActive();
    detail::CheckMainThread();
    // OnAfterClose runs while the connection still reads as active, but the
    // worker is gone: a request made there is refused, not lost or crashed.
    if (!FThread)
        throw EQuorvelError(qmConnectionMustBeActive);
    // A null originator marks the connection's own broadcast, which DropTransactions and
    // FindOriginator pass over.
    Transaction->Originator = AOriginator;
    FThread->Enqueue(std::move(Transaction));
}

std::int32_t TModbusConnection::CountPendingTransactions(const TModbusClient* Client) const {
    // A closed or storing connection reports 0 without asking the worker.
    if (!FActive || IsStoring() || !FThread)
        return 0;
    return FThread->CountPendingTransactions(Client);
}

void TModbusConnection::DiscardPendingTransactions(const TModbusClient* Client) {
    // Nothing is discarded in server mode, and not on a closed connection.
    if (!FActive || IsStoring() || FConnectionMode == cmServer || !FThread)
        return;
    // Pending requests taken from the worker are reported with crDiscarded, posted or direct as
    // DropTransactions decides.
    DropTransactions(FThread->TakePendingTransactions(Client), crDiscarded);
}

bool TModbusConnection::IsRegistered(const TModbusClient* Client) const {
    // Null is never treated as registered.
    return Client != nullptr &&
           std::find(FClientList.begin(), FClientList.end(), Client) != FClientList.end();
}

void TModbusConnection::DropTransactions(std::vector<std::unique_ptr<TModbusTransaction>> Transactions,
                                         TCancelReason Reason) {
    for (auto& T : Transactions) {
        // Broadcasts of the connection's own have no one to tell.
        if (!IsRegistered(T->Originator))
            continue;
        // During destruction the message target is about to be released, so the client is told
        // directly.
        if (FCompleteDroppedTransactions && !IsDestroying()) {
            // Posted, not completed here: the completion comes in queue order,
            // after what the worker posted before, and never inside the close.
            T->Info.Cancelled = Reason;
            FInternalWindow->Post(detail::MsgTransactionDone, 0,
                                  std::make_unique<detail::TTransactionPayload>(std::move(T)));
        } else {
            // On this direct path Info.Cancelled is left untouched; the reason travels only as the
            // argument.
            T->Originator->TransactionDropped(T->Info, Reason);
        }
    }
}

// --- Hand-off on the main thread -----------------------------------------------------

TModbusClient* TModbusConnection::FindOriginator(const TModbusTransaction& Transaction) const {
    // Returns null for an unregistered client, including the null originator of a broadcast.
    TModbusClient* Client = Transaction.Originator;
    if (Client == nullptr || std::find(FClientList.begin(), FClientList.end(), Client) == FClientList.end())
        return nullptr;
    // A request sent to its own address (TServerAddressScope) is not bound to
    // ServerAddress; any other is handed back only while the address holds.
    return Transaction.OwnAddress || Client->ServerAddress() == Transaction.Info.Address ? Client : nullptr;
}

void TModbusConnection::InternalWndProc(unsigned Message, std::uintptr_t Param,
                                        std::unique_ptr<detail::TMessagePayload> Payload) {
    // The payload is released on the way out, whatever happens inside.
    try {
        if (Message == detail::MsgTransactionDone) {
            // The cast assumes that whoever posted MsgTransactionDone packed a
            // TTransactionPayload, as DropTransactions does.
            auto& T = *static_cast<detail::TTransactionPayload&>(*Payload).Transaction;
            TModbusClient* Client = FindOriginator(T);
            // Three cases: already cancelled; finished for a client still aimed at the same server
            // on an open connection; or finished but orphaned. A transaction whose originator is
            // unregistered or being destroyed matches none of them and is only released.
            if (T.Info.Cancelled != crNone) {
                // Cancelled by a close or a discard: its client, wherever it aims now.
                if (IsRegistered(T.Originator) && !IsDestroying() && !T.Originator->IsDestroying())
                    T.Originator->DoneTransaction(T);
            } else if (Client != nullptr && FActive && !IsDestroying() && !Client->IsDestroying()) {
                Client->DoneTransaction(T);
            } else if (IsRegistered(T.Originator) && !IsDestroying() && !T.Originator->IsDestroying()) {
                // Finished, but the connection closed or the client turned to
                // another server before the hand-off.
                const TCancelReason Reason = FActive ? crDiscarded : crClosed;
                if (FCompleteDroppedTransactions) {
                    T.Info.Cancelled = Reason;
                    T.Originator->DoneTransaction(T);
                } else {
                    T.Originator->TransactionDropped(T.Info, Reason);
                }
            }
        } else if (Message == detail::MsgPortLost) {
            // Once, for the opening whose port it was: a close by the
            // application in between has already released everything, and a
            // later opening has a port of its own.
            const auto& Lost = static_cast<detail::TPortLostPayload&>(*Payload);
            // Comparing Lost.Opening with FOpening makes a stale notice from an earlier opening do
            // nothing.
            if (FActive && !IsDestroying() && Lost.Opening == FOpening) {
                FLostOpening = Lost.Opening;
                // The close that follows, by the handler or here, drops for the lost port.
                FCloseReason = crPortLost;
                // TRestore sets FCloseReason back to crClosed on every way out, a throwing handler
                // included, so a later ordinary close is not reported as a lost port.
                struct TRestore {
                    TCancelReason& Reason;
                    ~TRestore() { Reason = crClosed; }
                } Restore{FCloseReason};
                DoPortLost(Lost.Reason);
                // The handler may already have closed the connection; if not, it is closed here
                // with crPortLost.
                if (FActive)
                    SetActive(false);
            }
        } else if (Message == detail::MsgFrameCopy) {
            const auto& Data = static_cast<detail::TFramePayload&>(*Payload).Data;
            // The low byte of Param gives the direction: nonzero means a frame sent, zero a frame
            // received.
            if ((Param & 0xFF) != 0)
                DoFrameSend(Data);
            else
                DoFrameReceive(Data);
        }
    } catch (...) {
        // Any exception from a handler or a close is shown here and goes no further.
        ShowApplicationException(this, std::current_exception());
    }
}

TModbusServer* TModbusConnection::FindServer(std::uint8_t Address) const {
    // Linear search: the first registered server with the address wins.
    for (TModbusServer* Server : FServerList) {
        if (Server->Address() == Address)
            return Server;
    }
    return nullptr;
}

void TModbusConnection::DispatchRemoteTransaction(TModbusTransaction& Transaction) {
    const std::uint8_t Address = Transaction.Info.Address;
    // Queries for no local server count on the bus only.
    if (Address == 0 ? FServerList.empty() : FindServer(Address) == nullptr) {
        ProcessRemoteTransaction(Transaction);
        return;
    }
    CountDiagnostic(dcServerMessage);
    // Reset here so that a clear made while processing is noticed by the exchange below.
    FCountersCleared.store(false);
    try {
        ProcessRemoteTransaction(Transaction);
    } catch (...) {
        CountDiagnostic(dcServerNoResponse); // nothing is sent after a failed processing
        throw;
    }
    // A query that cleared the counters is not counted into them afresh.
    if (FCountersCleared.exchange(false))
        return;
    const TModbusBuffer& Reply = Transaction.ReplyBuffer();
    // A broadcast never gets an answer, and an empty reply means the server stayed silent; both
    // count as no response.
    if (Address == 0 || Reply.Size() == 0) {
        CountDiagnostic(dcServerNoResponse);
        return;
    }
    // An exception reply: address, function code with bit 7, exception code, check.
    if (Reply.Size() > HeaderSize + 1 && (Reply.StartPtr()[HeaderSize] & ExceptionFlag) != 0) {
        CountDiagnostic(dcBusExceptionError);
        const std::uint8_t Code = Reply.StartPtr()[HeaderSize + 1];
        if (Code == seServerBusy)
            CountDiagnostic(dcServerBusy);
        else if (Code == seNegativeAcknowledge)
            CountDiagnostic(dcServerNAK);
    }
}

void TModbusConnection::ProcessRemoteTransaction(TModbusTransaction& Transaction) {
    // A query for one address reaches at most one server, found by FindServer.
    if (Transaction.Info.Address != 0) {
        // Queries for addresses with no local server are ignored.
        if (TModbusServer* Server = FindServer(Transaction.Info.Address))
            Server->ProcessTransaction(Transaction);
        return;
    }
    // A copy: a server's handler may change the registrations.
    const auto Servers = FServerList;
    for (TModbusServer* Server : Servers) {
        // A server unregistered by an earlier server's handler during this loop is skipped.
        if (std::find(FServerList.begin(), FServerList.end(), Server) != FServerList.end())
            Server->ProcessTransaction(Transaction);
    }
}

// --- Diagnostic counters -----------------------------------------------------------------

TDiagnosticCounters TModbusConnection::DiagnosticCounters() const noexcept {
    // Each field is loaded on its own, so a worker counting meanwhile can make the fields come
    // from slightly different moments.
    TDiagnosticCounters C;
    C.BusMessageCount = FDiagnosticCounters[dcBusMessage].load();
    C.BusCommErrorCount = FDiagnosticCounters[dcBusCommError].load();
    C.BusExceptionErrorCount = FDiagnosticCounters[dcBusExceptionError].load();
    C.ServerMessageCount = FDiagnosticCounters[dcServerMessage].load();
    C.ServerNoResponseCount = FDiagnosticCounters[dcServerNoResponse].load();
    C.ServerNAKCount = FDiagnosticCounters[dcServerNAK].load();
    C.ServerBusyCount = FDiagnosticCounters[dcServerBusy].load();
    C.BusCharacterOverrunCount = FDiagnosticCounters[dcBusCharacterOverrun].load();
    C.DiagnosticRegister = FDiagnosticRegister.load();
    C.Overrun = FOverrun.load();
    C.ListenOnly = FListenOnly.load();
    return C;
}

void TModbusConnection::ClearDiagnosticCounters() noexcept {
    // The public clear also zeroes the diagnostic register; ClearDiagnostics(false) keeps it.
    ClearDiagnostics(true);
}

void TModbusConnection::SetDiagnosticRegister(std::uint16_t Value) noexcept {
    FDiagnosticRegister.store(Value);
}

void TModbusConnection::ClearDiagnostics(bool Register) noexcept {
    // Every counter and the overrun flag are zeroed; the register only when asked.
    for (auto& Counter : FDiagnosticCounters)
        Counter.store(0);
    FOverrun.store(false);
    if (Register)
        FDiagnosticRegister.store(0);
    // DispatchRemoteTransaction reads this flag to skip counting the query that cleared the
    // counters.
    FCountersCleared.store(true);
}

void TModbusConnection::ClearOverrun() noexcept {
    // Only the overrun counter and flag; the other counters keep their values.
    FDiagnosticCounters[dcBusCharacterOverrun].store(0);
    FOverrun.store(false);
}

bool TModbusConnection::TakeOverrun() {
    // Example: the device reports 3 and the last seen was 2, so the result is true and 3 is kept.
    // The next call with 3 returns false. FOverrun stays set until a clear.
    detail::TSerialDevice* Serial = FLine ? FLine->Serial() : nullptr;
    if (!Serial)
        return false; // a socket loses no characters
    const std::uint32_t Seen = Serial->OverrunCount();
    const bool New = Seen != FDeviceOverruns;
    FDeviceOverruns = Seen;
    if (New)
        FOverrun.store(true);
    return New;
}

// --- Modem lines -----------------------------------------------------------------------

void TModbusConnection::ChangeDTR(bool AValue) {
    CheckActive();
    // Under any mode not listed, such as fcDtrDsr, the call throws qmFlowControlNotValid.
    CheckFlowControl({fcNone, fcRtsToggle, fcRtsCts});
    // A TCP port has no modem lines: nothing to change there.
    if (detail::TSerialDevice* Serial = FLine ? FLine->Serial() : nullptr)
        Serial->SetDTR(AValue);
}

void TModbusConnection::ChangeRTS(bool AValue) {
    CheckActive();
    // RTS may only be changed under fcNone or fcDtrDsr; under fcRtsToggle or fcRtsCts the call
    // throws.
    CheckFlowControl({fcNone, fcDtrDsr});
    if (detail::TSerialDevice* Serial = FLine ? FLine->Serial() : nullptr)
        Serial->SetRTS(AValue);
}

// --- Broadcast writes --------------------------------------------------------------------

std::unique_ptr<TModbusTransaction> TModbusConnection::NewBroadcast(std::uint8_t Command, void* UserData) {
    // The buffer is sized to FrameCapacity. Info is reset so no field carries over, and EmitHeader
    // with a null client writes BroadcastAddress as the first byte.
    auto T = std::make_unique<TModbusTransaction>(static_cast<std::uint32_t>(FrameCapacity()));
    T->Info = TTransactionInfo{};
    T->Info.ID = GetNextUniqueID();
    T->Info.Address = 0;
    T->Info.UserData = UserData;
    EmitHeader(nullptr, T->QueryBuffer());
    T->QueryBuffer().PutByte(Command);
    return T;
}

std::uint32_t TModbusConnection::EnqueueBroadcast(std::unique_ptr<TModbusTransaction> Transaction) {
    // The error check is appended last, after every data byte and before the frame is queued.
    EmitErrorCheck(Transaction->QueryBuffer());
    // The ID is read before the move, because Transaction is empty afterwards.
    const std::uint32_t ID = Transaction->Info.ID;
    EnqueueTransaction(std::move(Transaction), nullptr);
    return ID;
}

std::uint32_t TModbusConnection::WriteSingleCoil(std::uint16_t BitAddr, bool BitValue, void* UserData) {
    CheckActive();
    auto T = NewBroadcast(FnWriteSingleCoil, UserData);
    T->QueryBuffer().PutWordHiLo(BitAddr);
    // Modbus coil coding: 0xFF00 switches the coil on and 0x0000 off.
    T->QueryBuffer().PutWordHiLo(BitValue ? 0xFF00 : 0x0000);
    return EnqueueBroadcast(std::move(T));
}

std::uint32_t TModbusConnection::WriteSingleRegister(std::uint16_t RegAddr, std::uint16_t RegValue,
                                                     void* UserData) {
    CheckActive();
    auto T = NewBroadcast(FnWriteSingleRegister, UserData);
    T->QueryBuffer().PutWordHiLo(RegAddr);
    T->QueryBuffer().PutWordHiLo(RegValue);
    return EnqueueBroadcast(std::move(T));
}

std::uint32_t TModbusConnection::WriteMultipleCoils(std::uint16_t StartBit, const TBitValues& BitValues,
                                                    void* UserData) {
    CheckActive();
    const std::size_t Count = BitValues.size();
    // The end test uses size_t, so it cannot wrap. Example: start 0xFFF0 with 16 bits ends at
    // 0xFFFF and passes; 17 bits would end at 0x10000 and throw.
    if (Count < 1 || Count > MaxWriteBits)
        throw EQuorvelError(qmDiscreteCountInvalid, {static_cast<std::int64_t>(MaxWriteBits)});
    if (StartBit + Count - 1 > 0xFFFF)
        throw EQuorvelError(qmDiscreteStartInvalid, {StartBit});
    auto T = NewBroadcast(FnWriteMultipleCoils, UserData);
    auto& Q = T->QueryBuffer();
    Q.PutWordHiLo(StartBit);
    Q.PutWordHiLo(static_cast<std::uint16_t>(Count));
    Q.PutByte(static_cast<std::uint8_t>(BitCountToByteCount(static_cast<std::int32_t>(Count))));
    PackBits(BitValues, Q);
    return EnqueueBroadcast(std::move(T));
}

std::uint32_t TModbusConnection::WriteMultipleRegisters(std::uint16_t StartReg, const TRegValues& RegValues,
                                                        void* UserData) {
    CheckActive();
    const std::size_t Count = RegValues.size();
    if (Count < 1 || Count > MaxWriteRegisters)
        throw EQuorvelError(qmRegisterCountInvalid, {static_cast<std::int64_t>(MaxWriteRegisters)});
    if (StartReg + Count - 1 > 0xFFFF)
        throw EQuorvelError(qmRegisterStartInvalid, {StartReg});
    auto T = NewBroadcast(FnWriteMultipleRegisters, UserData);
    auto& Q = T->QueryBuffer();
    Q.PutWordHiLo(StartReg);
    Q.PutWordHiLo(static_cast<std::uint16_t>(Count));
    // The byte count is two per register; for example, 3 registers give 6.
    Q.PutByte(static_cast<std::uint8_t>(2 * Count));
    for (std::uint16_t Value : RegValues)
        Q.PutWordHiLo(Value);
    return EnqueueBroadcast(std::move(T));
}

// --- Frame headers -----------------------------------------------------------------------

void TModbusConnection::EmitHeader(const TModbusClient* Client, TModbusBuffer& Buffer) const {
    // A client's request carries its RequestAddress; the connection's own broadcast carries
    // BroadcastAddress.
    Buffer.PutByte(Client != nullptr ? Client->RequestAddress() : BroadcastAddress);
}

void TModbusConnection::EmitHeader(const TModbusServer& Server, TModbusBuffer& Buffer) const {
    // A server's reply starts with the server's own address.
    Buffer.PutByte(Server.Address());
}

} // namespace Quorvel
