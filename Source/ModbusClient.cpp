// TModbusClient: the request path, the completion path and the bit and register
// commands with their reply decoders.

#include "ModbusClient.h"

#include "ModbusConnection.h"
#include "ModbusProtocol.h"
#include "QuorvelErrors.h"
#include "detail/FrameReader.h"
#include "detail/MainThreadQueue.h"

#include <algorithm>

namespace Quorvel {

using namespace Protocol;
using detail::DecodeNormalReply;
using detail::ReplyUnmatched;
using detail::TFrameReader;

namespace {

// Position of a frame's data: after the address byte and the function code.
constexpr std::int32_t DataStart = TFrameReader::DataStart;

// Accepts a count only within 1..Max and raises Message with Max as its argument otherwise. The
// 64-bit parameter lets callers pass a vector size unchanged, so an oversized vector is rejected
// here before any narrowing cast to 16 bits.
void CheckCount(std::int64_t Count, std::int64_t Max, TQuorvelMessage Message) {
    if (Count < 1 || Count > Max)
        throw EQuorvelError(Message, {Max});
}

// The last item of a run, computed without 16-bit wrap-around.
void CheckRun(std::uint16_t Start, std::int64_t Count, TQuorvelMessage Message) {
    // Start is promoted to 64 bits before the sum. For example, Start 0xFFF0 with Count 32 gives
    // 65520 + 31 = 65551, above 0xFFFF, so it raises; Count 16 ends exactly at 0xFFFF and passes.
    if (Start + Count - 1 > 0xFFFF)
        throw EQuorvelError(Message, {Start});
}

} // namespace

TModbusClient::TModbusClient(TComponent* AOwner) : TComponent(AOwner) {}

// Detaching from the connection unregisters this client there and removes the free notification,
// so the connection keeps no reference to a destroyed client.
TModbusClient::~TModbusClient() {
    Destroying();
    SetConnection(nullptr);
}

// --- Properties ----------------------------------------------------------------

void TModbusClient::SetConnection(TModbusConnection* Value) {
    // Assigning the current connection again returns here, so the client is never registered twice
    // with the same connection.
    if (Value == FConnection)
        return;
    // The old connection is released before the pointer changes, so it stops sending completions
    // and free notifications to this client.
    if (FConnection != nullptr) {
        FConnection->UnregisterClient(this);
        FConnection->RemoveFreeNotification(this);
    }
    FConnection = Value;
    // Requesting a free notification makes Notification clear FConnection when the connection is
    // destroyed first.
    if (FConnection != nullptr) {
        FConnection->RegisterClient(this);
        FConnection->FreeNotification(this);
    }
}

void TModbusClient::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    // The freed connection is only forgotten, not unregistered from, because it is already going
    // away.
    if (Operation == opRemove && AComponent != nullptr && AComponent == FConnection)
        FConnection = nullptr;
}

void TModbusClient::SetServerAddress(std::uint8_t Value) {
    // Setting the same address returns before anything is discarded, so pending requests survive a
    // redundant assignment.
    if (Value == FServerAddress)
        return;
    // Requests not yet sent would reach the wrong server's completion.
    if (FConnection != nullptr)
        FConnection->DiscardPendingTransactions(this);
    FServerAddress = Value;
}

// Any value below -1 is stored as -1, and a negative limit makes UpdateConsecutiveTimeouts count
// nothing. A real change resets the running count; assigning the current value keeps it.
void TModbusClient::SetMaxConsecutiveTimeouts(std::int32_t Value) {
    if (Value < -1)
        Value = -1;
    if (Value == FMaxConsecutiveTimeouts)
        return;
    FMaxConsecutiveTimeouts = Value;
    FConsecutiveTimeoutCount = 0;
}

// Usable means assigned, active, not loading and not designing. Every request method calls this
// first, so NewTransaction and Send can use FConnection without a null test.
void TModbusClient::CheckConnected() const {
    if (FConnection == nullptr || !FConnection->Active() || FConnection->IsLoading() ||
        FConnection->IsDesigning())
        throw EQuorvelError(qmNoActiveConnection);
}

// The exact complement of CheckConnected: with no connection, or one that is inactive, loading or
// designing, it passes.
void TModbusClient::CheckDisconnected() const {
    if (FConnection != nullptr && FConnection->Active() && !FConnection->IsLoading() &&
        !FConnection->IsDesigning())
        throw EQuorvelError(qmClientMustBeDisconnected);
}

// --- The request path ------------------------------------------------------------

std::unique_ptr<TModbusTransaction> TModbusClient::NewTransaction(std::uint8_t Command, void* UserData) {
    // The query buffer is sized by the connection, and Info is reset before the ID is taken from
    // the connection's counter. OwnAddress records whether FScopeAddress was set when the request
    // was built. The connection writes its own header, then the function code follows. The caller
    // appends the PDU data, and Send closes the frame.
    auto T = std::make_unique<TModbusTransaction>(static_cast<std::uint32_t>(FConnection->FrameCapacity()));
    T->Info = TTransactionInfo{};
    T->Info.ID = FConnection->GetNextUniqueID();
    T->Info.Address = RequestAddress();
    T->Info.UserData = UserData;
    T->OwnAddress = FScopeAddress.has_value();
    FConnection->EmitHeader(this, T->QueryBuffer());
    T->QueryBuffer().PutByte(Command);
    return T;
}

