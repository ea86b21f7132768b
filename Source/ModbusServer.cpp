// TModbusServer: dispatch of a received query, the command handlers and the
// composition of normal and exception replies.

#include "ModbusServer.h"

#include "ModbusConnection.h"
#include "ModbusProtocol.h"
#include "QuorvelErrors.h"
#include "detail/FrameReader.h"
#include "detail/MainThreadQueue.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

namespace Quorvel {

using namespace Protocol;
using detail::TFrameReader;

namespace {

// Reads start and quantity of a run; false, with Fail called, when they are
// missing (03), the quantity is outside 1..MaxQuantity (03) or the run passes
// 65535 (02).
template <typename FFail>
bool ReadRunHeader(TFrameReader& Query, std::uint32_t MaxQuantity, std::uint16_t& Start,
                   std::uint16_t& Quantity, const FFail& Fail) {
    // The reader throws EQuorvelError on a short query; catching it here gives a missing start or
    // quantity the same illegal data value answer as a quantity out of range.
    try {
        Start = Query.Word();
        Quantity = Query.Word();
    } catch (const EQuorvelError&) {
        Fail(seIllegalDataValue);
        return false;
    }
    if (Quantity < 1 || Quantity > MaxQuantity) {
        Fail(seIllegalDataValue);
        return false;
    }
    // The sum is computed in int, so it cannot wrap. Start 65530 with Quantity 10 gives 65539,
    // past the last address, and the answer is illegal data address. Start 65530 with Quantity 6
    // ends at exactly 65535 and passes.
    if (Start + Quantity - 1 > 0xFFFF) {
        Fail(seIllegalDataAddress);
        return false;
    }
    return true;
}

// A write permission's answer: true to go on; otherwise Fail gets its exception.
template <typename FFail>
bool Permitted(TItemWriteStatus Status, const FFail& Fail) {
    // Only the two refusing statuses stop the request and compose an exception. iwsAllowWrite lets
    // the caller go on to the next item or to the write.
    switch (Status) {
    case iwsIllegalAddress:
        Fail(seIllegalDataAddress);
        return false;
    case iwsIllegalValue:
        Fail(seIllegalDataValue);
        return false;
    case iwsAllowWrite:
        break;
    }
    return true;
}

// The extra functions' codes, in TServerFunction order.
constexpr std::uint8_t ExtraFunctionCodes[] = {
    FnReadExceptionStatus,
    FnDiagnostics,
    FnReportServerID,
    FnReadFileRecord,
    FnWriteFileRecord,
    FnMaskWriteRegister,
    FnReadWriteMultipleRegisters,
};

// One sub-request of a file record request.
struct TFileSubRequest {
    std::uint8_t ReferenceType;
    std::uint16_t FileNumber;
    std::uint16_t RecordNumber;
    std::uint16_t RecordLength;
    TRegValues Values; // writes only
};

// A sub-request names a file (1..65535) and records that all lie within
// 0..LastFileRecordNumber.
bool FileRecordsExist(const TFileSubRequest& R) {
    // The sum is taken in int32, so a record number near 65535 plus a length cannot wrap. A length
    // of 0 is checked as if it were 1, so the starting record itself must still lie in range.
    return R.ReferenceType == FileReferenceType && R.FileNumber != 0 &&
           std::int32_t{R.RecordNumber} + std::max<std::int32_t>(R.RecordLength, 1) - 1 <=
               LastFileRecordNumber;
}

// Reads the reference type byte, then the file number, record number and record length as words,
// in that order. A short query throws from the reader, and each caller's catch turns that into
// illegal data value.
void ReadFileSubRequestHeader(TFrameReader& Query, TFileSubRequest& R) {
    R.ReferenceType = Query.Byte();
    R.FileNumber = Query.Word();
    R.RecordNumber = Query.Word();
    R.RecordLength = Query.Word();
}

} // namespace

// The inverse of ServerFunctionFromCode: the enumerator is used directly as an index into
// ExtraFunctionCodes.
std::uint8_t ServerFunctionCode(TServerFunction Function) noexcept {
    return ExtraFunctionCodes[Function];
}

bool ServerFunctionFromCode(std::uint8_t Code, TServerFunction& Function) noexcept {
    // A linear search over the table. Because the table is in TServerFunction order, the position
    // of the match is the enumerator.
    const auto It = std::find(std::begin(ExtraFunctionCodes), std::end(ExtraFunctionCodes), Code);
    if (It == std::end(ExtraFunctionCodes))
        return false;
    Function = static_cast<TServerFunction>(It - std::begin(ExtraFunctionCodes));
    return true;
}

TModbusServer::TModbusServer(TComponent* AOwner) : TComponent(AOwner) {}

TModbusServer::~TModbusServer() {
    Destroying();
    // Detaching unregisters the server and drops its free notification, so the connection keeps no
    // pointer to a server that no longer exists.
    SetConnection(nullptr);
}

// --- Properties ----------------------------------------------------------------

void TModbusServer::SetAddress(std::uint8_t Value) {
    // An unchanged value returns at once. Any other value outside 1..247 throws and leaves
    // FAddress as it was.
    if (Value == FAddress)
        return;
    // 0 is the broadcast address; 248 to 255 are reserved.
    if (Value < 1 || Value > 247)
        throw EQuorvelError(qmValueOutOfRange, {1, 247});
    FAddress = Value;
}

void TModbusServer::SetConnection(TModbusConnection* Value) {
    if (Value == FConnection)
        return;
    // Attached to or taken from an open connection, the server answers at once
    // or stops: that is the main thread's, whose lists the worker's requests
    // use. A server being destroyed leaves wherever it is.
    if (!IsDestroying() &&
        ((FConnection != nullptr && FConnection->Active()) || (Value != nullptr && Value->Active())))
        detail::CheckMainThread();
    // The old connection is released before the new one is taken. Each register and
    // free-notification call here is paired with its removal above, so the server does not stay
    // registered with a connection it has left.
    if (FConnection != nullptr) {
        FConnection->UnregisterServer(this);
        FConnection->RemoveFreeNotification(this);
    }
    FConnection = Value;
    if (FConnection != nullptr) {
        FConnection->RegisterServer(this);
        // The free notification makes the connection call Notification with opRemove when it is
        // destroyed. That clears FConnection without unregistering from a connection that is going
        // away.
        FConnection->FreeNotification(this);
    }
}

void TModbusServer::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    // Only the removal of this server's own connection matters here. Other components' removals
    // are left to the base class.
    if (Operation == opRemove && AComponent != nullptr && AComponent == FConnection)
        FConnection = nullptr;
}

