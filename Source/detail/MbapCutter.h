// Internal to the Quorvel library; not part of its API.
// Cuts the bytes a TCP connection brings into whole Modbus TCP frames: the
// MBAP header tells each frame's length, so no timing is involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Quorvel::detail {

// Fed the received bytes in pieces of any size, hands out whole frames (their
// line bytes: MBAP header, unit identifier, PDU) one at a time, in order.
//
// A stream that is no Modbus TCP (a protocol identifier other than 0, a length
// field below 2 or above 254, so a PDU over 253 bytes) is broken for good: the
// cutter takes nothing more until Clear, and the caller closes the connection.
//
// The caller takes every frame with Next until it answers NeedMore (or Broken)
// before the next Push: the cutter then never holds more than one unfinished
// frame's bytes plus what one Push brought. Its storage is kept across frames,
// so a run of pushes and frames allocates nothing once it has grown to that.
// One thread at a time.
class TMbapCutter {
public:
    enum TState {
        csNeedMore, // no whole frame is held yet
        csFrame,    // Next handed out a frame
        csBroken,   // the stream is no Modbus TCP
    };

    TMbapCutter();

    // Takes Count received bytes (none for Count <= 0). Bytes pushed once the
    // stream is broken are dropped.
    void Push(const std::uint8_t* Data, std::int32_t Count);

    // The next whole frame into Frame (its storage reused), csFrame; or
    // csNeedMore or csBroken, Frame left as it was.
    TState Next(std::vector<std::uint8_t>& Frame);

    // A frame is begun and not whole: the bytes held do not make a frame
    // (false once broken). A connection that stays so for long holds a half
    // frame left hanging.
    bool Partial() const noexcept;
    bool Broken() const noexcept { return FBroken; }
    // The bytes held and not yet handed out.
    std::int32_t Held() const noexcept { return static_cast<std::int32_t>(FBytes.size() - FStart); }

    // Forgets every byte held and a broken stream: a new connection's start.
    void Clear() noexcept;

private:
    // The whole length of the frame at FStart, 0 while its header is not all
    // there; sets FBroken for a header that is no MBAP.
    std::int32_t FrontLength();

    std::vector<std::uint8_t> FBytes;
    std::size_t FStart = 0; // the first byte not handed out
    bool FBroken = false;
};

} // namespace Quorvel::detail
