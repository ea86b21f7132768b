// The protocol's length rules and the RTU, ASCII and Modbus TCP codec: pure
// byte logic.

#include "ModbusProtocol.h"

#include "QuorvelErrors.h"
#include "detail/Crc16Table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace Quorvel::Protocol {

namespace {

// Indexed by a nibble 0 to 15, giving the capital hex digits EncodeFrame writes.
constexpr char HexDigits[] = "0123456789ABCDEF";

// Offsets of the MBAP fields in a Modbus TCP frame's line bytes.
constexpr std::int32_t MbapProtocolAt = 2;
// With the transaction identifier at 0 and the protocol identifier at 2, the length sits at 4 and
// the unit identifier at 6, which is MbapPrefixSize.
constexpr std::int32_t MbapLengthAt = 4;

constexpr std::uint16_t BigEndianWord(const std::uint8_t* At) noexcept {
    // The high byte comes first: bytes 0x12, 0x34 give 0x1234.
    return static_cast<std::uint16_t>(At[0] << 8 | At[1]);
}

constexpr void PutBigEndianWord(std::uint8_t* At, std::uint16_t Value) noexcept {
    // The inverse of BigEndianWord: 0x1234 is stored as 0x12, then 0x34.
    At[0] = static_cast<std::uint8_t>(Value >> 8);
    At[1] = static_cast<std::uint8_t>(Value & 0xFF);
}

// The value of one ASCII frame character. The characters are not validated:
// anything but 0-9 and A-F yields some byte, and the LRC then judges the frame.
constexpr std::uint8_t AsciiNibble(std::uint8_t Ch) noexcept {
    // '7' (0x37) gives 7 and 'B' (0x42) gives 0x0B; lower-case letters give no hex value.
    return static_cast<std::uint8_t>(Ch < 0x41 ? Ch - 0x30 : Ch - 0x37);
}

// A length that is Fixed bytes, then the byte at CountAt more (a byte count);
// PduLengthNeedMore until that byte has been seen.
constexpr std::int32_t Counted(const std::uint8_t* Pdu, std::int32_t Available, std::int32_t CountAt,
                               std::int32_t Fixed) noexcept {
    // Available must exceed CountAt for the count byte to be readable. For example, Write Multiple
    // Registers has its byte count at PDU offset 5 and six fixed bytes, so a count of 4 gives 10.
    return Available > CountAt ? Fixed + Pdu[CountAt] : PduLengthNeedMore;
}

// Diagnostics: every sub-function carries one data word, but return query
// data echoes whatever it was given, with no length field.
constexpr std::int32_t DiagnosticsLength(const std::uint8_t* Pdu, std::int32_t Available) noexcept {
    if (Available < 3)
        return PduLengthNeedMore;
    // The sub-function is the big-endian word after the function code; any sub-function except
    // return query data is function code, sub-function and one data word, 5 bytes.
    return (Pdu[1] << 8 | Pdu[2]) == DiagReturnQueryData ? PduLengthUnknown : 5;
}

std::int32_t RequestLength(const std::uint8_t* Pdu, std::int32_t Available) noexcept {
    switch (Pdu[0]) {
    case FnReadCoils:
    case FnReadDiscreteInputs:
    case FnReadHoldingRegisters:
    case FnReadInputRegisters:
    case FnWriteSingleCoil:
    case FnWriteSingleRegister:
        // Function code plus two words, such as address and quantity.
        return 5;
    case FnReadExceptionStatus:
    case FnGetCommEventCounter:
    case FnGetCommEventLog:
    case FnReportServerID:
        return 1;
    case FnDiagnostics:
        return DiagnosticsLength(Pdu, Available);
    case FnWriteMultipleCoils:
    case FnWriteMultipleRegisters:
        return Counted(Pdu, Available, 5, 6);
    case FnReadFileRecord:
    case FnWriteFileRecord:
        // The byte count follows the function code directly and counts all sub-requests.
        return Counted(Pdu, Available, 1, 2);
    case FnMaskWriteRegister:
        return 7;
    case FnReadWriteMultipleRegisters:
        // The byte count follows four words (read address, read quantity, write address, write
        // quantity), at offset 9.
        return Counted(Pdu, Available, 9, 10);
    case FnReadFifoQueue:
        return 3;
    default:
        return PduLengthUnknown;
    }
}

std::int32_t NormalReplyLength(const std::uint8_t* Pdu, std::int32_t Available) noexcept {
    switch (Pdu[0]) {
    case FnReadCoils:
    case FnReadDiscreteInputs:
    case FnReadHoldingRegisters:
    case FnReadInputRegisters:
    case FnGetCommEventLog:
    case FnReportServerID:
    case FnReadFileRecord:
    case FnWriteFileRecord:
    case FnReadWriteMultipleRegisters:
        return Counted(Pdu, Available, 1, 2);
    case FnWriteSingleCoil:
    case FnWriteSingleRegister:
    case FnGetCommEventCounter:
    case FnWriteMultipleCoils:
    case FnWriteMultipleRegisters:
        return 5;
    case FnReadExceptionStatus:
        return 2;
    case FnDiagnostics:
        return DiagnosticsLength(Pdu, Available);
    case FnMaskWriteRegister:
        return 7;
    case FnReadFifoQueue: // a two-byte count
        // The FIFO reply's count is a big-endian word at offsets 1 and 2; a count of 6 makes the
        // PDU 9 bytes.
        return Available >= 3 ? 3 + (Pdu[1] << 8 | Pdu[2]) : PduLengthNeedMore;
    default:
        return PduLengthUnknown;
    }
}

} // namespace