// A function in ServedFunctions is served whatever FExtraFunctions holds. An extra function is
// served only when its code maps to a TServerFunction that FExtraFunctions contains.
bool TModbusServer::Serves(std::uint8_t Command) const noexcept {
    if (std::find(std::begin(ServedFunctions), std::end(ServedFunctions), Command) !=
        std::end(ServedFunctions))
        return true;
    // This initial value is only a placeholder. Extra is read only after ServerFunctionFromCode
    // has found the code and set it.
    TServerFunction Extra = sfReadExceptionStatus;
    return ServerFunctionFromCode(Command, Extra) && FExtraFunctions.Contains(Extra);
}

void TModbusServer::CheckConnected() const {
    // A connection that is still loading or is in design mode counts as not connected, the same as
    // an inactive one. Every handler path starts from this check through ProcessTransaction.
    if (FConnection == nullptr || !FConnection->Active() || FConnection->IsLoading() ||
        FConnection->IsDesigning())
        throw EQuorvelError(qmNoActiveConnection);
}

void TModbusServer::CheckActiveTransaction() const {
    if (FActiveTransaction == nullptr)
        throw EQuorvelError(qmNoActiveTransaction);
}

// --- Dispatch ----------------------------------------------------------------------

void TModbusServer::EmitExceptionReply(TServerException Exception) {
    // The transaction check comes first, so a call from outside ProcessTransaction fails with
    // qmNoActiveTransaction whatever the connection's state. Composing into the active reply
    // buffer makes that buffer non-empty, so the handler now running skips its normal reply.
    CheckActiveTransaction();
    CheckConnected();
    const std::uint8_t Command = FConnection->GetFrameCommand(FActiveTransaction->QueryBuffer());
    ComposeExceptionReply(FActiveTransaction->ReplyBuffer(), Command, Exception);
}

void TModbusServer::ComposeExceptionReply(TModbusBuffer& Buffer, std::uint8_t Command,
                                          TServerException Exception) {
    // Emptying the buffer first discards any reply already begun, so an exception reply replaces
    // what was there and never follows it.
    Buffer.SetSize(0);
    FConnection->EmitHeader(*this, Buffer);
    // The reply carries the request's function code with ExceptionFlag set, followed by the
    // one-byte exception code, then the connection's error check.
    Buffer.PutByte(static_cast<std::uint8_t>(Command | ExceptionFlag));
    const auto Code = static_cast<std::uint8_t>(Exception);
    Buffer.PutByte(Code);
    FConnection->EmitErrorCheck(Buffer);
    // The event fires after the reply is complete. It fires for every exception reply composed
    // here, including read errors for a broadcast, which are never sent.
    DoCommandHandlerException(Command, Exception, Code);
}

void TModbusServer::ProcessTransaction(TModbusTransaction& Transaction) {
    CheckConnected();
    // The guard clears FActiveTransaction on every way out of this method, including an exception
    // thrown by a handler or an event. After that, EmitExceptionReply cannot reach a finished
    // transaction.
    struct TActive {
        TModbusTransaction*& Slot;
        ~TActive() { Slot = nullptr; }
    } Active{FActiveTransaction};
    FActiveTransaction = &Transaction;

    const std::uint8_t Command = FConnection->GetFrameCommand(Transaction.QueryBuffer());
    // Forced listen only: the port hears every query and answers none, and
    // carries none out, until a Restart Communications comes.
    const bool Listening = FConnection->ListenOnly();
    if (Listening) {
        if (Command != FnDiagnostics || !FExtraFunctions.Contains(sfDiagnostics))
            return;
        try {
            // A Restart Communications is recognised by its sub-function word. While listening, a
            // Diagnostics query too short to hold that word is dropped silently, like every other
            // query.
            TFrameReader Query(Transaction.QueryBuffer(), FConnection->ErrorCheckSize());
            if (Query.Word() != DiagRestartCommunications)
                return;
        } catch (const EQuorvelError&) {
            return;
        }
    }
    // A function the server does not serve is refused without asking.
    const bool Accepted = Serves(Command) && DoAcceptCommand(Command);
    // With no OnAcceptCommand handler, DoAcceptCommand answers false, so every command is refused,
    // even one that Serves allows.
    if (!Accepted) {
        // A broadcast is never answered and a listening port answers nothing. The illegal-function
        // reply is therefore composed only for an addressed query outside listen only.
        if (Transaction.Info.Address != 0 && !Listening)
            ComposeExceptionReply(Transaction.ReplyBuffer(), Command, seIllegalCommand);
        return;
    }
    // The default branch is reached only for a code that Serves and the event accepted but no case
    // names; it composes no reply.
    switch (Command) {
    case FnReadCoils:
    case FnReadDiscreteInputs:
        HandleReadBits(Transaction, Command == FnReadCoils);
        break;
    case FnReadHoldingRegisters:
    case FnReadInputRegisters:
        HandleReadRegisters(Transaction, Command == FnReadHoldingRegisters);
        break;
    case FnWriteSingleCoil:
        HandleWriteSingleCoil(Transaction);
        break;
    case FnWriteSingleRegister:
        HandleWriteSingleRegister(Transaction);
        break;
    case FnWriteMultipleCoils:
        HandleWriteMultipleCoils(Transaction);
        break;
    case FnWriteMultipleRegisters:
        HandleWriteMultipleRegisters(Transaction);
        break;
    case FnReadExceptionStatus:
        HandleReadExceptionStatus(Transaction);
        break;
    case FnDiagnostics:
        HandleDiagnostics(Transaction);
        break;
    case FnReportServerID:
        HandleReportServerID(Transaction);
        break;
    case FnReadFileRecord:
        HandleReadFileRecord(Transaction);
        break;
    case FnWriteFileRecord:
        HandleWriteFileRecord(Transaction);
        break;
    case FnMaskWriteRegister:
        HandleMaskWriteRegister(Transaction);
        break;
    case FnReadWriteMultipleRegisters:
        HandleReadWriteMultipleRegisters(Transaction);
        break;
    default:
        break;
    }
}

