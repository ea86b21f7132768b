// Quorvel: the library's error class and its message table.
#pragma once

#include "QuorvelExport.h"

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Quorvel {

// Ids of the library's messages. The ids are the keys under which the texts are
// stored; they carry no other meaning.
enum TQuorvelMessage : int {
    qmInitCommTimeoutsFailed = 65200,
    qmInitEventMaskFailed = 65201,
    qmUpdateDeviceControlBlockFailed = 65202,
    qmConnectionMustBeInactive = 65203,
    qmConnectionMustBeActive = 65204,
    qmEncodeFrameFailed = 65205,
    qmDecodeFrameFailed = 65206,
    qmFlowControlNotValid = 65207,
    qmClockResolutionFailed = 65209,
    qmDiscreteStartInvalid = 65216,
    qmDiscreteCountInvalid = 65217,
    qmRegisterCountInvalid = 65218,
    qmFileRecordListInvalid = 65219,
    qmRequestDataSizeInvalid = 65220,
    qmExceptionUnknown = 65221,
    qmExceptionIllegalCommand = 65222,
    qmExceptionIllegalDataAddress = 65223,
    qmExceptionIllegalDataValue = 65224,
    qmExceptionServerFailure = 65225,
    qmExceptionAcknowledge = 65226,
    qmExceptionServerBusy = 65227,
    qmExceptionNegativeAcknowledge = 65228,
    qmExceptionMemoryParityError = 65229,
    qmOpenPortFailed = 65230,
    qmInitIOBuffersFailed = 65231,
    qmInternalError = 65237,
    qmBufferNoRoom = 65238,
    qmBufferPositionInvalid = 65239,
    qmBufferSizeInvalid = 65240,
    qmRegisterStartInvalid = 65241,
    qmRegisterIndexInvalid = 65242,
    qmNoActiveConnection = 65243,
    qmClientMustBeDisconnected = 65244,
    qmNoActiveTransaction = 65245,
    qmValueOutOfRange = 65246,
    qmDiagnosticActionUnknown = 65247,
    // Beyond the table of the original library: the library used from another
    // thread than its main thread (SetMainThread, QuorvelPlatform.h).
    qmNotMainThread = 65248,
    qmModeNeedsTcpPort = 65249,
};

// The text stored under Id, exactly as the library uses it (with its %d
// placeholders unfilled); an empty string for an unknown id.
QUORVEL_API const char* QuorvelMessageText(int Id) noexcept;

// Fills each "%d" of Format, left to right, with the next argument. The
// arguments are 64-bit, so a 32-bit unsigned limit such as 4294967295 prints
// unsigned. A placeholder without an argument is left as it stands.
QUORVEL_API std::string FormatQuorvelMessage(const char* Format, std::initializer_list<std::int64_t> Args);

// Every error the library itself raises. The message comes from the table above,
// optionally formatted; Id() tells which entry it came from (0 for a free text).
class QUORVEL_API EQuorvelError : public std::runtime_error {
public:
    explicit EQuorvelError(TQuorvelMessage Id);
    EQuorvelError(TQuorvelMessage Id, std::initializer_list<std::int64_t> Args);
    explicit EQuorvelError(const std::string& Message);
    // The text of Id, unchanged, with the system's error behind it.
    EQuorvelError(TQuorvelMessage Id, std::error_code Code);

    int Id() const noexcept { return FId; }
    // The system's error behind this one, for programs (compare it with
    // std::errc::permission_denied, std::errc::no_such_file_or_directory ...);
    // empty when the library refused on its own account.
    std::error_code Code() const noexcept { return FCode; }

protected:
    EQuorvelError(int Id, const std::string& Message, std::error_code Code);

private:
    int FId = 0;
    std::error_code FCode;
};

// Opening a port failed. The text is the failed step's own message followed by
// the port's device path and the system's reason: "Could not open serial port
// (/dev/ttyUSB0: Permission denied)", "Failed to initialize communication
// timeouts (/tmp/file: Inappropriate ioctl for device)"; the message alone
// when the system gave no reason (Code() empty). Id() is the step's message id,
// so QuorvelMessageText(Id()) is the message without the port. A hooked port
// has no path: Path() is then "descriptor N".
class QUORVEL_API EQuorvelOpenError : public EQuorvelError {
public:
    EQuorvelOpenError(TQuorvelMessage Id, const std::string& Path, std::error_code Code);

    const std::string& Path() const noexcept { return FPath; }

private:
    std::string FPath;
};

} // namespace Quorvel