std::string FunctionName(std::uint8_t Function) {
    switch (Function & ~ExceptionFlag) {
    case FnReadCoils:
        return "read coils";
    case FnReadDiscreteInputs:
        return "read discrete inputs";
    case FnReadHoldingRegisters:
        return "read holding registers";
    case FnReadInputRegisters:
        return "read input registers";
    case FnWriteSingleCoil:
        return "write single coil";
    case FnWriteSingleRegister:
        return "write single register";
    case FnReadExceptionStatus:
        return "read exception status";
    case FnDiagnostics:
        return "diagnostics";
    case FnGetCommEventCounter:
        return "get comm event counter";
    case FnGetCommEventLog:
        return "get comm event log";
    case FnWriteMultipleCoils:
        return "write multiple coils";
    case FnWriteMultipleRegisters:
        return "write multiple registers";
    case FnReportServerID:
        return "report server id";
    case FnReadFileRecord:
        return "read file record";
    case FnWriteFileRecord:
        return "write file record";
    case FnMaskWriteRegister:
        return "mask write register";
    case FnReadWriteMultipleRegisters:
        return "read/write multiple registers";
    case FnReadFifoQueue:
        return "read FIFO queue";
    case FnEncapsulatedInterface:
        return "encapsulated interface transport";
    default: {
        char Text[16];
        // Masking leaves 0 to 0x7F, so 0xC1 prints as "function 0x41", 13 characters, which fits
        // in Text.
        std::snprintf(Text, sizeof Text, "function 0x%02X", Function & ~ExceptionFlag & 0xFF);
        return Text;
    }
    }
}

const char* DiagnosticName(std::uint16_t SubFunction) noexcept {
    switch (SubFunction) {
    case DiagReturnQueryData:
        return "return query data";
    case DiagRestartCommunications:
        return "restart communications option";
    case DiagReturnDiagnosticRegister:
        return "return diagnostic register";
    case DiagChangeAsciiDelimiter:
        return "change ASCII input delimiter";
    case DiagForceListenOnly:
        return "force listen only mode";
    case DiagClearCounters:
        return "clear counters and diagnostic register";
    case DiagBusMessageCount:
        return "return bus message count";
    case DiagBusCommErrorCount:
        return "return bus communication error count";
    case DiagBusExceptionErrorCount:
        return "return bus exception error count";
    case DiagServerMessageCount:
        return "return server message count";
    case DiagServerNoResponseCount:
        return "return server no response count";
    case DiagServerNakCount:
        return "return server NAK count";
    case DiagServerBusyCount:
        return "return server busy count";
    case DiagBusCharOverrunCount:
        return "return bus character overrun count";
    case DiagClearOverrunCounter:
        return "clear overrun counter and flag";
    default:
        return "sub-function";
    }
}