// --- Command handlers --------------------------------------------------------------
//
// One shape for all: read the request fields, check quantity and range, ask
// permission for every item before touching any, then read or write them all,
// and compose the normal reply only into an empty reply buffer (an event may
// have composed an exception reply of its own meanwhile). The read handlers
// compose their request errors and the normal reply whatever the address
// (nothing is sent for a broadcast anyway); the write handlers compose nothing
// for a broadcast, whose writes still take effect.

void TModbusServer::HandleReadBits(TModbusTransaction& T, bool Coils) {
    HandleRead(T, Coils ? FnReadCoils : FnReadDiscreteInputs);
}

void TModbusServer::HandleReadRegisters(TModbusTransaction& T, bool Holding) {
    HandleRead(T, Holding ? FnReadHoldingRegisters : FnReadInputRegisters);
}

void TModbusServer::HandleRead(TModbusTransaction& T, std::uint8_t Command) {
    // Bits selects the bit limit and a packed reply. Registers use the register limit and two
    // bytes each.
    const bool Bits = Command == FnReadCoils || Command == FnReadDiscreteInputs;
    auto& Reply = T.ReplyBuffer();
    // The request errors are composed whatever the address: nothing is sent for
    // a broadcast anyway.
    const auto Fail = [&](TServerException E) { ComposeExceptionReply(Reply, Command, E); };
    TFrameReader Query(T.QueryBuffer(), FConnection->ErrorCheckSize());
    std::uint16_t Start, Quantity;
    if (!ReadRunHeader(Query, Bits ? MaxReadBits : MaxReadRegisters, Start, Quantity, Fail))
        return;
    // Every address is asked about before any value is read. A refusal at the last address
    // therefore returns illegal data address without a single value event having fired.
    for (std::uint32_t I = 0; I < Quantity; ++I) {
        const auto Addr = static_cast<std::uint16_t>(Start + I);
        bool Allowed = false;
        switch (Command) {
        case FnReadCoils:
            Allowed = DoCanReadCoil(Addr);
            break;
        case FnReadDiscreteInputs:
            Allowed = DoCanReadDiscreteInput(Addr);
            break;
        case FnReadHoldingRegisters:
            Allowed = DoCanReadHoldingRegister(Addr);
            break;
        default:
            Allowed = DoCanReadInputRegister(Addr);
            break;
        }
        if (!Allowed) {
            Fail(seIllegalDataAddress);
            return;
        }
    }
    std::vector<std::uint16_t> Values(Quantity, 0); // bits as 0 and 1
    try {
        for (std::uint32_t I = 0; I < Quantity; ++I) {
            const auto Addr = static_cast<std::uint16_t>(Start + I);
            switch (Command) {
            case FnReadCoils:
                Values[I] = DoGetCoilValue(Addr);
                break;
            case FnReadDiscreteInputs:
                Values[I] = DoGetDiscreteInputValue(Addr);
                break;
            case FnReadHoldingRegisters:
                Values[I] = DoGetHoldingRegisterValue(Addr);
                break;
            default:
                Values[I] = DoGetInputRegisterValue(Addr);
                break;
            }
        }
    } catch (...) {
        // A value event that throws becomes server failure only for an addressed query. For a
        // broadcast nothing is composed here, unlike the request errors above.
        if (T.Info.Address != 0)
            Fail(seServerFailure);
        return;
    }
    if (Reply.Size() != 0)
        return; // an event composed an exception reply of its own
    FConnection->EmitHeader(*this, Reply);
    Reply.PutByte(Command);
    if (Bits) {
        Reply.PutByte(static_cast<std::uint8_t>(BitCountToByteCount(Quantity)));
        PackBits(TBitValues(Values.begin(), Values.end()), Reply);
    } else {
        // A register reply's byte count is two per register. For example, three registers give a
        // count of 6, followed by six data bytes, each register high byte first.
        Reply.PutByte(static_cast<std::uint8_t>(2 * Quantity));
        for (auto V : Values)
            Reply.PutWordHiLo(V);
    }
    FConnection->EmitErrorCheck(Reply);
}

// Writes are never answered to a broadcast, so their exception replies are dropped for address 0,
// while the failed check still stops the write.
void TModbusServer::FailWrite(TModbusTransaction& T, std::uint8_t Command, TServerException Exception) {
    if (T.Info.Address != 0)
        ComposeExceptionReply(T.ReplyBuffer(), Command, Exception);
}

void TModbusServer::HandleWriteSingleCoil(TModbusTransaction& T) {
    HandleWriteSingle(T, FnWriteSingleCoil);
}

void TModbusServer::HandleWriteSingleRegister(TModbusTransaction& T) {
    HandleWriteSingle(T, FnWriteSingleRegister);
}