std::uint32_t TModbusClient::Send(std::unique_ptr<TModbusTransaction> Transaction) {
    // The error check is written last, after every data byte, so it covers the complete frame.
    FConnection->EmitErrorCheck(Transaction->QueryBuffer());
    // The ID is read before the move, because Transaction is empty once EnqueueTransaction has
    // taken it.
    const std::uint32_t ID = Transaction->Info.ID;
    // On success the connection owns it; on an error it is freed here.
    FConnection->EnqueueTransaction(std::move(Transaction), this);
    return ID;
}

std::uint32_t TModbusClient::InitCustomTransaction(std::uint8_t Command, const TByteString& RequestData,
                                                   bool PromiscuousMode, void* UserData) {
    // RequestData is limited to MaxCustomDataSize bytes, and an oversized request raises with its
    // actual size. Custom routes completion to DoneCustomTransaction, and Promiscuous makes it
    // take the address from the reply frame.
    CheckConnected();
    if (RequestData.size() > MaxCustomDataSize)
        throw EQuorvelError(qmRequestDataSizeInvalid, {static_cast<std::int64_t>(RequestData.size())});
    auto T = NewTransaction(Command, UserData);
    T->Custom = true;
    T->Promiscuous = PromiscuousMode;
    T->QueryBuffer().PutBlock(RequestData.data(), static_cast<std::int32_t>(RequestData.size()));
    return Send(std::move(T));
}

// The checks run in this order: connection, count, then run end, so nothing is built for a
// rejected request. For StartBit 10 and BitCount 3, the data after the function code is 00 0A 00
// 03, high byte first.
std::uint32_t TModbusClient::ReadCoils(std::uint16_t StartBit, std::uint16_t BitCount, void* UserData) {
    CheckConnected();
    CheckCount(BitCount, MaxReadBits, qmDiscreteCountInvalid);
    CheckRun(StartBit, BitCount, qmDiscreteStartInvalid);
    auto T = NewTransaction(FnReadCoils, UserData);
    T->QueryBuffer().PutWordHiLo(StartBit);
    T->QueryBuffer().PutWordHiLo(BitCount);
    return Send(std::move(T));
}

// Built the same way as ReadCoils, differing only in function code; DoneReadBits uses that code to
// choose the event.
std::uint32_t TModbusClient::ReadDiscreteInputs(std::uint16_t StartBit, std::uint16_t BitCount,
                                                void* UserData) {
    CheckConnected();
    CheckCount(BitCount, MaxReadBits, qmDiscreteCountInvalid);
    CheckRun(StartBit, BitCount, qmDiscreteStartInvalid);
    auto T = NewTransaction(FnReadDiscreteInputs, UserData);
    T->QueryBuffer().PutWordHiLo(StartBit);
    T->QueryBuffer().PutWordHiLo(BitCount);
    return Send(std::move(T));
}

// Register counts are checked against MaxReadRegisters. The run check rejects, for example,
// StartReg 0xFFFE with RegCount 3.
std::uint32_t TModbusClient::ReadHoldingRegisters(std::uint16_t StartReg, std::uint16_t RegCount,
                                                  void* UserData) {
    CheckConnected();
    CheckCount(RegCount, MaxReadRegisters, qmRegisterCountInvalid);
    CheckRun(StartReg, RegCount, qmRegisterStartInvalid);
    auto T = NewTransaction(FnReadHoldingRegisters, UserData);
    T->QueryBuffer().PutWordHiLo(StartReg);
    T->QueryBuffer().PutWordHiLo(RegCount);
    return Send(std::move(T));
}

std::uint32_t TModbusClient::ReadInputRegisters(std::uint16_t StartReg, std::uint16_t RegCount,
                                                void* UserData) {
    CheckConnected();
    CheckCount(RegCount, MaxReadRegisters, qmRegisterCountInvalid);
    CheckRun(StartReg, RegCount, qmRegisterStartInvalid);
    auto T = NewTransaction(FnReadInputRegisters, UserData);
    T->QueryBuffer().PutWordHiLo(StartReg);
    T->QueryBuffer().PutWordHiLo(RegCount);
    return Send(std::move(T));
}

// No range check is needed because a single address always fits 16 bits. True is sent as CoilOn
// and false as 0x0000, and DoneWriteSingleCoil turns the echoed word back into a bool by comparing
// it with CoilOn.
std::uint32_t TModbusClient::WriteSingleCoil(std::uint16_t BitAddr, bool BitValue, void* UserData) {
    CheckConnected();
    auto T = NewTransaction(FnWriteSingleCoil, UserData);
    T->QueryBuffer().PutWordHiLo(BitAddr);
    T->QueryBuffer().PutWordHiLo(BitValue ? CoilOn : 0x0000);
    return Send(std::move(T));
}

// The address and value go out high byte first, and the reply must echo both unchanged.
std::uint32_t TModbusClient::WriteSingleRegister(std::uint16_t RegAddr, std::uint16_t RegValue,
                                                 void* UserData) {
    CheckConnected();
    auto T = NewTransaction(FnWriteSingleRegister, UserData);
    T->QueryBuffer().PutWordHiLo(RegAddr);
    T->QueryBuffer().PutWordHiLo(RegValue);
    return Send(std::move(T));
}