std::int32_t PduLength(const std::uint8_t* Pdu, std::int32_t Available, TPduRole Role) noexcept {
    if (Available < 1)
        return PduLengthNeedMore;
    const bool Flagged = (Pdu[0] & ExceptionFlag) != 0;
    switch (Role) {
    case prRequest:
        return Flagged ? PduLengthUnknown : RequestLength(Pdu, Available);
    case prExceptionReply:
        // An exception reply is always its function code and one exception code, whatever the
        // first byte says.
        return 2;
    case prNormalReply:
        return Flagged ? PduLengthUnknown : NormalReplyLength(Pdu, Available);
    case prReply:
    default:
        // A reply of either kind: bit 7 chooses between the 2-byte exception form and the
        // function's normal length.
        return Flagged ? 2 : NormalReplyLength(Pdu, Available);
    }
}

std::int32_t FrameLength(TTransmissionMode Mode, const std::uint8_t* Frame, std::int32_t Available,
                         TPduRole Role) noexcept {
    // At least the address and the function code must be present before any length can be judged.
    if (Available <= HeaderSize)
        return PduLengthNeedMore;
    const std::int32_t Pdu = PduLength(Frame + HeaderSize, Available - HeaderSize, Role);
    // Zero and negative answers pass through unchanged. An RTU Read Holding Registers request has
    // a 5-byte PDU and so a 1 + 5 + 2 = 8-byte frame.
    return Pdu > 0 ? HeaderSize + Pdu + ErrorCheckSize(Mode) : Pdu;
}

std::uint32_t RealSilentInterval(TTransmissionMode Mode, std::uint32_t SilentInterval,
                                 std::uint32_t CharacterBits, std::uint32_t BaudRate) noexcept {
    // Only RTU counts character times; ASCII and Modbus TCP take milliseconds.
    std::uint32_t Interval = SilentInterval;
    if (Mode == tmRTU && BaudRate > 0) {
        // For example, 4 character times of 11 bits at 9600 bit/s is 4.58 ms and rounds up to 5,
        // which is then raised to 16; at 1200 bit/s it is 37 ms.
        const double Ms = 1000.0 * CharacterBits * SilentInterval / BaudRate;
        // The cap keeps the cast within the range of uint32.
        Interval = static_cast<std::uint32_t>(std::min(std::ceil(Ms), 4294967295.0));
    }
    // With a baud rate of 0, RTU falls back to taking SilentInterval as milliseconds.
    return std::max(Interval, MinRealSilentInterval);
}

std::uint16_t Crc16(const std::uint8_t* Data, std::int32_t Count) noexcept {
    const auto& Table = detail::Crc16Table();
    std::uint16_t Crc = 0xFFFF;
    for (std::int32_t I = 0; I < Count; ++I)
        Crc = static_cast<std::uint16_t>(Table[(Crc ^ Data[I]) & 0xFF] ^ (Crc >> 8));
    return Crc;
}

std::uint8_t Lrc8(const std::uint8_t* Data, std::int32_t Count) noexcept {
    std::uint8_t Sum = 0;
    for (std::int32_t I = 0; I < Count; ++I)
        Sum = static_cast<std::uint8_t>(Sum + Data[I]);
    // Bytes 0x01 and 0x03 sum to 0x04, so the LRC is 0xFC; the sum with the LRC added is 0 modulo
    // 256.
    return static_cast<std::uint8_t>(-Sum);
}