void TModbusServer::HandleWriteSingle(TModbusTransaction& T, std::uint8_t Command) {
    const bool Coil = Command == FnWriteSingleCoil;
    const auto Fail = [&](TServerException E) { FailWrite(T, Command, E); };
    std::uint16_t Addr, Value;
    // The reader is built inside the try, so a query too short to hold the address and value words
    // gives illegal data value.
    try {
        TFrameReader Query(T.QueryBuffer(), FConnection->ErrorCheckSize());
        Addr = Query.Word();
        Value = Query.Word();
    } catch (const EQuorvelError&) {
        Fail(seIllegalDataValue);
        return;
    }
    // A coil is written with FF00 (on) or 0000 (off) and nothing else.
    if (Coil && Value != CoilOn && Value != CoilOff) {
        Fail(seIllegalDataValue);
        return;
    }
    // With no OnCanWriteCoil or OnCanWriteHoldingRegister handler, the default status is
    // iwsIllegalAddress, so the write is refused as illegal data address.
    if (!Permitted(Coil ? DoCanWriteCoil(Addr, Value == CoilOn) : DoCanWriteHoldingRegister(Addr, Value),
                   Fail))
        return;
    try {
        if (Coil)
            DoSetCoilValue(Addr, Value == CoilOn);
        else
            DoSetHoldingRegisterValue(Addr, Value);
    } catch (...) {
        Fail(seServerFailure);
        return;
    }
    auto& Reply = T.ReplyBuffer();
    // The write has already taken effect by this point. A broadcast only skips the reply, and a
    // reply that an event composed meanwhile is left as it stands.
    if (T.Info.Address == 0 || Reply.Size() != 0)
        return;
    // The normal reply echoes the request.
    FConnection->EmitHeader(*this, Reply);
    Reply.PutByte(Command);
    Reply.PutWordHiLo(Addr);
    Reply.PutWordHiLo(Value);
    FConnection->EmitErrorCheck(Reply);
}

void TModbusServer::HandleWriteMultipleCoils(TModbusTransaction& T) {
    HandleWriteMultiple(T, FnWriteMultipleCoils);
}

void TModbusServer::HandleWriteMultipleRegisters(TModbusTransaction& T) {
    HandleWriteMultiple(T, FnWriteMultipleRegisters);
}

void TModbusServer::HandleWriteMultiple(TModbusTransaction& T, std::uint8_t Command) {
    const bool Coils = Command == FnWriteMultipleCoils;
    const auto Fail = [&](TServerException E) { FailWrite(T, Command, E); };
    TFrameReader Query(T.QueryBuffer(), FConnection->ErrorCheckSize());
    std::uint16_t Start, Quantity;
    if (!ReadRunHeader(Query, Coils ? MaxWriteBits : MaxWriteRegisters, Start, Quantity, Fail))
        return;
    // All values are read before the first permission question. The byte count
    // field is not compared with the quantity.
    std::vector<std::uint16_t> Values(Quantity, 0); // coils as 0 and 1
    try {
        // Skips the byte count field, which is not used.
        Query.Skip(1);
        if (Coils) {
            TBitValues Bits(Quantity, false);
            // The reader fills Bits, which holds Quantity entries. The copy turns each bool into 0
            // or 1 so that coils and registers share one value vector.
            Query.Bits(Bits);
            std::copy(Bits.begin(), Bits.end(), Values.begin());
        } else {
            Query.Words(Values);
        }
    } catch (const EQuorvelError&) {
        Fail(seIllegalDataValue);
        return;
    }
    // Any refusal here returns before the write loop, so no item of the run is written.
    for (std::uint32_t I = 0; I < Quantity; ++I) {
        const auto Addr = static_cast<std::uint16_t>(Start + I);
        if (!Permitted(Coils ? DoCanWriteCoil(Addr, Values[I] != 0)
                             : DoCanWriteHoldingRegister(Addr, Values[I]),
                       Fail))
            return;
    }
    try {
        for (std::uint32_t I = 0; I < Quantity; ++I) {
            const auto Addr = static_cast<std::uint16_t>(Start + I);
            if (Coils)
                DoSetCoilValue(Addr, Values[I] != 0);
            else
                DoSetHoldingRegisterValue(Addr, Values[I]);
        }
    } catch (...) {
        Fail(seServerFailure); // the items before the failing one stay written
        return;
    }
    auto& Reply = T.ReplyBuffer();
    if (T.Info.Address == 0 || Reply.Size() != 0)
        return;
    FConnection->EmitHeader(*this, Reply);
    Reply.PutByte(Command);
    // The normal reply gives back only the start and the quantity, not the values written.
    Reply.PutWordHiLo(Start);
    Reply.PutWordHiLo(Quantity);
    FConnection->EmitErrorCheck(Reply);
}

// --- Extra functions -------------------------------------------------------------------
//
// The same shape as the eight: every field read and checked, every item's
// permission asked before the first is touched, a failing value event turned
// into exception 04, and the normal reply composed only into an empty buffer.
// For a broadcast they carry out what they are asked and compose nothing.

bool TModbusServer::BeginReply(TModbusTransaction& T, std::uint8_t Command) {
    // Begins the normal reply of an extra function with the header and function code. Callers
    // append their data and the error check only when it returns true.
    auto& Reply = T.ReplyBuffer();
    // For a broadcast, or when an event has already composed an exception reply, there is nothing
    // to add. The caller returns without writing the error check.
    if (T.Info.Address == 0 || Reply.Size() != 0)
        return false;
    FConnection->EmitHeader(*this, Reply);
    Reply.PutByte(Command);
    return true;
}

