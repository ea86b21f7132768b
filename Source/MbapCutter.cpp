// Modbus TCP frames cut from a byte stream by their MBAP length field.

#include "detail/MbapCutter.h"

#include "ModbusProtocol.h"

namespace Quorvel::detail {

namespace {

constexpr std::size_t ProtocolAt = 2;
constexpr std::size_t LengthAt = 4;

} // namespace

TMbapCutter::TMbapCutter() {
    // A frame and a typical read's worth beside it: small pushes never allocate.
    FBytes.reserve(2 * static_cast<std::size_t>(Protocol::MaxLineSize(tmTCP)));
}

void TMbapCutter::Push(const std::uint8_t* Data, std::int32_t Count) {
    if (Count <= 0 || FBroken)
        return;
    // What was handed out goes first, so only the unfinished frame is kept.
    if (FStart > 0) {
        FBytes.erase(FBytes.begin(), FBytes.begin() + static_cast<std::ptrdiff_t>(FStart));
        FStart = 0;
    }
    FBytes.insert(FBytes.end(), Data, Data + Count);
}

std::int32_t TMbapCutter::FrontLength() {
    const std::size_t Available = FBytes.size() - FStart;
    const std::uint8_t* Front = FBytes.data() + FStart;
    // The protocol identifier is judged as soon as it is there, so that a
    // stream of something else is refused without waiting for more of it.
    if (Available >= ProtocolAt + 2 &&
        (Front[ProtocolAt] << 8 | Front[ProtocolAt + 1]) != Protocol::MbapProtocolId) {
        FBroken = true;
        return 0;
    }
    if (Available < LengthAt + 2)
        return 0;
    const std::int32_t Length = Front[LengthAt] << 8 | Front[LengthAt + 1];
    if (Length < Protocol::MbapMinLength || Length > Protocol::MbapMaxLength) {
        FBroken = true;
        return 0;
    }
    return Protocol::MbapPrefixSize + Length;
}

TMbapCutter::TState TMbapCutter::Next(std::vector<std::uint8_t>& Frame) {
    if (FBroken)
        return csBroken;
    const std::int32_t Length = FrontLength();
    if (FBroken)
        return csBroken;
    const auto Whole = static_cast<std::size_t>(Length);
    if (Length == 0 || FBytes.size() - FStart < Whole)
        return csNeedMore;
    const auto First = FBytes.begin() + static_cast<std::ptrdiff_t>(FStart);
    Frame.assign(First, First + static_cast<std::ptrdiff_t>(Whole));
    FStart += Whole;
    if (FStart == FBytes.size()) {
        FBytes.clear();
        FStart = 0;
    }
    return csFrame;
}

bool TMbapCutter::Partial() const noexcept {
    if (FBroken || FStart == FBytes.size())
        return false;
    // Whole when the header is all there and so are the bytes it counts.
    const std::size_t Available = FBytes.size() - FStart;
    if (Available < LengthAt + 2)
        return true;
    const std::uint8_t* Front = FBytes.data() + FStart;
    const std::size_t Length = static_cast<std::size_t>(Front[LengthAt] << 8 | Front[LengthAt + 1]);
    return Available < static_cast<std::size_t>(Protocol::MbapPrefixSize) + Length;
}

void TMbapCutter::Clear() noexcept {
    FBytes.clear();
    FStart = 0;
    FBroken = false;
}

} // namespace Quorvel::detail