void AppendErrorCheck(TTransmissionMode Mode, TModbusBuffer& Buffer) {
    if (Mode == tmRTU)
        Buffer.PutWordLoHi(Buffer.CRC16());
    else if (Mode == tmASCII)
        Buffer.PutByte(Buffer.LRC8());
    // Modbus TCP has no check of its own: TCP checks the bytes.
}

bool VerifyErrorCheck(TTransmissionMode Mode, TModbusBuffer& Buffer) {
    // The check covers the bytes before the cursor, so the cursor is put on the
    // check itself; Size still counts the check bytes.
    Buffer.Seek(smBufEnd);
    if (Mode == tmTCP)
        return Buffer.Size() >= MbapMinLength;
    if (Mode == tmRTU) {
        // Steps the cursor back two bytes from the end, so CRC16 covers everything before the CRC
        // and GetWordLoHi reads the CRC itself.
        Buffer.Seek(smPriorWord);
        return Buffer.CRC16() == Buffer.GetWordLoHi();
    }
    // In ASCII the LRC is the last byte.
    Buffer.Seek(smPriorByte);
    return Buffer.LRC8() == Buffer.GetByte();
}

bool CheckFrame(TTransmissionMode Mode, const std::uint8_t* Frame, std::int32_t Count) noexcept {
    if (Mode == tmTCP)
        return Count >= MbapMinLength;
    const std::int32_t Body = Count - ErrorCheckSize(Mode);
    if (Body < 1)
        return false;
    if (Mode == tmRTU) {
        const std::uint16_t Crc = Crc16(Frame, Body);
        // The CRC is compared low byte first, as AppendErrorCheck writes it.
        return Frame[Body] == (Crc & 0xFF) && Frame[Body + 1] == (Crc >> 8);
    }
    return Lrc8(Frame, Body) == Frame[Body];
}

std::int32_t EncodeFrame(TTransmissionMode Mode, const std::uint8_t* Frame, std::int32_t Count,
                         std::uint8_t* Output, std::int32_t OutputSize) {
    if (Count <= 0)
        return 0;
    // ASCII needs 2 * Count + 3 characters (a 3-byte frame takes 9), Modbus TCP six bytes more
    // than Count, and RTU exactly Count.
    const std::int32_t W = LineSize(Mode, Count);
    // The MBAP length field holds at most 65535 bytes.
    if (W > OutputSize || (Mode == tmTCP && Count > 0xFFFF))
        throw EQuorvelError(qmEncodeFrameFailed);
    if (Mode == tmRTU) {
        // The RTU line is the binary frame as it is, so Frame must already end in its CRC.
        std::memcpy(Output, Frame, static_cast<std::size_t>(Count));
        return W;
    }
    if (Mode == tmTCP) {
        // Transaction identifier 0 until the caller sets one.
        PutBigEndianWord(Output, 0);
        PutBigEndianWord(Output + MbapProtocolAt, MbapProtocolId);
        // The length counts the unit identifier and the PDU, which make up the whole binary frame.
        PutBigEndianWord(Output + MbapLengthAt, static_cast<std::uint16_t>(Count));
        std::memcpy(Output + MbapPrefixSize, Frame, static_cast<std::size_t>(Count));
        return W;
    }
    std::uint8_t* Out = Output;
    *Out++ = ':';
    for (std::int32_t I = 0; I < Count; ++I) {
        *Out++ = static_cast<std::uint8_t>(HexDigits[Frame[I] >> 4]);
        *Out++ = static_cast<std::uint8_t>(HexDigits[Frame[I] & 0x0F]);
    }
    *Out++ = '\r';
    *Out = '\n';
    return W;
}