void TModbusServer::HandleMaskWriteRegister(TModbusTransaction& T) {
    const auto Fail = [&](TServerException E) { FailWrite(T, FnMaskWriteRegister, E); };
    std::uint16_t Addr, AndMask, OrMask;
    try {
        TFrameReader Query(T.QueryBuffer(), FConnection->ErrorCheckSize());
        Addr = Query.Word();
        AndMask = Query.Word();
        OrMask = Query.Word();
    } catch (const EQuorvelError&) {
        Fail(seIllegalDataValue);
        return;
    }
    // The register is read, masked and written back: it must allow both.
    if (!DoCanReadHoldingRegister(Addr)) {
        Fail(seIllegalDataAddress);
        return;
    }
    std::uint16_t Value;
    try {
        // The current value is needed to apply the masks. A getter that throws ends the request as
        // server failure before anything is written.
        Value = DoGetHoldingRegisterValue(Addr);
    } catch (...) {
        Fail(seServerFailure);
        return;
    }
    // "Modbus Application Protocol V1.1b3", 6.16: (current AND And_Mask) OR (Or_Mask AND NOT And_Mask).
    Value = static_cast<std::uint16_t>((Value & AndMask) | (OrMask & ~AndMask));
    // The write permission is asked with the masked result, so the handler judges the value the
    // register will get, not the masks.
    if (!Permitted(DoCanWriteHoldingRegister(Addr, Value), Fail))
        return;
    try {
        DoSetHoldingRegisterValue(Addr, Value);
    } catch (...) {
        Fail(seServerFailure);
        return;
    }
    if (!BeginReply(T, FnMaskWriteRegister))
        return;
    auto& Reply = T.ReplyBuffer();
    // The normal reply echoes the address and both masks as received.
    Reply.PutWordHiLo(Addr);
    Reply.PutWordHiLo(AndMask);
    Reply.PutWordHiLo(OrMask);
    FConnection->EmitErrorCheck(Reply);
}

void TModbusServer::HandleReadWriteMultipleRegisters(TModbusTransaction& T) {
    const auto Fail = [&](TServerException E) { FailWrite(T, FnReadWriteMultipleRegisters, E); };
    std::uint16_t ReadStart, ReadQuantity, WriteStart, WriteQuantity;
    std::uint8_t ByteCount;
    TRegValues Values;
    try {
        TFrameReader Query(T.QueryBuffer(), FConnection->ErrorCheckSize());
        ReadStart = Query.Word();
        ReadQuantity = Query.Word();
        WriteStart = Query.Word();
        WriteQuantity = Query.Word();
        ByteCount = Query.Byte();
        // The byte count must be exactly two per written register. For example, WriteQuantity 3
        // needs 6; a count of 7 is illegal data value even when seven bytes follow.
        if (ReadQuantity < 1 || ReadQuantity > MaxReadRegisters || WriteQuantity < 1 ||
            WriteQuantity > MaxReadWriteRegisters || ByteCount != 2 * WriteQuantity) {
            Fail(seIllegalDataValue);
            return;
        }
        // Both sums are computed in int, so neither run can wrap past 65535 back to address 0.
        if (ReadStart + ReadQuantity - 1 > 0xFFFF || WriteStart + WriteQuantity - 1 > 0xFFFF) {
            Fail(seIllegalDataAddress);
            return;
        }
        // Values is sized first, so Query.Words reads exactly WriteQuantity words.
        Values.resize(WriteQuantity);
        Query.Words(Values);
    } catch (const EQuorvelError&) {
        Fail(seIllegalDataValue);
        return;
    }
    // Every item is asked before anything is written: the writes, then the reads.
    for (std::uint32_t I = 0; I < WriteQuantity; ++I) {
        if (!Permitted(DoCanWriteHoldingRegister(static_cast<std::uint16_t>(WriteStart + I), Values[I]),
                       Fail))
            return;
    }
    for (std::uint32_t I = 0; I < ReadQuantity; ++I) {
        if (!DoCanReadHoldingRegister(static_cast<std::uint16_t>(ReadStart + I))) {
            Fail(seIllegalDataAddress);
            return;
        }
    }
    // The write is carried out before the read ("Modbus Application Protocol
    // V1.1b3", 6.17), so a read of the written registers sees the new values.
    TRegValues Read(ReadQuantity, 0);
    try {
        for (std::uint32_t I = 0; I < WriteQuantity; ++I)
            DoSetHoldingRegisterValue(static_cast<std::uint16_t>(WriteStart + I), Values[I]);
        for (std::uint32_t I = 0; I < ReadQuantity; ++I)
            Read[I] = DoGetHoldingRegisterValue(static_cast<std::uint16_t>(ReadStart + I));
    } catch (...) {
        Fail(seServerFailure); // the registers written before the failure stay written
        return;
    }
    if (!BeginReply(T, FnReadWriteMultipleRegisters))
        return;
    auto& Reply = T.ReplyBuffer();
    // The reply holds only the read registers, two bytes each, after their byte count.
    Reply.PutByte(static_cast<std::uint8_t>(2 * ReadQuantity));
    for (auto V : Read)
        Reply.PutWordHiLo(V);
    FConnection->EmitErrorCheck(Reply);
}

void TModbusServer::HandleReadExceptionStatus(TModbusTransaction& T) {
    const auto Fail = [&](TServerException E) { FailWrite(T, FnReadExceptionStatus, E); };
    TExceptionStatusValues Status;
    try {
        // With no OnGetExceptionStatus handler, DoGetExceptionStatus returns false and the
        // function is refused as illegal.
        if (!DoGetExceptionStatus(Status)) {
            Fail(seIllegalCommand);
            return;
        }
    } catch (...) {
        Fail(seServerFailure);
        return;
    }
    // Exactly eight bits are packed into the reply: entries a handler added beyond eight are
    // dropped, and missing ones are false.
    Status.resize(8, false);
    if (!BeginReply(T, FnReadExceptionStatus))
        return;
    PackBits(Status, T.ReplyBuffer());
    FConnection->EmitErrorCheck(T.ReplyBuffer());
}