// The count comes from the vector size, so an empty vector raises in CheckCount. The byte count
// follows the two words; for 10 bits it is 2, and PackBits writes 2 bytes, with bit 9 in bit 1 of
// the second byte and its high six bits zero.
std::uint32_t TModbusClient::WriteMultipleCoils(std::uint16_t StartBit, const TBitValues& BitValues,
                                                void* UserData) {
    CheckConnected();
    const auto Count = static_cast<std::int64_t>(BitValues.size());
    CheckCount(Count, MaxWriteBits, qmDiscreteCountInvalid);
    CheckRun(StartBit, Count, qmDiscreteStartInvalid);
    auto T = NewTransaction(FnWriteMultipleCoils, UserData);
    auto& Q = T->QueryBuffer();
    Q.PutWordHiLo(StartBit);
    Q.PutWordHiLo(static_cast<std::uint16_t>(Count));
    Q.PutByte(static_cast<std::uint8_t>(BitCountToByteCount(static_cast<std::int32_t>(Count))));
    PackBits(BitValues, Q);
    return Send(std::move(T));
}

// The byte count is twice the register count, so 3 registers give 6, followed by each value high
// byte first.
std::uint32_t TModbusClient::WriteMultipleRegisters(std::uint16_t StartReg, const TRegValues& RegValues,
                                                    void* UserData) {
    CheckConnected();
    const auto Count = static_cast<std::int64_t>(RegValues.size());
    CheckCount(Count, MaxWriteRegisters, qmRegisterCountInvalid);
    CheckRun(StartReg, Count, qmRegisterStartInvalid);
    auto T = NewTransaction(FnWriteMultipleRegisters, UserData);
    auto& Q = T->QueryBuffer();
    Q.PutWordHiLo(StartReg);
    Q.PutWordHiLo(static_cast<std::uint16_t>(Count));
    Q.PutByte(static_cast<std::uint8_t>(2 * Count));
    for (auto V : RegValues)
        Q.PutWordHiLo(V);
    return Send(std::move(T));
}

// The address and both masks go out in that order, and DoneMaskWriteSingleRegister expects the
// reply to echo all three.
std::uint32_t TModbusClient::MaskWriteSingleRegister(std::uint16_t RegAddr, std::uint16_t AndMask,
                                                     std::uint16_t OrMask, void* UserData) {
    CheckConnected();
    auto T = NewTransaction(FnMaskWriteRegister, UserData);
    auto& Q = T->QueryBuffer();
    Q.PutWordHiLo(RegAddr);
    Q.PutWordHiLo(AndMask);
    Q.PutWordHiLo(OrMask);
    return Send(std::move(T));
}

// The read part is limited by MaxReadRegisters and the write part by MaxReadWriteRegisters, each
// with its own run check. The data order is read start, read count, write start, write count, byte
// count, then the values.
std::uint32_t TModbusClient::ReadWriteMultipleRegisters(std::uint16_t StartRegToRead,
                                                        std::uint16_t RegCountToRead,
                                                        std::uint16_t StartRegToWrite,
                                                        const TRegValues& RegValuesToWrite, void* UserData) {
    CheckConnected();
    CheckCount(RegCountToRead, MaxReadRegisters, qmRegisterCountInvalid);
    CheckRun(StartRegToRead, RegCountToRead, qmRegisterStartInvalid);
    const auto WriteCount = static_cast<std::int64_t>(RegValuesToWrite.size());
    CheckCount(WriteCount, MaxReadWriteRegisters, qmRegisterCountInvalid);
    CheckRun(StartRegToWrite, WriteCount, qmRegisterStartInvalid);
    auto T = NewTransaction(FnReadWriteMultipleRegisters, UserData);
    auto& Q = T->QueryBuffer();
    Q.PutWordHiLo(StartRegToRead);
    Q.PutWordHiLo(RegCountToRead);
    Q.PutWordHiLo(StartRegToWrite);
    Q.PutWordHiLo(static_cast<std::uint16_t>(WriteCount));
    Q.PutByte(static_cast<std::uint8_t>(2 * WriteCount));
    for (auto V : RegValuesToWrite)
        Q.PutWordHiLo(V);
    return Send(std::move(T));
}

// --- Completion --------------------------------------------------------------------

void TModbusClient::DoneTransaction(TModbusTransaction& Transaction) {
    // Cancelled transactions branch off before CheckConnected, so a cancellation completes even
    // after the connection has become inactive.
    if (Transaction.Info.Cancelled != crNone) {
        DoneCancelledTransaction(Transaction);
        return;
    }
    // A normal completion raises here when the connection is no longer usable, before any decoding
    // or event.
    CheckConnected();
    // The function code is found through the connection, which knows where its header ends in the
    // query frame.
    const std::uint8_t Command = FConnection->GetFrameCommand(Transaction.QueryBuffer());
    // Completing is given FCompleting and this ID; WaitFor refuses to wait for any ID found in
    // FCompleting.
    TCompleting Completing{FCompleting, Transaction.Info.ID};
    // A wait on this transaction ends with its outcome even when a handler
    // raises and the later steps do not run.
    TWait* Wait = FindWait(Transaction.Info.ID);
    // The command is stored first, so a wait's result carries it even if a decoder or handler
    // raises later.
    if (Wait != nullptr)
        Wait->Result->Command = Command;
    // The destructor runs on both normal and exceptional exit. It looks the wait up again by ID
    // and copies Info through the reference, so the result sees the Reply and Exception fields set
    // by decoding. It then marks the wait completed and ended.
    struct TEndWait {
        TModbusClient* Client;
        std::uint32_t ID;
        const TTransactionInfo& Info;
        ~TEndWait() {
            if (TWait* W = Client->FindWait(ID)) {
                W->Result->Info = Info;
                W->Result->Status = wsCompleted;
                W->Ended = true;
            }
        }
    } EndWait{this, Transaction.Info.ID, Transaction.Info};
    if (Transaction.Custom)
        DoneCustomTransaction(Transaction, Command);
    else
        DoneStandardTransaction(Transaction, Command);
    // The processed event follows the command event. If a command handler raises, neither this
    // event nor the timeout count runs for the transaction.
    DoTransactionProcessed(Transaction.Info, Command, Transaction.Custom);
    UpdateConsecutiveTimeouts(Transaction.Info);
}