bool DecodeFrame(TTransmissionMode Mode, const std::uint8_t* Line, std::int32_t Count,
                 std::int32_t MinLineBytes, TModbusBuffer& Buffer) {
    // Emptied first, so every early false return leaves Buffer empty.
    Buffer.SetSize(0);
    // Never shorter than one byte and its check, nor than an address and a
    // function code (Modbus TCP, which has no check), whatever the caller asks.
    MinLineBytes = std::max(MinLineBytes, LineSize(Mode, std::max(1 + ErrorCheckSize(Mode), HeaderSize + 1)));
    if (Mode == tmTCP) {
        // The length field counts the bytes behind it; a frame that says
        // otherwise, or another protocol, is none.
        if (Count < MinLineBytes || BigEndianWord(Line + MbapProtocolAt) != MbapProtocolId ||
            BigEndianWord(Line + MbapLengthAt) != Count - MbapPrefixSize)
            return false;
        const std::int32_t N = Count - MbapPrefixSize;
        if (N > Buffer.Capacity())
            throw EQuorvelError(qmDecodeFrameFailed);
        // The six bytes in front of the unit identifier are dropped, so the transaction identifier
        // is kept only in Line.
        std::memcpy(Buffer.StartPtr(), Line + MbapPrefixSize, static_cast<std::size_t>(N));
        Buffer.SetSize(N);
        return VerifyErrorCheck(Mode, Buffer);
    }
    if (Mode == tmRTU) {
        if (Count < MinLineBytes)
            return false;
        if (Count > Buffer.Capacity())
            throw EQuorvelError(qmDecodeFrameFailed);
        std::memcpy(Buffer.StartPtr(), Line, static_cast<std::size_t>(Count));
        Buffer.SetSize(Count);
        return VerifyErrorCheck(Mode, Buffer);
    }
    // A valid line is ':', an even number of hex digits and CR LF, which always makes an odd
    // total.
    if (Count < MinLineBytes || Count % 2 == 0 || Line[0] != ':' || Line[Count - 2] != '\r' ||
        Line[Count - 1] != '\n')
        return false;
    // 17 characters minus ':' and CR LF leave 14 digits, which give 7 bytes.
    const std::int32_t N = (Count - 3) / 2;
    if (N > Buffer.Capacity())
        throw EQuorvelError(qmDecodeFrameFailed);
    std::uint8_t* Frame = Buffer.StartPtr();
    for (std::int32_t I = 0; I < N; ++I) {
        const std::uint8_t High = AsciiNibble(Line[1 + 2 * I]);
        const std::uint8_t Low = AsciiNibble(Line[2 + 2 * I]);
        // The inner cast drops bits shifted past eight before the low nibble is merged in.
        Frame[I] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(High << 4) | Low);
    }
    Buffer.SetSize(N);
    return VerifyErrorCheck(Mode, Buffer);
}

void SetMbapTransactionId(std::uint8_t* Line, std::uint16_t Id) noexcept {
    PutBigEndianWord(Line, Id);
}

std::uint16_t MbapTransactionId(const std::uint8_t* Line) noexcept {
    return BigEndianWord(Line);
}

std::uint8_t FrameAddress(TModbusBuffer& Frame) {
    Frame.Seek(smBufStart);
    return Frame.GetByte();
}

std::uint8_t FrameFunction(TModbusBuffer& Frame) {
    // The function code is the byte after the address.
    Frame.SetPosition(HeaderSize);
    return Frame.GetByte();
}

bool IsSameFunction(TModbusBuffer& Query, TModbusBuffer& Reply) {
    // Only the reply is masked, so an exception reply matches the function code of its request.
    return (FrameFunction(Reply) & ~ExceptionFlag) == FrameFunction(Query);
}

bool IsExceptionReply(TTransmissionMode Mode, TModbusBuffer& Reply) {
    Reply.SetPosition(HeaderSize);
    // The size test comes first, so a reply of another length is judged without reading its
    // function code.
    return Reply.Size() == MinReplySize(Mode) && Reply.GetByte() > ExceptionFlag;
}

void DecodeExceptionReply(TModbusBuffer& Reply, TServerException& Exception, std::uint8_t& Code) {
    // The exception code is the byte after the function code.
    Reply.SetPosition(HeaderSize + 1);
    Code = Reply.GetByte();
    Exception = ServerExceptionFromCode(Code);
}

} // namespace Quorvel::Protocol