void TModbusServer::HandleReportServerID(TModbusTransaction& T) {
    const auto Fail = [&](TServerException E) { FailWrite(T, FnReportServerID, E); };
    TServerIdentificationData ServerID, AdditionalData;
    bool RunIndicator = false;
    try {
        // With no OnGetServerIdentification handler, the function is refused as illegal rather
        // than answered empty.
        if (!DoGetServerIdentification(ServerID, RunIndicator, AdditionalData)) {
            Fail(seIllegalCommand);
            return;
        }
    } catch (...) {
        Fail(seServerFailure);
        return;
    }
    // The reply's PDU holds the function code, the byte count and the bytes:
    // an identification too long for it is the application's failure.
    const std::size_t Count = ServerID.size() + 1 + AdditionalData.size();
    // Subtracting 2 leaves room in the PDU for the function code and the byte count that come
    // before the data.
    if (Count > static_cast<std::size_t>(MaxPduSize - 2)) {
        Fail(seServerFailure);
        return;
    }
    if (!BeginReply(T, FnReportServerID))
        return;
    auto& Reply = T.ReplyBuffer();
    Reply.PutByte(static_cast<std::uint8_t>(Count));
    for (auto B : ServerID)
        Reply.PutByte(B);
    Reply.PutByte(RunIndicator ? RunIndicatorOn : RunIndicatorOff);
    for (auto B : AdditionalData)
        Reply.PutByte(B);
    FConnection->EmitErrorCheck(Reply);
}

void TModbusServer::HandleDiagnostics(TModbusTransaction& T) {
    const auto Fail = [&](TServerException E) { FailWrite(T, FnDiagnostics, E); };
    TModbusConnection& C = *FConnection;
    TFrameReader Query(T.QueryBuffer(), C.ErrorCheckSize());
    std::uint16_t SubFunction, Data = 0;
    TByteString Echo; // return query data: whatever came after the sub-function
    try {
        SubFunction = Query.Word();
        // Return Query Data must carry at least two bytes after the sub-function and echoes all of
        // them. Every other sub-function reads exactly one data word.
        if (SubFunction == DiagReturnQueryData) {
            Query.Need(2);
            Echo.resize(static_cast<std::size_t>(Query.Remaining()));
            for (auto& B : Echo)
                B = Query.Byte();
        } else {
            Data = Query.Word();
        }
    } catch (const EQuorvelError&) {
        Fail(seIllegalDataValue);
        return;
    }
    std::optional<std::uint16_t> Result; // the reply's data word, or none for an echo
    // The counters are read once, before the switch, so each count sub-function reports the values
    // as they stood when this request arrived.
    const TDiagnosticCounters Counters = C.DiagnosticCounters();
    switch (SubFunction) {
    case DiagReturnQueryData:
        break;
    case DiagRestartCommunications: {
        const bool Listening = C.ListenOnly();
        // A bad restart data word is answered only when the port is not listening. A listening
        // port stays silent and stays in listen only.
        if (Data != RestartKeepLog && Data != RestartClearLog) {
            if (!Listening)
                Fail(seIllegalDataValue);
            return;
        }
        // The port restarts with its counters cleared; this server keeps no
        // event log, so clearing it as well changes nothing more. A restart
        // that ends listen only is not answered.
        C.ClearDiagnostics(false);
        // Listen only ends here whatever state the port was in. The check below uses Listening,
        // the state read before the restart.
        C.SetListenOnly(false);
        if (Listening)
            return;
        break;
    }
    case DiagReturnDiagnosticRegister:
        Result = Counters.DiagnosticRegister;
        break;
    case DiagForceListenOnly:
        // Force Listen Only takes only the data word 0000. Any other word is answered as illegal
        // data value, and the port keeps answering.
        if (Data != 0) {
            Fail(seIllegalDataValue);
            return;
        }
        C.SetListenOnly(true);
        return; // never answered
    case DiagClearCounters:
        break;
    case DiagBusMessageCount:
        Result = Counters.BusMessageCount;
        break;
    case DiagBusCommErrorCount:
        Result = Counters.BusCommErrorCount;
        break;
    case DiagBusExceptionErrorCount:
        Result = Counters.BusExceptionErrorCount;
        break;
    case DiagServerMessageCount:
        Result = Counters.ServerMessageCount;
        break;
    case DiagServerNoResponseCount:
        Result = Counters.ServerNoResponseCount;
        break;
    case DiagServerNakCount:
        Result = Counters.ServerNAKCount;
        break;
    case DiagServerBusyCount:
        Result = Counters.ServerBusyCount;
        break;
    case DiagBusCharOverrunCount:
        Result = Counters.BusCharacterOverrunCount;
        break;
    case DiagClearOverrunCounter:
        break;
    default:
        // Any sub-function not named above is answered as illegal function.
        Fail(seIllegalCommand);
        return;
    }
    // Every other sub-function takes the data word 0000.
    if (SubFunction != DiagReturnQueryData && SubFunction != DiagRestartCommunications && Data != 0) {
        Fail(seIllegalDataValue);
        return;
    }
    // The clears run only after the data check, so a Clear Counters with a non-zero data word
    // changes nothing.
    if (SubFunction == DiagClearCounters)
        C.ClearDiagnosticCounters();
    else if (SubFunction == DiagClearOverrunCounter)
        C.ClearOverrun();
    if (!BeginReply(T, FnDiagnostics))
        return;
    auto& Reply = T.ReplyBuffer();
    Reply.PutWordHiLo(SubFunction);
    if (SubFunction == DiagReturnQueryData) {
        for (auto B : Echo)
            Reply.PutByte(B);
    } else {
        Reply.PutWordHiLo(Result.value_or(Data)); // the echo of the request's data word
    }
    FConnection->EmitErrorCheck(Reply);
}