// The reply fields are reset so handlers never see stale decoding. The command is read from byte 1
// of the raw query frame, and 0 is used for a frame of one byte or none. This path never touches
// FConnection.
void TModbusClient::DoneCancelledTransaction(TModbusTransaction& Transaction) {
    // Neither decoded nor counted as a timeout: the line never answered for it.
    auto& Info = Transaction.Info;
    Info.Reply = srNone;
    Info.Exception = seUnknown;
    Info.ExceptionCode = 0;
    const std::uint8_t Command =
        Transaction.QueryBuffer().Size() > 1 ? Transaction.QueryBuffer().StartPtr()[1] : 0;
    TCompleting Completing{FCompleting, Info.ID};
    if (TWait* Wait = FindWait(Info.ID)) {
        Wait->Result->Info = Info;
        Wait->Result->Command = Command;
        Wait->Result->Status = wsCompleted;
        Wait->Ended = true;
    }
    DoTransactionProcessed(Info, Command, Transaction.Custom);
}

// Only a live wait is ended, with status wsDropped, no reply and the given reason; no event is
// raised, and noexcept keeps this callable from cleanup paths.
void TModbusClient::TransactionDropped(const TTransactionInfo& Info, TCancelReason Reason) noexcept {
    if (TWait* Wait = FindWait(Info.ID)) {
        Wait->Result->Info = Info;
        Wait->Result->Info.Reply = srNone;
        Wait->Result->Info.Cancelled = Reason;
        Wait->Result->Status = wsDropped;
        Wait->Ended = true;
    }
}

// --- The synchronous path ------------------------------------------------------------

TModbusClient::TWait* TModbusClient::FindWait(std::uint32_t ID) const noexcept {
    // The search runs from the newest entry and skips ended waits. When nested WaitFor calls wait
    // for the same ID, the innermost live one receives the outcome.
    for (auto It = FWaits.rbegin(); It != FWaits.rend(); ++It) {
        if ((*It)->ID == ID && !(*It)->Ended)
            return *It;
    }
    return nullptr;
}

// The bits are copied only when someone is waiting; event-driven callers pay nothing extra.
void TModbusClient::KeepBits(const TTransactionInfo& Info, const TBitValues& Bits) {
    if (TWait* Wait = FindWait(Info.ID))
        Wait->Result->Bits = Bits;
}

void TModbusClient::KeepRegisters(const TTransactionInfo& Info, const TRegValues& Registers) {
    if (TWait* Wait = FindWait(Info.ID))
        Wait->Result->Registers = Registers;
}

// Server mode is refused because this client's requests produce nothing to wait for there.
void TModbusClient::CheckWaitAllowed() const {
    // Events reach the main thread only: a wait anywhere else could only run out.
    detail::CheckMainThread();
    if (FConnection != nullptr && FConnection->ConnectionMode() == cmServer)
        throw EQuorvelError("A transaction cannot be waited for in server mode");
}

// Address 0 is a broadcast. Every synchronous wrapper calls this before sending, so a refused wait
// never puts a request on the line.
void TModbusClient::CheckSyncRequest() const {
    CheckWaitAllowed();
    if (RequestAddress() == 0)
        throw EQuorvelError("A broadcast has no reply to wait for");
}

// The result is pre-filled with the ID and address, so a timed-out or dropped result still
// identifies its request. The wait lives on this stack frame and is published through FWaits, and
// TPop removes it on every exit, including one raised from ProcessMessages. A timeout only stops
// waiting; nothing here cancels the transaction, and a later completion finds no wait.
TTransactionResult TModbusClient::WaitFor(std::uint32_t ID, std::chrono::milliseconds Limit) {
    CheckWaitAllowed();
    // Its completion is under way further up this thread's stack: it could only run out.
    if (std::find(FCompleting.begin(), FCompleting.end(), ID) != FCompleting.end())
        throw EQuorvelError("A transaction cannot be waited for from its own completion");
    TTransactionResult Result;
    Result.Info.ID = ID;
    Result.Info.Address = RequestAddress();
    TWait Wait{ID, &Result};
    // Why the connection went away under the wait, when it drops without completion.
    auto DroppedBy = [&] {
        // PortLost is reported only when the opening that was lost is the current one; every other
        // disappearance reads as Closed.
        return FConnection != nullptr && FConnection->FLostOpening != 0 &&
                       FConnection->FLostOpening == FConnection->FOpening
                   ? crPortLost
                   : crClosed;
    };
    auto Gone = [&] {
        // Off, nothing completes once the connection is closed; on, the
        // cancellations posted by the close are still to come.
        return FConnection == nullptr || IsDestroying() ||
               (!FConnection->Active() && !FConnection->CompleteDroppedTransactions());
    };
    // A connection already gone returns at once, before the wait is registered.
    if (Gone()) {
        Result.Info.Cancelled = DroppedBy();
        Result.Status = wsDropped;
        return Result;
    }
    FWaits.push_back(&Wait);
    struct TPop {
        std::vector<TWait*>& Waits;
        TWait* W;
        ~TPop() { std::erase(Waits, W); }
    } Pop{FWaits, &Wait};
    const auto Deadline = std::chrono::steady_clock::now() + Limit;
    for (;;) {
        // Messages are processed before any test, so a reply already queued ends the wait even
        // with a Limit of zero. That wait then times out on the first pass if nothing was queued.
        ProcessMessages();
        if (Wait.Ended)
            break;
        if (Gone()) {
            Result.Info.Reply = srNone;
            Result.Info.Cancelled = DroppedBy();
            Result.Status = wsDropped;
            break;
        }
        // Rounding up keeps a remainder such as 0.3 ms as 1 ms rather than 0. This avoids an early
        // timeout and a loop that spins without sleeping.
        const auto Left =
            std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
        if (Left.count() <= 0) {
            Result.Status = wsTimedOut;
            break;
        }
        // The remaining time is clamped to fit a 32-bit count of milliseconds.
        WaitForMessages(static_cast<std::uint32_t>(std::min<std::int64_t>(Left.count(), 0xFFFFFFFE)));
    }
    return Result;
}

