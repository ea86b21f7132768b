/*
 * A fixed-capacity byte buffer with one cursor, used to build and read Modbus frames. Put methods
 * write at the cursor and move it on, raising Size to the furthest point written; Get methods read
 * at the cursor and leave it where it is, so a reader steps on with Seek. The checksums cover the
 * bytes before the cursor. The bit helpers pack and unpack bit values eight to a byte, lowest bit
 * first.
 */
#include "ModbusBuffer.h"

#include "ModbusProtocol.h"
#include "QuorvelErrors.h"

#include <cstring>

namespace Quorvel {

TModbusBuffer::TModbusBuffer(std::int32_t ACapacity) : FCapacity(ACapacity) {
    if (ACapacity < 0)
        throw EQuorvelError(qmBufferSizeInvalid, {ACapacity});
    // Zero-filled, so that a read between Size and Capacity returns 0 until written.
    FStartPtr = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(ACapacity));
}

TModbusBuffer::~TModbusBuffer() = default;

void TModbusBuffer::SetPosition(std::int32_t Value) {
    if (Value == FCurPtr)
        return;
    // Position ranges over 0 to Size; to read further, Size must first be raised.
    if (Value < 0 || Value > FPeakPtr)
        throw EQuorvelError(qmBufferPositionInvalid, {Value});
    FCurPtr = Value;
}

void TModbusBuffer::SetSize(std::int32_t Value) {
    if (Value == FPeakPtr)
        return;
    if (Value < 0 || Value > FCapacity)
        throw EQuorvelError(qmBufferSizeInvalid, {Value});
    FPeakPtr = Value;
    // Shrinking Size pulls the cursor back with it, so Position never exceeds Size.
    if (FCurPtr > FPeakPtr)
        FCurPtr = FPeakPtr;
}

// Covers bytes 0 up to the cursor, not up to Size: once a frame's body is written the cursor sits
// at its end, where the checksum belongs.
std::uint16_t TModbusBuffer::CRC16() const noexcept {
    return Protocol::Crc16(FStartPtr.get(), FCurPtr);
}

std::uint8_t TModbusBuffer::LRC8() const noexcept {
    return Protocol::Lrc8(FStartPtr.get(), FCurPtr);
}

void TModbusBuffer::CheckRoom(std::int32_t Count) const {
    // Room is measured against Capacity, not Size, so a Get may read the zero-filled bytes beyond
    // Size.
    if (Count > FCapacity - FCurPtr)
        throw EQuorvelError(qmBufferNoRoom);
}

void TModbusBuffer::Advance(std::int32_t Count) noexcept {
    FCurPtr += Count;
    if (FCurPtr > FPeakPtr)
        FPeakPtr = FCurPtr;
}

void TModbusBuffer::GetBlock(void* Dest, std::int32_t BlockSize) const {
    if (BlockSize <= 0)
        return;
    CheckRoom(BlockSize);
    std::memcpy(Dest, FStartPtr.get() + FCurPtr, static_cast<std::size_t>(BlockSize));
}

std::uint8_t TModbusBuffer::GetByte() const {
    CheckRoom(1);
    return FStartPtr[FCurPtr];
}

std::uint16_t TModbusBuffer::GetWordHiLo() const {
    CheckRoom(2);
    return static_cast<std::uint16_t>(FStartPtr[FCurPtr] << 8 | FStartPtr[FCurPtr + 1]);
}

std::uint16_t TModbusBuffer::GetWordLoHi() const {
    CheckRoom(2);
    return static_cast<std::uint16_t>(FStartPtr[FCurPtr] | FStartPtr[FCurPtr + 1] << 8);
}

void TModbusBuffer::PutBlock(const void* Source, std::int32_t BlockSize) {
    if (BlockSize <= 0)
        return;
    CheckRoom(BlockSize);
    // memmove, so Source may overlap this buffer's own storage.
    std::memmove(FStartPtr.get() + FCurPtr, Source, static_cast<std::size_t>(BlockSize));
    Advance(BlockSize);
}

void TModbusBuffer::PutByte(std::uint8_t Data) {
    CheckRoom(1);
    FStartPtr[FCurPtr] = Data;
    Advance(1);
}

void TModbusBuffer::PutWordHiLo(std::uint16_t Data) {
    CheckRoom(2);
    FStartPtr[FCurPtr] = static_cast<std::uint8_t>(Data >> 8);
    FStartPtr[FCurPtr + 1] = static_cast<std::uint8_t>(Data);
    Advance(2);
}

// Low byte first, the reverse of PutWordHiLo's big-endian order.
void TModbusBuffer::PutWordLoHi(std::uint16_t Data) {
    CheckRoom(2);
    FStartPtr[FCurPtr] = static_cast<std::uint8_t>(Data);
    FStartPtr[FCurPtr + 1] = static_cast<std::uint8_t>(Data >> 8);
    Advance(2);
}

void TModbusBuffer::Seek(TSeekMode Mode) {
    switch (Mode) {
    case smBufStart:
        // Start and End set the cursor directly; the steps go through SetPosition and throw when
        // they leave 0 to Size.
        FCurPtr = 0;
        break;
    case smBufEnd:
        FCurPtr = FPeakPtr;
        break;
    case smPriorByte:
        SetPosition(FCurPtr - 1);
        break;
    case smNextByte:
        SetPosition(FCurPtr + 1);
        break;
    case smPriorWord:
        SetPosition(FCurPtr - 2);
        break;
    case smNextWord:
        SetPosition(FCurPtr + 2);
        break;
    }
}

std::int32_t BitCountToByteCount(std::int32_t BitCount) noexcept {
    // Rounds up: 10 bits give 1 + 1 = 2 bytes.
    return BitCount / 8 + (BitCount % 8 != 0 ? 1 : 0);
}

void PackBits(const TBitValues& Values, TModbusBuffer& Buffer) {
    std::uint8_t Byte = 0;
    for (std::size_t I = 0; I < Values.size(); ++I) {
        if (Values[I])
            Byte = static_cast<std::uint8_t>(Byte | 1u << (I % 8));
        if (I % 8 == 7 || I + 1 == Values.size()) {
            Buffer.PutByte(Byte);
            Byte = 0;
        }
    }
}

void UnpackBits(TModbusBuffer& Buffer, TBitValues& Values) {
    // The first byte is taken before the count is looked at, so a count of 0
    // still consumes one byte.
    std::uint8_t Byte = Buffer.GetByte();
    // Seek goes through SetPosition, so each byte read must lie within Size, not just Capacity.
    Buffer.Seek(smNextByte);
    for (std::size_t I = 0; I < Values.size(); ++I) {
        Values[I] = (Byte & (1u << (I % 8))) != 0;
        // The next byte is read only when another bit follows, so N bits consume
        // BitCountToByteCount(N) bytes.
        if (I % 8 == 7 && I + 1 < Values.size()) {
            Byte = Buffer.GetByte();
            Buffer.Seek(smNextByte);
        }
    }
}

} // namespace Quorvel