void TModbusServer::HandleReadFileRecord(TModbusTransaction& T) {
    const auto Fail = [&](TServerException E) { FailWrite(T, FnReadFileRecord, E); };
    std::vector<TFileSubRequest> Requests;
    std::int32_t ReplySize = 2; // function code, response data length
    try {
        TFrameReader Query(T.QueryBuffer(), FConnection->ErrorCheckSize());
        const std::uint8_t ByteCount = Query.Byte();
        // The byte count must be a whole number of sub-requests within the allowed range. A
        // partial sub-request is refused before any header is read.
        if (ByteCount < MinReadFileByteCount || ByteCount > MaxReadFileByteCount ||
            ByteCount % FileSubRequestSize != 0) {
            Fail(seIllegalDataValue);
            return;
        }
        Requests.resize(ByteCount / FileSubRequestSize);
        // For example, two sub-requests of 4 and 2 records give ReplySize 2 + (2 + 8) + (2 + 4) =
        // 18, and the reply's data length byte is 16.
        for (auto& R : Requests) {
            ReadFileSubRequestHeader(Query, R);
            ReplySize += 2 + 2 * R.RecordLength; // file response length, reference type, values
        }
    } catch (const EQuorvelError&) {
        Fail(seIllegalDataValue);
        return;
    }
    // The reply must fit a PDU: the records asked for are too long together.
    if (ReplySize > MaxPduSize) {
        Fail(seIllegalDataValue);
        return;
    }
    // Range is checked before the permission event for each sub-request. One failing sub-request
    // refuses the whole request, and no record is read.
    for (const auto& R : Requests) {
        if (!FileRecordsExist(R) || !DoCanReadFileRecord(R.FileNumber, R.RecordNumber, R.RecordLength)) {
            Fail(seIllegalDataAddress);
            return;
        }
    }
    try {
        for (auto& R : Requests) {
            // Values start as RecordLength zeros, so a handler that fills nothing returns zeros.
            // The resize afterwards keeps the reply at exactly RecordLength words whatever the
            // handler did to the size.
            R.Values.assign(R.RecordLength, 0);
            DoGetFileRecord(R.FileNumber, R.RecordNumber, R.Values);
            R.Values.resize(R.RecordLength, 0);
        }
    } catch (...) {
        Fail(seServerFailure);
        return;
    }
    if (!BeginReply(T, FnReadFileRecord))
        return;
    auto& Reply = T.ReplyBuffer();
    Reply.PutByte(static_cast<std::uint8_t>(ReplySize - 2));
    for (const auto& R : Requests) {
        // Each sub-response length counts the reference type byte plus the record's words. For
        // example, a record length of 4 gives 9.
        Reply.PutByte(static_cast<std::uint8_t>(2 * R.RecordLength + 1));
        Reply.PutByte(FileReferenceType);
        for (auto V : R.Values)
            Reply.PutWordHiLo(V);
    }
    FConnection->EmitErrorCheck(Reply);
}

void TModbusServer::HandleWriteFileRecord(TModbusTransaction& T) {
    const auto Fail = [&](TServerException E) { FailWrite(T, FnWriteFileRecord, E); };
    std::vector<TFileSubRequest> Requests;
    std::uint8_t ByteCount;
    try {
        TFrameReader Query(T.QueryBuffer(), FConnection->ErrorCheckSize());
        ByteCount = Query.Byte();
        if (ByteCount < MinWriteFileByteCount || ByteCount > MaxWriteFileByteCount) {
            Fail(seIllegalDataValue);
            return;
        }
        // Need checks that the whole byte count is present before parsing. The loop below then has
        // only to check that the sub-requests fill the count exactly.
        Query.Need(ByteCount);
        // The sub-requests, with their values, fill the byte count exactly.
        std::int32_t Left = ByteCount;
        while (Left > 0) {
            // Throwing qmInternalError only carries the malformed count to the catch below, which
            // answers illegal data value.
            if (Left < FileSubRequestSize)
                throw EQuorvelError(qmInternalError);
            TFileSubRequest R;
            ReadFileSubRequestHeader(Query, R);
            // Each sub-request uses up its header plus two bytes per record word. If the last
            // record length runs past the byte count, Left goes negative and the request is
            // refused.
            Left -= FileSubRequestSize + 2 * R.RecordLength;
            if (Left < 0)
                throw EQuorvelError(qmInternalError);
            R.Values.resize(R.RecordLength);
            Query.Words(R.Values);
            Requests.push_back(std::move(R));
        }
    } catch (const EQuorvelError&) {
        Fail(seIllegalDataValue);
        return;
    }
    // Every range is checked before any permission is asked, and every permission is asked before
    // any record is written.
    for (const auto& R : Requests) {
        if (!FileRecordsExist(R)) {
            Fail(seIllegalDataAddress);
            return;
        }
    }
    for (const auto& R : Requests) {
        if (!Permitted(DoCanWriteFileRecord(R.FileNumber, R.RecordNumber, R.Values), Fail))
            return;
    }
    try {
        for (const auto& R : Requests)
            DoSetFileRecord(R.FileNumber, R.RecordNumber, R.Values);
    } catch (...) {
        Fail(seServerFailure); // the records written before the failure stay written
        return;
    }
    if (!BeginReply(T, FnWriteFileRecord))
        return;
    // The normal reply is an echo of the request.
    auto& Reply = T.ReplyBuffer();
    // DataStart is where the byte count was read. The bytes after it are the sub-requests as
    // received, copied back unchanged.
    const std::uint8_t* Query = T.QueryBuffer().StartPtr() + TFrameReader::DataStart;
    Reply.PutByte(ByteCount);
    for (std::int32_t I = 0; I < ByteCount; ++I)
        Reply.PutByte(Query[1 + I]);
    FConnection->EmitErrorCheck(Reply);
}

// --- Event dispatchers -----------------------------------------------------------------

bool TModbusServer::DoAcceptCommand(std::uint8_t Command) {
    // The dispatchers give each event's answer, and each one's default is what stands when no
    // handler is assigned. Here an absent handler refuses every command.
    bool Accept = false;
    if (OnAcceptCommand)
        OnAcceptCommand(this, Command, Accept);
    return Accept;
}

bool TModbusServer::DoCanReadCoil(std::uint16_t BitAddr) {
    // Without a handler, reads are refused, so an unhandled read of coils, inputs or registers is
    // answered as illegal data address.
    bool Allow = false;
    if (OnCanReadCoil)
        OnCanReadCoil(this, BitAddr, Allow);
    return Allow;
}