TTransactionResult TModbusClient::ReadCoilsSync(std::uint16_t StartBit, std::uint16_t BitCount,
                                                std::chrono::milliseconds Limit) {
    // The sync check comes before the request, so a refused wait sends nothing. UserData is null
    // because the result is returned directly.
    CheckSyncRequest();
    return WaitFor(ReadCoils(StartBit, BitCount, nullptr), Limit);
}

TTransactionResult TModbusClient::ReadDiscreteInputsSync(std::uint16_t StartBit, std::uint16_t BitCount,
                                                         std::chrono::milliseconds Limit) {
    CheckSyncRequest();
    return WaitFor(ReadDiscreteInputs(StartBit, BitCount, nullptr), Limit);
}

TTransactionResult TModbusClient::ReadHoldingRegistersSync(std::uint16_t StartReg, std::uint16_t RegCount,
                                                           std::chrono::milliseconds Limit) {
    CheckSyncRequest();
    return WaitFor(ReadHoldingRegisters(StartReg, RegCount, nullptr), Limit);
}

TTransactionResult TModbusClient::ReadInputRegistersSync(std::uint16_t StartReg, std::uint16_t RegCount,
                                                         std::chrono::milliseconds Limit) {
    CheckSyncRequest();
    return WaitFor(ReadInputRegisters(StartReg, RegCount, nullptr), Limit);
}

TTransactionResult TModbusClient::WriteSingleCoilSync(std::uint16_t BitAddr, bool BitValue,
                                                      std::chrono::milliseconds Limit) {
    CheckSyncRequest();
    return WaitFor(WriteSingleCoil(BitAddr, BitValue, nullptr), Limit);
}

TTransactionResult TModbusClient::WriteSingleRegisterSync(std::uint16_t RegAddr, std::uint16_t RegValue,
                                                          std::chrono::milliseconds Limit) {
    CheckSyncRequest();
    return WaitFor(WriteSingleRegister(RegAddr, RegValue, nullptr), Limit);
}

TTransactionResult TModbusClient::WriteMultipleCoilsSync(std::uint16_t StartBit, const TBitValues& BitValues,
                                                         std::chrono::milliseconds Limit) {
    CheckSyncRequest();
    return WaitFor(WriteMultipleCoils(StartBit, BitValues, nullptr), Limit);
}

TTransactionResult TModbusClient::WriteMultipleRegistersSync(std::uint16_t StartReg,
                                                             const TRegValues& RegValues,
                                                             std::chrono::milliseconds Limit) {
    CheckSyncRequest();
    return WaitFor(WriteMultipleRegisters(StartReg, RegValues, nullptr), Limit);
}

// Each known function code picks its decoder, which ends by raising that command's event. An
// unknown code raises none, though DoneTransaction still raises the processed event.
void TModbusClient::DoneStandardTransaction(TModbusTransaction& Transaction, std::uint8_t Command) {
    switch (Command) {
    case FnReadCoils:
    case FnReadDiscreteInputs:
        DoneReadBits(Transaction, Command);
        break;
    case FnReadHoldingRegisters:
    case FnReadInputRegisters:
        DoneReadRegisters(Transaction, Command);
        break;
    case FnWriteSingleCoil:
        DoneWriteSingleCoil(Transaction);
        break;
    case FnWriteSingleRegister:
        DoneWriteSingleRegister(Transaction);
        break;
    case FnWriteMultipleCoils:
        DoneWriteMultipleCoils(Transaction);
        break;
    case FnWriteMultipleRegisters:
        DoneWriteMultipleRegisters(Transaction);
        break;
    case FnMaskWriteRegister:
        DoneMaskWriteSingleRegister(Transaction);
        break;
    case FnReadWriteMultipleRegisters:
        DoneReadWriteMultipleRegisters(Transaction);
        break;
    case FnReadExceptionStatus:
        DoneReadExceptionStatus(Transaction);
        break;
    case FnDiagnostics:
        DoneDiagnostics(Transaction);
        break;
    case FnReportServerID:
        DoneReportServerID(Transaction);
        break;
    case FnReadFileRecord:
        DoneReadFileRecord(Transaction);
        break;
    case FnWriteFileRecord:
        DoneWriteFileRecord(Transaction);
        break;
    default:
        break; // no command event for a code the client does not know
    }
}

