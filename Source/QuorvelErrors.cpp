/*
 * Keeps the text of every library message in a table keyed by message id, fills the table's %d
 * placeholders, and builds the library's exceptions from the result. A constructor looks up the
 * id's text, optionally formats it with arguments, and hands it to std::runtime_error. An open
 * error instead appends the device path and the system's reason. Each exception keeps its id and
 * any system error_code, so a program can tell failures apart without parsing the message.
 */
#include "QuorvelErrors.h"

namespace Quorvel {

namespace {

// Id is a plain int, matching the int that QuorvelMessageText takes.
struct TMessageEntry {
    int Id;
    const char* Text;
};

// Lookups scan this table from the front and return the first matching id, so the entry order does
// not matter while ids stay distinct.
constexpr TMessageEntry MessageTable[] = {
    {qmInitCommTimeoutsFailed, "Failed to initialize communication timeouts"},
    {qmInitEventMaskFailed, "Failed to initialize serial event mask"},
    {qmUpdateDeviceControlBlockFailed, "Failed to update device control block"},
    {qmConnectionMustBeInactive, "Connection must NOT be active for the requested action to be performed"},
    {qmConnectionMustBeActive, "Connection MUST be active for the requested action to be performed"},
    {qmEncodeFrameFailed, "Failed to encode frame"},
    {qmDecodeFrameFailed, "Failed to decode frame"},
    {qmFlowControlNotValid, "Flow control is not valid for the requested action to be performed"},
    {qmClockResolutionFailed, "Failed to enhance system clock resolution"},
    {qmDiscreteStartInvalid, "Starting discrete i/o index is invalid (%d)"},
    {qmDiscreteCountInvalid, "Discrete i/o count must be between 1 and %d"},
    {qmRegisterCountInvalid, "Register count must be between 1 and %d"},
    {qmFileRecordListInvalid, "File record list is empty or invalid"},
    {qmRequestDataSizeInvalid, "Invalid request data size (%d)"},
    {qmExceptionUnknown, "Unknown exception code"},
    {qmExceptionIllegalCommand, "Illegal command"},
    {qmExceptionIllegalDataAddress, "Illegal data address"},
    {qmExceptionIllegalDataValue, "Illegal data value"},
    {qmExceptionServerFailure, "Server failure"},
    {qmExceptionAcknowledge, "Acknowledge"},
    {qmExceptionServerBusy, "Server is busy"},
    {qmExceptionNegativeAcknowledge, "Negative acknowledge"},
    {qmExceptionMemoryParityError, "Memory parity error"},
    {qmOpenPortFailed, "Could not open serial port"},
    {qmInitIOBuffersFailed, "Failed to initialize serial I/O buffers"},
    {qmInternalError, "Internal error"},
    {qmBufferNoRoom, "There is not enough space in the buffer to perform the requested action"},
    {qmBufferPositionInvalid, "Buffer position is invalid (%d)"},
    {qmBufferSizeInvalid, "Buffer size is invalid (%d)"},
    {qmRegisterStartInvalid, "Starting register index is invalid (%d)"},
    {qmRegisterIndexInvalid, "Register index is invalid (%d)"},
    {qmNoActiveConnection, "There is no active connection"},
    {qmClientMustBeDisconnected, "Client must be disconnected"},
    {qmNoActiveTransaction, "There is no active transaction"},
    {qmValueOutOfRange, "Value must be between %d and %d"},
    {qmDiagnosticActionUnknown, "Diagnostic action was not recognized"},
    {qmNotMainThread, "The library is called from a thread other than its main thread"},
    {qmModeNeedsTcpPort, "Modbus TCP is carried on tcp:// ports only"},
};

} // namespace

const char* QuorvelMessageText(int Id) noexcept {
    for (const auto& Entry : MessageTable) {
        if (Entry.Id == Id)
            return Entry.Text;
    }
    // An unknown id yields an empty text, so an EQuorvelError built from it has an empty what().
    return "";
}

std::string FormatQuorvelMessage(const char* Format, std::initializer_list<std::int64_t> Args) {
    std::string Result;
    auto Arg = Args.begin();
    for (const char* P = Format; *P != '\0'; ++P) {
        // P[1] is read only after P[0] was '%', so at worst it is the terminator. A placeholder is
        // filled only while arguments remain: "Value must be between %d and %d" with {0, 65535}
        // gives "Value must be between 0 and 65535", and with {5} gives "Value must be between 5
        // and %d".
        if (P[0] == '%' && P[1] == 'd' && Arg != Args.end()) {
            Result += std::to_string(*Arg++);
            // Steps over the 'd', and the loop's own increment then moves past it.
            ++P;
        } else {
            Result += *P;
        }
    }
    return Result;
}

// what() is the stored text as it stands, with any placeholders left unfilled.
EQuorvelError::EQuorvelError(TQuorvelMessage Id) : std::runtime_error(QuorvelMessageText(Id)), FId(Id) {}

EQuorvelError::EQuorvelError(TQuorvelMessage Id, std::initializer_list<std::int64_t> Args)
    : std::runtime_error(FormatQuorvelMessage(QuorvelMessageText(Id), Args)), FId(Id) {}

// A free text leaves Id at 0 and Code empty.
EQuorvelError::EQuorvelError(const std::string& Message) : std::runtime_error(Message) {}

EQuorvelError::EQuorvelError(TQuorvelMessage Id, std::error_code Code)
    : std::runtime_error(QuorvelMessageText(Id)), FId(Id), FCode(Code) {}

EQuorvelError::EQuorvelError(int Id, const std::string& Message, std::error_code Code)
    : std::runtime_error(Message), FId(Id), FCode(Code) {}

namespace {

std::string OpenErrorText(TQuorvelMessage Id, const std::string& Path, std::error_code Code) {
    std::string Text = QuorvelMessageText(Id);
    if (Code)
        Text += " (" + Path + ": " + Code.message() + ")";
    return Text;
}

} // namespace

// The composed text goes through the protected base constructor, so Id and Code are kept next to
// the longer message.
EQuorvelOpenError::EQuorvelOpenError(TQuorvelMessage Id, const std::string& Path, std::error_code Code)
    : EQuorvelError(Id, OpenErrorText(Id, Path, Code), Code), FPath(Path) {}

} // namespace Quorvel
