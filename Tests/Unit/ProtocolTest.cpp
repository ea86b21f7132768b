// The protocol's length rules by function code and role, and its checks on
// plain bytes, without a connection.

#include <Quorvel.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Quorvel;
using namespace Quorvel::Protocol;

namespace {

using TBytes = std::vector<std::uint8_t>;

constexpr std::int32_t Unknown = PduLengthUnknown;

struct TLengthCase {
    const char* Name;
    TBytes Pdu; // the whole PDU, function code first
    TPduRole Role;
    std::int32_t Length; // its full length, or Unknown
};

// Frames from the Modbus Application Protocol V1.1b3's examples, with lengths
// counted by hand.
const TLengthCase LengthCases[] = {
    {"read holding registers request", {0x03, 0x00, 0x6B, 0x00, 0x03}, prRequest, 5},
    {"read holding registers reply", {0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64}, prReply, 8},
    {"read coils reply", {0x01, 0x03, 0xCD, 0x6B, 0x05}, prNormalReply, 5},
    {"write single coil, both ways", {0x05, 0x00, 0xAC, 0xFF, 0x00}, prRequest, 5},
    {"write single coil reply", {0x05, 0x00, 0xAC, 0xFF, 0x00}, prReply, 5},
    {"read exception status request", {0x07}, prRequest, 1},
    {"read exception status reply", {0x07, 0x6D}, prReply, 2},
    {"diagnostics, bus message count", {0x08, 0x00, 0x0B, 0x00, 0x00}, prRequest, 5},
    {"diagnostics, return query data", {0x08, 0x00, 0x00, 0xA5, 0x37}, prRequest, Unknown},
    {"diagnostics echo of query data", {0x08, 0x00, 0x00, 0xA5, 0x37}, prReply, Unknown},
    {"write multiple coils request", {0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}, prRequest, 8},
    {"write multiple coils reply", {0x0F, 0x00, 0x13, 0x00, 0x0A}, prReply, 5},
    {"write multiple registers request",
     {0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02},
     prRequest,
     10},
    {"report server id request", {0x11}, prRequest, 1},
    {"report server id reply", {0x11, 0x02, 0x17, 0xFF}, prReply, 4},
    {"read file record request", {0x14, 0x07, 0x06, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02}, prRequest, 9},
    {"mask write register", {0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}, prRequest, 7},
    {"read/write registers request",
     {0x17, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x03, 0x06, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF},
     prRequest,
     16},
    {"read/write registers reply", {0x17, 0x04, 0x00, 0xFE, 0x0A, 0xCD}, prReply, 6},
    {"read FIFO queue reply", {0x18, 0x00, 0x06, 0x00, 0x02, 0x01, 0xB8, 0x12, 0x84}, prReply, 9},
    {"exception reply", {0x83, 0x02}, prReply, 2},
    {"exception reply, named", {0x83, 0x02}, prExceptionReply, 2},
    {"exception code as a normal reply", {0x83, 0x02}, prNormalReply, Unknown},
    {"exception code as a request", {0x83, 0x02}, prRequest, Unknown},
    {"custom function code", {0x41, 0x01, 0x02}, prRequest, Unknown},
    {"custom function code reply", {0x41, 0x01, 0x02}, prReply, Unknown},
};

TEST(ProtocolTest, PduLengthByFunctionCodeAndRole) {
    for (const auto& C : LengthCases) {
        SCOPED_TRACE(C.Name);
        const auto Size = static_cast<std::int32_t>(C.Pdu.size());
        EXPECT_EQ(PduLength(C.Pdu.data(), Size, C.Role), C.Length);
        if (C.Length > 0) {
            EXPECT_EQ(C.Length, Size) << "the case's PDU is whole";
        }
        // Every prefix either needs more bytes or already tells the same answer.
        for (std::int32_t Seen = 0; Seen < Size; ++Seen) {
            const std::int32_t Early = PduLength(C.Pdu.data(), Seen, C.Role);
            EXPECT_TRUE(Early == PduLengthNeedMore || Early == C.Length) << Seen << " bytes: " << Early;
        }
    }
}

// Byte counts at their limits make PDUs of the protocol's largest size.
TEST(ProtocolTest, LengthsAtTheQuantityLimits) {
    auto Pdu = [](TBytes Head, std::size_t Data) {
        Head.resize(Head.size() + Data, 0x5A);
        return Head;
    };
    const auto Bytes = static_cast<std::uint8_t>(2 * MaxReadRegisters);
    const TBytes ReadReply = Pdu({FnReadHoldingRegisters, Bytes}, Bytes);
    EXPECT_EQ(PduLength(ReadReply.data(), 2, prReply), 2 + 2 * MaxReadRegisters);
    const auto CoilBytes = static_cast<std::uint8_t>(MaxWriteBits / 8);
    const TBytes WriteCoils = Pdu({FnWriteMultipleCoils, 0, 0, 0x07, 0xB8, CoilBytes}, CoilBytes);
    EXPECT_EQ(PduLength(WriteCoils.data(), 6, prRequest), MaxPduSize);
    const auto RegBytes = static_cast<std::uint8_t>(2 * MaxReadWriteRegisters);
    const TBytes ReadWrite =
        Pdu({FnReadWriteMultipleRegisters, 0, 0, 0, 1, 0, 0, 0, 121, RegBytes}, RegBytes);
    EXPECT_EQ(PduLength(ReadWrite.data(), 10, prRequest), static_cast<std::int32_t>(ReadWrite.size()));
    EXPECT_LE(static_cast<std::int32_t>(ReadWrite.size()), MaxPduSize);
    // A count byte of 255 is longer than any PDU: the length says so, and a
    // receiver never finds such a frame whole.
    const TBytes Overlong = {FnReadHoldingRegisters, 255};
    EXPECT_GT(PduLength(Overlong.data(), 2, prReply), MaxPduSize);
}

TEST(ProtocolTest, LengthOfAFrameAddsAddressAndCheck) {
    const TBytes Request = {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87};
    EXPECT_EQ(FrameLength(tmRTU, Request.data(), 2, prRequest), 8);
    EXPECT_EQ(FrameLength(tmASCII, Request.data(), 2, prRequest), 7); // LRC is one byte
    EXPECT_EQ(FrameLength(tmRTU, Request.data(), 1, prRequest), PduLengthNeedMore);
    const TBytes Reply = {0x11, 0x10, 0x00, 0x01};
    EXPECT_EQ(FrameLength(tmRTU, Reply.data(), 4, prReply), 8);
    const TBytes WriteRequest = {0x11, 0x10, 0x00, 0x01, 0x00, 0x02};
    EXPECT_EQ(FrameLength(tmRTU, WriteRequest.data(), 6, prRequest), PduLengthNeedMore); // count not yet seen
}

TEST(ProtocolTest, ChecksOnPlainBytes) {
    // CRC and LRC as pymodbus computes them for the read-holding-registers example.
    const TBytes Rtu = {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87};
    EXPECT_EQ(Crc16(Rtu.data(), 6), 0x8776);
    EXPECT_TRUE(CheckFrame(tmRTU, Rtu.data(), 8));
    TBytes Swapped = Rtu;
    std::swap(Swapped[6], Swapped[7]);
    EXPECT_FALSE(CheckFrame(tmRTU, Swapped.data(), 8));
    EXPECT_FALSE(CheckFrame(tmRTU, Rtu.data(), 2)); // a check alone is no frame
    const TBytes Ascii = {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x7E};
    EXPECT_EQ(Lrc8(Ascii.data(), 6), 0x7E);
    EXPECT_TRUE(CheckFrame(tmASCII, Ascii.data(), 7));
    EXPECT_FALSE(CheckFrame(tmASCII, Ascii.data(), 1));
}

TEST(ProtocolTest, DecodeNeverTakesLessThanAByteAndItsCheck) {
    // Whatever shortest frame a caller asks for, nothing is read before the line.
    TModbusBuffer B(256);
    const TBytes Tiny = {0x01, 0x02};
    EXPECT_FALSE(DecodeFrame(tmRTU, Tiny.data(), 2, 0, B));
    EXPECT_EQ(B.Size(), 0);
    const std::string Cr = "\r\n";
    EXPECT_FALSE(DecodeFrame(tmASCII, reinterpret_cast<const std::uint8_t*>(Cr.data()), 2, 0, B));
    const std::string Short = ":00\r\n";
    EXPECT_FALSE(DecodeFrame(tmASCII, reinterpret_cast<const std::uint8_t*>(Short.data()), 5, 0, B));
}

TEST(ProtocolTest, NamesOfFunctionsAndSubFunctions) {
    EXPECT_EQ(FunctionName(FnReadHoldingRegisters), "read holding registers");
    EXPECT_EQ(FunctionName(FnReadHoldingRegisters | ExceptionFlag), "read holding registers");
    EXPECT_EQ(FunctionName(0x41), "function 0x41");
    EXPECT_STREQ(DiagnosticName(DiagBusMessageCount), "return bus message count");
    EXPECT_STREQ(DiagnosticName(0x99), "sub-function");
    // The limits follow from the 253-byte PDU.
    EXPECT_EQ(MaxReadBits, 8 * (MaxPduSize - 2));
    EXPECT_EQ(MaxReadRegisters, (MaxPduSize - 3) / 2);
    EXPECT_EQ(MaxWriteRegisters, (MaxPduSize - 6) / 2);
    EXPECT_EQ(MaxReadWriteRegisters, (MaxPduSize - 10) / 2);
}

} // namespace