// Any kind of reply counts as answered. A promiscuous transaction then takes its address from the
// reply frame, so handlers see which server answered.
void TModbusClient::DoneCustomTransaction(TModbusTransaction& Transaction, std::uint8_t Command) {
    auto& Info = Transaction.Info;
    const bool Answered =
        Info.Reply == srUnmatchedReply || Info.Reply == srExceptionReply || Info.Reply == srNormalReply;
    if (Transaction.Promiscuous && Answered)
        Info.Address = FConnection->GetFrameAddress(Transaction.ReplyBuffer());
    const std::int32_t Check = FConnection->ErrorCheckSize();
    // Data lies between the function code and the error check. An 8-byte frame with a 2-byte check
    // yields bytes 2 to 5; a frame with no data yields an empty string.
    auto Data = [&](const TModbusBuffer& B) {
        const std::int32_t End = B.Size() - Check;
        return End > DataStart ? TByteString(B.StartPtr() + DataStart, B.StartPtr() + End) : TByteString{};
    };
    const TByteString RequestData = Data(Transaction.QueryBuffer());
    // Only a normal reply carries response data; an exception or unmatched reply gives an empty
    // string.
    const TByteString ResponseData =
        Info.Reply == srNormalReply ? Data(Transaction.ReplyBuffer()) : TByteString{};
    if (TWait* Wait = FindWait(Info.ID))
        Wait->Result->ResponseData = ResponseData;
    DoCustomTransactionComplete(Info, Command, RequestData, ResponseData);
}

// Start and count are read back from the query frame, so the request needs no separate storage.
// Values starts as BitCount false entries, which is what handlers and waits receive when decoding
// does not fill them.
void TModbusClient::DoneReadBits(TModbusTransaction& Transaction, std::uint8_t Command) {
    TFrameReader Query(Transaction.QueryBuffer(), FConnection->ErrorCheckSize());
    const std::uint16_t StartBit = Query.Word();
    const std::uint16_t BitCount = Query.Word();
    TBitValues Values(BitCount, false);
    DecodeNormalReply(Transaction, [&] {
        TFrameReader Reply(Transaction.ReplyBuffer(), FConnection->ErrorCheckSize());
        // The byte count must equal the packed size, for example 2 for 10 bits; any other value
        // marks the reply unmatched.
        if (Reply.Byte() != BitCountToByteCount(BitCount))
            ReplyUnmatched();
        Reply.Bits(Values);
    });
    KeepBits(Transaction.Info, Values);
    if (Command == FnReadCoils)
        DoCoilsRead(Transaction.Info, StartBit, BitCount, Values);
    else
        DoDiscreteInputsRead(Transaction.Info, StartBit, BitCount, Values);
}

// The register values start at zero, which is what handlers receive when no normal reply fills
// them.
void TModbusClient::DoneReadRegisters(TModbusTransaction& Transaction, std::uint8_t Command) {
    TFrameReader Query(Transaction.QueryBuffer(), FConnection->ErrorCheckSize());
    const std::uint16_t StartReg = Query.Word();
    const std::uint16_t RegCount = Query.Word();
    TRegValues Values(RegCount, 0);
    DecodeNormalReply(Transaction, [&] {
        TFrameReader Reply(Transaction.ReplyBuffer(), FConnection->ErrorCheckSize());
        // An odd byte count of 2 n + 1 passes; the extra byte is not read.
        if (Reply.Byte() / 2 != RegCount)
            ReplyUnmatched();
        Reply.Words(Values);
    });
    KeepRegisters(Transaction.Info, Values);
    if (Command == FnReadHoldingRegisters)
        DoHoldingRegistersRead(Transaction.Info, StartReg, RegCount, Values);
    else
        DoInputRegistersRead(Transaction.Info, StartReg, RegCount, Values);
}

// The reply must echo both address and value. Because of the short-circuit, the value word is not
// read once the address differs. The kept bit and event value come from the query, not the reply.
void TModbusClient::DoneWriteSingleCoil(TModbusTransaction& Transaction) {
    TFrameReader Query(Transaction.QueryBuffer(), FConnection->ErrorCheckSize());
    const std::uint16_t BitAddr = Query.Word();
    const std::uint16_t Value = Query.Word();
    DecodeNormalReply(Transaction, [&] {
        TFrameReader Reply(Transaction.ReplyBuffer(), FConnection->ErrorCheckSize());
        if (Reply.Word() != BitAddr || Reply.Word() != Value)
            ReplyUnmatched();
    });
    KeepBits(Transaction.Info, TBitValues{Value == CoilOn});
    DoSingleCoilWrite(Transaction.Info, BitAddr, Value == CoilOn);
}

void TModbusClient::DoneWriteSingleRegister(TModbusTransaction& Transaction) {
    TFrameReader Query(Transaction.QueryBuffer(), FConnection->ErrorCheckSize());
    const std::uint16_t RegAddr = Query.Word();
    const std::uint16_t Value = Query.Word();
    DecodeNormalReply(Transaction, [&] {
        TFrameReader Reply(Transaction.ReplyBuffer(), FConnection->ErrorCheckSize());
        if (Reply.Word() != RegAddr || Reply.Word() != Value)
            ReplyUnmatched();
    });
    KeepRegisters(Transaction.Info, TRegValues{Value});
    DoSingleRegisterWrite(Transaction.Info, RegAddr, Value);
}

