// RTU, ASCII and Modbus TCP framing of TModbusConnection: the connection's
// mode chooses, the protocol's codec does the work. In Modbus TCP the binary
// frame is the unit identifier and the PDU, without a check; the MBAP header
// exists only in the line bytes.

#include "ModbusConnection.h"
#include "ModbusProtocol.h"

namespace Quorvel {

std::int32_t TModbusConnection::FrameCapacity() const noexcept {
    return Protocol::FrameCapacity(FTransmissionMode);
}

std::int32_t TModbusConnection::InterimBufferSize() const noexcept {
    return Protocol::MaxLineSize(FTransmissionMode);
}

std::int32_t TModbusConnection::ErrorCheckSize() const noexcept {
    return Protocol::ErrorCheckSize(FTransmissionMode);
}

std::int32_t TModbusConnection::MinReplySize() const noexcept {
    return Protocol::MinReplySize(FTransmissionMode);
}

std::int32_t TModbusConnection::MinFrameSize() const noexcept {
    // A client receives replies, at least as long as an exception reply; a server
    // receives requests, at least address, function code and check (Modbus TCP:
    // the MBAP header and a function code).
    return Protocol::LineSize(FTransmissionMode, FConnectionMode == cmClient
                                                     ? Protocol::MinReplySize(FTransmissionMode)
                                                     : Protocol::MinRequestSize(FTransmissionMode));
}

void TModbusConnection::EmitErrorCheck(TModbusBuffer& Buffer) const {
    Protocol::AppendErrorCheck(FTransmissionMode, Buffer);
}

std::int32_t TModbusConnection::EncodeFrame(const TModbusBuffer& Buffer, std::uint8_t* Output,
                                            std::int32_t OutputSize) const {
    return Protocol::EncodeFrame(FTransmissionMode, Buffer.StartPtr(), Buffer.Size(), Output, OutputSize);
}

bool TModbusConnection::DecodeFrame(const std::uint8_t* Data, std::int32_t Count,
                                    TModbusBuffer& Buffer) const {
    return Protocol::DecodeFrame(FTransmissionMode, Data, Count, MinFrameSize(), Buffer);
}

bool TModbusConnection::VerifyErrorCheck(TModbusBuffer& Buffer) const {
    return Protocol::VerifyErrorCheck(FTransmissionMode, Buffer);
}

std::uint8_t TModbusConnection::GetFrameAddress(TModbusBuffer& Buffer) const {
    return Protocol::FrameAddress(Buffer);
}

std::uint8_t TModbusConnection::GetFrameCommand(TModbusBuffer& Buffer) const {
    return Protocol::FrameFunction(Buffer);
}

bool TModbusConnection::IsSameAddress(TModbusBuffer& Query, TModbusBuffer& Reply) const {
    return GetFrameAddress(Query) == GetFrameAddress(Reply);
}

bool TModbusConnection::IsAddressAccepted(TModbusBuffer& Query, TModbusBuffer& Reply,
                                          bool Promiscuous) const {
    return Promiscuous || IsSameAddress(Query, Reply);
}

bool TModbusConnection::IsSameCommand(TModbusBuffer& Query, TModbusBuffer& Reply) const {
    return Protocol::IsSameFunction(Query, Reply);
}

bool TModbusConnection::IsExceptionReply(TModbusBuffer& Reply) const {
    return Protocol::IsExceptionReply(FTransmissionMode, Reply);
}

void TModbusConnection::DecodeExceptionReply(TModbusBuffer& Reply, TServerException& Exception,
                                             std::uint8_t& Code) const {
    Protocol::DecodeExceptionReply(Reply, Exception, Code);
}

} // namespace Quorvel
