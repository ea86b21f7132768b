/*
 * Maps raw Modbus exception codes, transaction outcomes and cancellation reasons to enum values
 * and display names. It also builds a transaction's two frame buffers, after checking that the
 * requested capacity fits the signed 32-bit size the buffers take.
 */
#include "ModbusTransaction.h"

#include "QuorvelErrors.h"

#include <limits>

namespace Quorvel {

TServerException ServerExceptionFromCode(std::uint8_t Code) noexcept {
    // The cast works because each kind's ordinal equals its code: 3 gives seIllegalDataValue,
    // while 0 or 9 falls through.
    if (Code >= seIllegalCommand && Code <= seMemoryParityError)
        return static_cast<TServerException>(Code);
    return seUnknown;
}

const char* ServerReplyName(TServerReply Reply) noexcept {
    switch (Reply) {
    case srNone:
        return "no reply";
    case srInvalidFrame:
        return "invalid frame";
    case srUnexpectedReply:
        return "unexpected reply";
    case srUnmatchedReply:
        return "unmatched reply";
    case srExceptionReply:
        return "exception reply";
    case srNormalReply:
        return "normal reply";
    }
    return "unknown";
}

const char* CancelReasonName(TCancelReason Reason) noexcept {
    switch (Reason) {
    case crNone:
        return "";
    case crClosed:
        return "connection closed";
    case crDiscarded:
        return "discarded";
    case crPortLost:
        return "port lost";
    }
    return "unknown";
}

std::string ReplyText(const TTransactionInfo& Info) {
    // The cancellation reason takes precedence, since Reply is always srNone for a cancelled
    // completion.
    if (Info.Cancelled != crNone)
        return std::string("cancelled (") + CancelReasonName(Info.Cancelled) + ")";
    return ServerReplyName(Info.Reply);
}

namespace {

std::int32_t CheckedCapacity(std::uint32_t BufCapacity) {
    // Values above 2147483647 raise qmBufferSizeInvalid with the value filled in, before either
    // buffer is built.
    if (BufCapacity > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        throw EQuorvelError(qmBufferSizeInvalid, {BufCapacity});
    return static_cast<std::int32_t>(BufCapacity);
}

} // namespace

TModbusTransaction::TModbusTransaction(std::uint32_t BufCapacity)
    : FQueryBuffer(CheckedCapacity(BufCapacity)), FReplyBuffer(CheckedCapacity(BufCapacity)) {}

TModbusTransaction::~TModbusTransaction() = default;

} // namespace Quorvel