// The written bits are recovered from the query after skipping its byte count. The reply echoes
// only start and count, so those two are all that is compared.
void TModbusClient::DoneWriteMultipleCoils(TModbusTransaction& Transaction) {
    TFrameReader Query(Transaction.QueryBuffer(), FConnection->ErrorCheckSize());
    const std::uint16_t StartBit = Query.Word();
    const std::uint16_t BitCount = Query.Word();
    Query.Byte(); // byte count
    TBitValues Values(BitCount, false);
    Query.Bits(Values);
    DecodeNormalReply(Transaction, [&] {
        TFrameReader Reply(Transaction.ReplyBuffer(), FConnection->ErrorCheckSize());
        if (Reply.Word() != StartBit || Reply.Word() != BitCount)
            ReplyUnmatched();
    });
    KeepBits(Transaction.Info, Values);
    DoMultipleCoilsWrite(Transaction.Info, StartBit, BitCount, Values);
}

// The written values come from the query, and the reply is checked only for its echoed start and
// count.
void TModbusClient::DoneWriteMultipleRegisters(TModbusTransaction& Transaction) {
    TFrameReader Query(Transaction.QueryBuffer(), FConnection->ErrorCheckSize());
    const std::uint16_t StartReg = Query.Word();
    const std::uint16_t RegCount = Query.Word();
    Query.Byte(); // byte count
    TRegValues Values(RegCount, 0);
    Query.Words(Values);
    DecodeNormalReply(Transaction, [&] {
        TFrameReader Reply(Transaction.ReplyBuffer(), FConnection->ErrorCheckSize());
        if (Reply.Word() != StartReg || Reply.Word() != RegCount)
            ReplyUnmatched();
    });
    KeepRegisters(Transaction.Info, Values);
    DoMultipleRegistersWrite(Transaction.Info, StartReg, RegCount, Values);
}

// No Keep call is made, so a wait's Bits and Registers stay empty for this command.
void TModbusClient::DoneMaskWriteSingleRegister(TModbusTransaction& Transaction) {
    TFrameReader Query(Transaction.QueryBuffer(), FConnection->ErrorCheckSize());
    const std::uint16_t RegAddr = Query.Word();
    const std::uint16_t AndMask = Query.Word();
    const std::uint16_t OrMask = Query.Word();
    DecodeNormalReply(Transaction, [&] {
        TFrameReader Reply(Transaction.ReplyBuffer(), FConnection->ErrorCheckSize());
        if (Reply.Word() != RegAddr || Reply.Word() != AndMask || Reply.Word() != OrMask)
            ReplyUnmatched();
    });
    DoSingleRegisterMaskWrite(Transaction.Info, RegAddr, AndMask, OrMask);
}

// The write values are recovered from the query and the read values from the reply. Only the read
// part's byte count is checked against the requested count.
void TModbusClient::DoneReadWriteMultipleRegisters(TModbusTransaction& Transaction) {
    TFrameReader Query(Transaction.QueryBuffer(), FConnection->ErrorCheckSize());
    const std::uint16_t StartRegToRead = Query.Word();
    const std::uint16_t RegCountToRead = Query.Word();
    const std::uint16_t StartRegToWrite = Query.Word();
    const std::uint16_t RegCountToWrite = Query.Word();
    Query.Byte(); // byte count
    TRegValues ValuesToWrite(RegCountToWrite, 0);
    Query.Words(ValuesToWrite);
    TRegValues ValuesToRead(RegCountToRead, 0);
    DecodeNormalReply(Transaction, [&] {
        TFrameReader Reply(Transaction.ReplyBuffer(), FConnection->ErrorCheckSize());
        if (Reply.Byte() / 2 != RegCountToRead)
            ReplyUnmatched();
        Reply.Words(ValuesToRead);
    });
    KeepRegisters(Transaction.Info, ValuesToRead);
    DoMultipleRegistersReadWrite(Transaction.Info, StartRegToRead, RegCountToRead, ValuesToRead,
                                 StartRegToWrite, RegCountToWrite, ValuesToWrite);
}

// A negative limit disables counting. Any reply from the server, even an exception or unmatched
// one, resets the count.
void TModbusClient::UpdateConsecutiveTimeouts(const TTransactionInfo& Info) {
    if (FMaxConsecutiveTimeouts < 0)
        return;
    if (Info.Reply == srUnmatchedReply || Info.Reply == srExceptionReply || Info.Reply == srNormalReply) {
        FConsecutiveTimeoutCount = 0;
        return;
    }
    // Every failed attempt of the transaction counts.
    FConsecutiveTimeoutCount += Info.Retries;
    // The limit is non-negative here. For a limit of 3 and a count of 2, a transaction with
    // Retries 2 brings the count to 4, which exceeds 3, so the count is reset and the event fires
    // once.
    if (FConsecutiveTimeoutCount > static_cast<std::uint32_t>(FMaxConsecutiveTimeouts)) {
        FConsecutiveTimeoutCount = 0;
        DoConsecutiveTimeoutLimitExceed();
    }
}

