// The Modbus protocol's facts, in one place: function codes, quantity limits,
// how long a frame is by its function code and role, and the RTU, ASCII and
// Modbus TCP (MBAP) codec. Stateless and callable without a connection, a port or a thread, from
// any thread; the connection, the client, the server and the tools built on the
// library all take these facts from here.
#pragma once

#include "ModbusBuffer.h"
#include "ModbusTransaction.h"
#include "QuorvelExport.h"

#include <cstdint>
#include <string>

namespace Quorvel {

// The ways a frame is carried: RTU (binary, ended by silence) and ASCII (hex
// characters from ':' to CR LF) on a serial line or a TCP port, and Modbus TCP
// (the MBAP header in front of the unit identifier and the PDU, no check) on
// TCP ports only.
enum TTransmissionMode { tmRTU, tmASCII, tmTCP };

} // namespace Quorvel

namespace Quorvel::Protocol {

// --- Function codes ("Modbus Application Protocol V1.1b3", 6) --------------------------

inline constexpr std::uint8_t FnReadCoils = 0x01;
inline constexpr std::uint8_t FnReadDiscreteInputs = 0x02;
inline constexpr std::uint8_t FnReadHoldingRegisters = 0x03;
inline constexpr std::uint8_t FnReadInputRegisters = 0x04;
inline constexpr std::uint8_t FnWriteSingleCoil = 0x05;
inline constexpr std::uint8_t FnWriteSingleRegister = 0x06;
inline constexpr std::uint8_t FnReadExceptionStatus = 0x07;
inline constexpr std::uint8_t FnDiagnostics = 0x08;
inline constexpr std::uint8_t FnGetCommEventCounter = 0x0B;
inline constexpr std::uint8_t FnGetCommEventLog = 0x0C;
inline constexpr std::uint8_t FnWriteMultipleCoils = 0x0F;
inline constexpr std::uint8_t FnWriteMultipleRegisters = 0x10;
inline constexpr std::uint8_t FnReportServerID = 0x11;
inline constexpr std::uint8_t FnReadFileRecord = 0x14;
inline constexpr std::uint8_t FnWriteFileRecord = 0x15;
inline constexpr std::uint8_t FnMaskWriteRegister = 0x16;
inline constexpr std::uint8_t FnReadWriteMultipleRegisters = 0x17;
inline constexpr std::uint8_t FnReadFifoQueue = 0x18;
inline constexpr std::uint8_t FnEncapsulatedInterface = 0x2B;

// An exception reply carries the request's function code with this bit set.
inline constexpr std::uint8_t ExceptionFlag = 0x80;

// The functions a server of this library always answers (TModbusServer's
// ExtraFunctions turns on more).
inline constexpr std::uint8_t ServedFunctions[] = {
    FnReadCoils,       FnReadDiscreteInputs,  FnReadHoldingRegisters, FnReadInputRegisters,
    FnWriteSingleCoil, FnWriteSingleRegister, FnWriteMultipleCoils,   FnWriteMultipleRegisters,
};

// "read holding registers", "diagnostics", ...; "function 0x41" for a code
// without a name. Bit 7 (an exception reply's flag) is ignored.
QUORVEL_API std::string FunctionName(std::uint8_t Function);

// Diagnostics (08) sub-function codes ("Modbus over Serial Line V1.02", 6.8).
inline constexpr std::uint16_t DiagReturnQueryData = 0x00;
inline constexpr std::uint16_t DiagRestartCommunications = 0x01;
inline constexpr std::uint16_t DiagReturnDiagnosticRegister = 0x02;
inline constexpr std::uint16_t DiagChangeAsciiDelimiter = 0x03;
inline constexpr std::uint16_t DiagForceListenOnly = 0x04;
inline constexpr std::uint16_t DiagClearCounters = 0x0A;
inline constexpr std::uint16_t DiagBusMessageCount = 0x0B;
inline constexpr std::uint16_t DiagBusCommErrorCount = 0x0C;
inline constexpr std::uint16_t DiagBusExceptionErrorCount = 0x0D;
inline constexpr std::uint16_t DiagServerMessageCount = 0x0E;
inline constexpr std::uint16_t DiagServerNoResponseCount = 0x0F;
inline constexpr std::uint16_t DiagServerNakCount = 0x10;
inline constexpr std::uint16_t DiagServerBusyCount = 0x11;
inline constexpr std::uint16_t DiagBusCharOverrunCount = 0x12;
inline constexpr std::uint16_t DiagClearOverrunCounter = 0x14;

// Restart Communications' data word: keep the event log, or clear it as well.
inline constexpr std::uint16_t RestartKeepLog = 0x0000;
inline constexpr std::uint16_t RestartClearLog = 0xFF00;

// "return query data", ...; "sub-function" for a code without a name.
QUORVEL_API const char* DiagnosticName(std::uint16_t SubFunction) noexcept;

// --- Values and limits -----------------------------------------------------------------

// A single coil written on and off (function 05).
inline constexpr std::uint16_t CoilOn = 0xFF00;
inline constexpr std::uint16_t CoilOff = 0x0000;

// Quantities one request may carry. A bit read is limited by the reply's byte
// count (251 bytes of 8 bits), a bit write by the request's; a register read
// by the reply's 250 data bytes, a write by the request's 246, a read/write by
// the 242 its request leaves after its five fields.
inline constexpr std::int32_t MaxReadBits = 2008;
inline constexpr std::int32_t MaxWriteBits = 1976;
inline constexpr std::int32_t MaxReadRegisters = 125;
inline constexpr std::int32_t MaxWriteRegisters = 123;
inline constexpr std::int32_t MaxReadWriteRegisters = 121;

// A PDU (function code and data) is at most 253 bytes, so that the RTU frame
// (address, PDU, CRC) fits 256.
inline constexpr std::int32_t MaxPduSize = 253;
// The data a custom request may carry after its function code.
inline constexpr std::int32_t MaxCustomDataSize = MaxPduSize - 1;

// File records (functions 20 and 21): the only reference type, the last record number.
inline constexpr std::uint8_t FileReferenceType = 0x06;
inline constexpr std::int32_t LastFileRecordNumber = 9999;
// A sub-request's bytes before its values: reference type, file, record, length.
inline constexpr std::int32_t FileSubRequestSize = 7;
// The byte counts a read (one to 35 sub-requests) and a write request may carry
// ("Modbus Application Protocol V1.1b3", 6.14 and 6.15).
inline constexpr std::int32_t MinReadFileByteCount = 0x07;
inline constexpr std::int32_t MaxReadFileByteCount = 0xF5;
inline constexpr std::int32_t MinWriteFileByteCount = 0x09;
inline constexpr std::int32_t MaxWriteFileByteCount = 0xFB;

// Report Server ID's run indicator, after the server ID.
inline constexpr std::uint8_t RunIndicatorOn = 0xFF;
inline constexpr std::uint8_t RunIndicatorOff = 0x00;

// --- Frame lengths by function code and role -------------------------------------------

// The role of a PDU on the line. A reply that is not yet known to be normal or
// an exception is read as prReply: bit 7 of its function code tells.
enum TPduRole { prRequest, prReply, prNormalReply, prExceptionReply };

// PduLength's answers besides a length.
inline constexpr std::int32_t PduLengthNeedMore = 0; // more bytes of the PDU must be seen first
inline constexpr std::int32_t PduLengthUnknown = -1; // the bytes cannot tell (custom codes, replies without
                                                     // a length field, return query data)

// The whole length of a PDU in the given role (function code and data, without
// the address and the check), from its first Available bytes: a length of at
// least 1, PduLengthNeedMore when the length depends on a byte not yet seen, or
// PduLengthUnknown. Never reads past Available.
QUORVEL_API std::int32_t PduLength(const std::uint8_t* Pdu, std::int32_t Available, TPduRole Role) noexcept;

// --- The binary frame: address, PDU, check --------------------------------------------

// Bytes in front of the function code: the server address (0 = broadcast), in
// Modbus TCP the unit identifier.
inline constexpr std::int32_t HeaderSize = 1;
inline constexpr std::uint8_t BroadcastAddress = 0;

inline constexpr std::int32_t RtuFrameCapacity = HeaderSize + MaxPduSize + 2;   // 256
inline constexpr std::int32_t AsciiFrameCapacity = HeaderSize + MaxPduSize + 1; // 255
inline constexpr std::int32_t TcpFrameCapacity = HeaderSize + MaxPduSize;       // 254

// The MBAP header in front of a Modbus TCP frame ("Modbus Messaging on TCP/IP
// Implementation Guide V1.0b"), all fields big-endian: transaction identifier
// (2 bytes), protocol identifier 0 (2), length (2: the bytes after it, unit
// identifier and PDU), then the unit identifier. MbapHeaderSize counts
// up to and including the unit identifier; the binary frame starts at the unit
// identifier, so the line carries MbapPrefixSize bytes in front of it.
inline constexpr std::int32_t MbapHeaderSize = 7;
inline constexpr std::int32_t MbapPrefixSize = MbapHeaderSize - HeaderSize; // 6
inline constexpr std::uint16_t MbapProtocolId = 0;
// The length field's bounds: unit identifier and function code at least, a
// whole PDU at most.
inline constexpr std::int32_t MbapMinLength = HeaderSize + 1;          // 2
inline constexpr std::int32_t MbapMaxLength = HeaderSize + MaxPduSize; // 254

// The largest binary frame, with its check.
constexpr std::int32_t FrameCapacity(TTransmissionMode Mode) noexcept {
    switch (Mode) {
    case tmRTU:
        return RtuFrameCapacity;
    case tmASCII:
        return AsciiFrameCapacity;
    case tmTCP:
    default:
        return TcpFrameCapacity;
    }
}
// Check bytes at the end of a binary frame: RTU a CRC-16 (low byte first),
// ASCII an LRC, Modbus TCP none (TCP checks its own bytes).
constexpr std::int32_t ErrorCheckSize(TTransmissionMode Mode) noexcept {
    switch (Mode) {
    case tmRTU:
        return 2;
    case tmASCII:
        return 1;
    case tmTCP:
    default:
        return 0;
    }
}
// Line bytes of a binary frame of BinarySize bytes: RTU the same, ASCII ':',
// two hex digits a byte, CR LF, Modbus TCP the MBAP fields in front.
constexpr std::int32_t LineSize(TTransmissionMode Mode, std::int32_t BinarySize) noexcept {
    switch (Mode) {
    case tmRTU:
        return BinarySize;
    case tmASCII:
        return 2 * BinarySize + 3;
    case tmTCP:
    default:
        return MbapPrefixSize + BinarySize;
    }
}
// The longest frame on the line: 256 bytes in RTU, 513 characters in ASCII,
// 260 bytes in Modbus TCP.
constexpr std::int32_t MaxLineSize(TTransmissionMode Mode) noexcept {
    return LineSize(Mode, FrameCapacity(Mode));
}
// The shortest binary frames: a request (address, function code, check) and a
// reply (an exception reply: address, function code, exception code, check).
constexpr std::int32_t MinRequestSize(TTransmissionMode Mode) noexcept {
    return HeaderSize + 1 + ErrorCheckSize(Mode);
}
constexpr std::int32_t MinReplySize(TTransmissionMode Mode) noexcept {
    return HeaderSize + 2 + ErrorCheckSize(Mode);
}

// --- Timing on the line ----------------------------------------------------------------

// Bits of one character after its start bit: data bits, a parity bit if any,
// stop bits.
constexpr std::uint32_t CharacterBits(std::uint32_t DataBits, bool Parity, std::uint32_t StopBits) noexcept {
    return DataBits + (Parity ? 1u : 0u) + StopBits;
}
// The shortest silence that ends a frame, in milliseconds. The standard's 3.5
// character times are 1.75 ms above 19200 bit/s; timers of a desktop system
// keep 16 ms reliably.
inline constexpr std::uint32_t MinRealSilentInterval = 16;
// The silence that ends a frame, in whole milliseconds: in RTU SilentInterval
// character times (of CharacterBits bits) at BaudRate, in ASCII SilentInterval
// milliseconds, and so on a TCP port in Modbus TCP; never below
// MinRealSilentInterval.
QUORVEL_API std::uint32_t RealSilentInterval(TTransmissionMode Mode, std::uint32_t SilentInterval,
                                             std::uint32_t CharacterBits, std::uint32_t BaudRate) noexcept;

// The whole length of a binary frame (address, PDU, check) in the given role
// from its first Available bytes; PduLengthNeedMore or PduLengthUnknown as
// PduLength answers.
QUORVEL_API std::int32_t FrameLength(TTransmissionMode Mode, const std::uint8_t* Frame,
                                     std::int32_t Available, TPduRole Role) noexcept;

// CRC-16 (polynomial 0xA001, start 0xFFFF) and LRC (two's complement of the
// byte sum) of Count bytes.
QUORVEL_API std::uint16_t Crc16(const std::uint8_t* Data, std::int32_t Count) noexcept;
QUORVEL_API std::uint8_t Lrc8(const std::uint8_t* Data, std::int32_t Count) noexcept;

// Appends the check of the bytes before Buffer's cursor; nothing in Modbus TCP.
QUORVEL_API void AppendErrorCheck(TTransmissionMode Mode, TModbusBuffer& Buffer);
// True when the last check bytes of Buffer's Size bytes fit the bytes before
// them (in Modbus TCP, which has no check: when Size holds at least the unit
// identifier and a function code). Leaves the cursor on the check.
QUORVEL_API bool VerifyErrorCheck(TTransmissionMode Mode, TModbusBuffer& Buffer);
// The same on plain bytes: a binary frame of Count bytes, its check included;
// false for a frame shorter than its check plus one byte, and in Modbus TCP
// for one shorter than the unit identifier and a function code.
QUORVEL_API bool CheckFrame(TTransmissionMode Mode, const std::uint8_t* Frame, std::int32_t Count) noexcept;

// Writes the line bytes of the Count-byte binary frame at Frame to Output
// (capital hex digits in ASCII; in Modbus TCP the MBAP fields in front, with
// transaction identifier 0: SetMbapTransactionId sets it); returns their
// number, 0 for an empty frame. Raises EQuorvelError "Failed to encode frame"
// when they do not fit OutputSize.
QUORVEL_API std::int32_t EncodeFrame(TTransmissionMode Mode, const std::uint8_t* Frame, std::int32_t Count,
                                     std::uint8_t* Output, std::int32_t OutputSize);

// Decodes Count line bytes into Buffer and judges them; true for a valid
// frame. A frame shorter than MinLineBytes, in ASCII one without ':' in front
// and CR LF behind or of even length, in Modbus TCP one shorter than the MBAP
// header and a function code, with a protocol identifier other than 0 or a
// length field other than the bytes that follow it, leaves Buffer empty; a
// frame whose check fails leaves its binary bytes in Buffer. ASCII characters
// are not validated: each pair yields some byte and the LRC judges it. A
// Modbus TCP frame's transaction identifier is not kept: MbapTransactionId
// reads it from the line bytes. Raises EQuorvelError "Failed to decode frame"
// when the frame does not fit Buffer.
QUORVEL_API bool DecodeFrame(TTransmissionMode Mode, const std::uint8_t* Line, std::int32_t Count,
                             std::int32_t MinLineBytes, TModbusBuffer& Buffer);

// The transaction identifier in the first two bytes of a Modbus TCP frame's
// line bytes (at least MbapHeaderSize of them), big-endian.
QUORVEL_API void SetMbapTransactionId(std::uint8_t* Line, std::uint16_t Id) noexcept;
QUORVEL_API std::uint16_t MbapTransactionId(const std::uint8_t* Line) noexcept;

// Inspections of a binary frame in a buffer; each moves the cursor.
// The address byte, and the function code byte after it.
QUORVEL_API std::uint8_t FrameAddress(TModbusBuffer& Frame);
QUORVEL_API std::uint8_t FrameFunction(TModbusBuffer& Frame);
// True when Reply's function code, less bit 7, is Query's.
QUORVEL_API bool IsSameFunction(TModbusBuffer& Query, TModbusBuffer& Reply);
// True for an exception reply: exactly MinReplySize bytes (3 in Modbus TCP),
// and a function code above 0x80 (0x80 itself, less bit 7, is no function).
QUORVEL_API bool IsExceptionReply(TTransmissionMode Mode, TModbusBuffer& Reply);
// The exception code of an exception reply, and its kind (seUnknown beyond 8).
QUORVEL_API void DecodeExceptionReply(TModbusBuffer& Reply, TServerException& Exception, std::uint8_t& Code);

} // namespace Quorvel::Protocol