bool TModbusServer::DoCanReadDiscreteInput(std::uint16_t BitAddr) {
    bool Allow = false;
    if (OnCanReadDiscreteInput)
        OnCanReadDiscreteInput(this, BitAddr, Allow);
    return Allow;
}

bool TModbusServer::DoCanReadHoldingRegister(std::uint16_t RegAddr) {
    bool Allow = false;
    if (OnCanReadHoldingRegister)
        OnCanReadHoldingRegister(this, RegAddr, Allow);
    return Allow;
}

bool TModbusServer::DoCanReadInputRegister(std::uint16_t RegAddr) {
    bool Allow = false;
    if (OnCanReadInputRegister)
        OnCanReadInputRegister(this, RegAddr, Allow);
    return Allow;
}

TItemWriteStatus TModbusServer::DoCanWriteCoil(std::uint16_t BitAddr, bool BitValue) {
    // Without a handler, the status stays iwsIllegalAddress, so unhandled writes are refused.
    TItemWriteStatus Status = iwsIllegalAddress;
    if (OnCanWriteCoil)
        OnCanWriteCoil(this, BitAddr, BitValue, Status);
    return Status;
}

TItemWriteStatus TModbusServer::DoCanWriteHoldingRegister(std::uint16_t RegAddr, std::uint16_t RegValue) {
    TItemWriteStatus Status = iwsIllegalAddress;
    if (OnCanWriteHoldingRegister)
        OnCanWriteHoldingRegister(this, RegAddr, RegValue, Status);
    return Status;
}

void TModbusServer::DoCommandHandlerException(std::uint8_t Command, TServerException Exception,
                                              std::uint8_t ExceptionCode) {
    // Fired from ComposeExceptionReply after the exception reply is composed, with both the
    // enumerator and its byte.
    if (OnCommandHandlerException)
        OnCommandHandlerException(this, Command, Exception, ExceptionCode);
}

bool TModbusServer::DoGetCoilValue(std::uint16_t BitAddr) {
    // Without a getter, a read that was permitted returns false or 0 for the item.
    bool Value = false;
    if (OnGetCoilValue)
        OnGetCoilValue(this, BitAddr, Value);
    return Value;
}

bool TModbusServer::DoGetDiscreteInputValue(std::uint16_t BitAddr) {
    bool Value = false;
    if (OnGetDiscreteInputValue)
        OnGetDiscreteInputValue(this, BitAddr, Value);
    return Value;
}

std::uint16_t TModbusServer::DoGetHoldingRegisterValue(std::uint16_t RegAddr) {
    std::uint16_t Value = 0;
    if (OnGetHoldingRegisterValue)
        OnGetHoldingRegisterValue(this, RegAddr, Value);
    return Value;
}

std::uint16_t TModbusServer::DoGetInputRegisterValue(std::uint16_t RegAddr) {
    std::uint16_t Value = 0;
    if (OnGetInputRegisterValue)
        OnGetInputRegisterValue(this, RegAddr, Value);
    return Value;
}

void TModbusServer::DoSetCoilValue(std::uint16_t BitAddr, bool BitValue) {
    // Without a setter, a write that the permission event allowed is dropped, yet the request is
    // still answered as written.
    if (OnSetCoilValue)
        OnSetCoilValue(this, BitAddr, BitValue);
}

void TModbusServer::DoSetHoldingRegisterValue(std::uint16_t RegAddr, std::uint16_t RegValue) {
    if (OnSetHoldingRegisterValue)
        OnSetHoldingRegisterValue(this, RegAddr, RegValue);
}

bool TModbusServer::DoGetExceptionStatus(TExceptionStatusValues& StatusValues) {
    // Eight false bits are preset, so a handler that sets only some of them leaves the rest off.
    StatusValues.assign(8, false);
    if (!OnGetExceptionStatus)
        return false;
    OnGetExceptionStatus(this, StatusValues);
    return true;
}

bool TModbusServer::DoGetServerIdentification(TServerIdentificationData& ServerID, bool& RunIndicator,
                                              TServerIdentificationData& AdditionalData) {
    // The outputs are cleared before the event, so values left over from a previous call never
    // reach a reply.
    ServerID.clear();
    RunIndicator = false;
    AdditionalData.clear();
    if (!OnGetServerIdentification)
        return false;
    OnGetServerIdentification(this, ServerID, RunIndicator, AdditionalData);
    return true;
}

bool TModbusServer::DoCanReadFileRecord(std::uint16_t FileNumber, std::uint16_t RecordNumber,
                                        std::uint16_t RecordLength) {
    bool Allow = false;
    if (OnCanReadFileRecord)
        OnCanReadFileRecord(this, FileNumber, RecordNumber, RecordLength, Allow);
    return Allow;
}

TItemWriteStatus TModbusServer::DoCanWriteFileRecord(std::uint16_t FileNumber, std::uint16_t RecordNumber,
                                                     const TRegValues& Values) {
    // Without a handler, file writes are refused as illegal data address, like coil and register
    // writes.
    TItemWriteStatus Status = iwsIllegalAddress;
    if (OnCanWriteFileRecord)
        OnCanWriteFileRecord(this, FileNumber, RecordNumber, Values, Status);
    return Status;
}

void TModbusServer::DoGetFileRecord(std::uint16_t FileNumber, std::uint16_t RecordNumber,
                                    TRegValues& Values) {
    // Without a handler, Values stay as the caller prepared them: zeros in HandleReadFileRecord.
    if (OnGetFileRecord)
        OnGetFileRecord(this, FileNumber, RecordNumber, Values);
}

void TModbusServer::DoSetFileRecord(std::uint16_t FileNumber, std::uint16_t RecordNumber,
                                    const TRegValues& Values) {
    // Without a handler, a permitted file write is dropped, and the request is still answered with
    // its echo.
    if (OnSetFileRecord)
        OnSetFileRecord(this, FileNumber, RecordNumber, Values);
}

} // namespace Quorvel