// The message number is qmExceptionUnknown offset by the enumerator that ServerExceptionFromCode
// returns for the code. The handler may then replace the default text.
std::string TModbusClient::ExceptionCodeToStr(std::uint8_t ExceptionCode) {
    std::string Description = QuorvelMessageText(static_cast<int>(qmExceptionUnknown) +
                                                 static_cast<int>(ServerExceptionFromCode(ExceptionCode)));
    DoTranslateExceptionCode(ExceptionCode, Description);
    return Description;
}

// --- Event dispatchers -----------------------------------------------------------------

void TModbusClient::DoCoilsRead(const TTransactionInfo& Info, std::uint16_t StartBit, std::uint16_t BitCount,
                                const TBitValues& BitValues) {
    // Each dispatcher calls its handler only when one is assigned, so an unhandled event does
    // nothing.
    if (OnCoilsRead)
        OnCoilsRead(this, Info, StartBit, BitCount, BitValues);
}

// Fired after UpdateConsecutiveTimeouts has already reset the count, so a handler sees a fresh
// count.
void TModbusClient::DoConsecutiveTimeoutLimitExceed() {
    if (OnConsecutiveTimeoutLimitExceed)
        OnConsecutiveTimeoutLimitExceed(this);
}

void TModbusClient::DoCustomTransactionComplete(const TTransactionInfo& Info, std::uint8_t Command,
                                                const TByteString& RequestData,
                                                const TByteString& ResponseData) {
    // RequestData and ResponseData exclude the header, function code and error check; ResponseData
    // is empty unless the reply was normal.
    if (OnCustomTransactionComplete)
        OnCustomTransactionComplete(this, Info, Command, RequestData, ResponseData);
}

void TModbusClient::DoDiscreteInputsRead(const TTransactionInfo& Info, std::uint16_t StartBit,
                                         std::uint16_t BitCount, const TBitValues& BitValues) {
    if (OnDiscreteInputsRead)
        OnDiscreteInputsRead(this, Info, StartBit, BitCount, BitValues);
}

void TModbusClient::DoHoldingRegistersRead(const TTransactionInfo& Info, std::uint16_t StartReg,
                                           std::uint16_t RegCount, const TRegValues& RegValues) {
    if (OnHoldingRegistersRead)
        OnHoldingRegistersRead(this, Info, StartReg, RegCount, RegValues);
}

void TModbusClient::DoInputRegistersRead(const TTransactionInfo& Info, std::uint16_t StartReg,
                                         std::uint16_t RegCount, const TRegValues& RegValues) {
    if (OnInputRegistersRead)
        OnInputRegistersRead(this, Info, StartReg, RegCount, RegValues);
}

void TModbusClient::DoMultipleCoilsWrite(const TTransactionInfo& Info, std::uint16_t StartBit,
                                         std::uint16_t BitCount, const TBitValues& BitValues) {
    if (OnMultipleCoilsWrite)
        OnMultipleCoilsWrite(this, Info, StartBit, BitCount, BitValues);
}

void TModbusClient::DoMultipleRegistersReadWrite(const TTransactionInfo& Info, std::uint16_t StartRegToRead,
                                                 std::uint16_t RegCountToRead,
                                                 const TRegValues& RegValuesToRead,
                                                 std::uint16_t StartRegToWrite, std::uint16_t RegCountToWrite,
                                                 const TRegValues& RegValuesToWrite) {
    // Both halves are passed: values read from the reply and values written from the request.
    if (OnMultipleRegistersReadWrite)
        OnMultipleRegistersReadWrite(this, Info, StartRegToRead, RegCountToRead, RegValuesToRead,
                                     StartRegToWrite, RegCountToWrite, RegValuesToWrite);
}

void TModbusClient::DoMultipleRegistersWrite(const TTransactionInfo& Info, std::uint16_t StartReg,
                                             std::uint16_t RegCount, const TRegValues& RegValues) {
    if (OnMultipleRegistersWrite)
        OnMultipleRegistersWrite(this, Info, StartReg, RegCount, RegValues);
}

void TModbusClient::DoSingleCoilWrite(const TTransactionInfo& Info, std::uint16_t BitAddr, bool BitValue) {
    if (OnSingleCoilWrite)
        OnSingleCoilWrite(this, Info, BitAddr, BitValue);
}

void TModbusClient::DoSingleRegisterMaskWrite(const TTransactionInfo& Info, std::uint16_t RegAddr,
                                              std::uint16_t AndMask, std::uint16_t OrMask) {
    if (OnSingleRegisterMaskWrite)
        OnSingleRegisterMaskWrite(this, Info, RegAddr, AndMask, OrMask);
}

void TModbusClient::DoSingleRegisterWrite(const TTransactionInfo& Info, std::uint16_t RegAddr,
                                          std::uint16_t RegValue) {
    if (OnSingleRegisterWrite)
        OnSingleRegisterWrite(this, Info, RegAddr, RegValue);
}

// Raised for every completion, cancelled ones included; Custom tells handlers which command event,
// if any, preceded it.
void TModbusClient::DoTransactionProcessed(const TTransactionInfo& Info, std::uint8_t Command, bool Custom) {
    if (OnTransactionProcessed)
        OnTransactionProcessed(this, Info, Command, Custom);
}

// Description is passed by reference, so the handler can rewrite the default text that
// ExceptionCodeToStr returns.
void TModbusClient::DoTranslateExceptionCode(std::uint8_t ExceptionCode, std::string& Description) {
    if (OnTranslateExceptionCode)
        OnTranslateExceptionCode(this, ExceptionCode, Description);
}

} // namespace Quorvel
