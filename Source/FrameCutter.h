// Quorvel: ASCII frames cut out of a byte stream fed in pieces, as a
// connection receives them and as a bus monitor shows them.
#pragma once

#include "QuorvelExport.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Quorvel {

// An ASCII frame runs from ':' to CR LF. Fed the received bytes in pieces of
// any size, the cutter hands out, in order, every run of them: whole frames,
// frames cut short, and the bytes between frames. No timing is involved: a
// frame that stops arriving is handed out by Flush, when the caller's silence
// says it has ended. One thread at a time.
class QUORVEL_API TAsciiFrameCutter {
public:
    enum TKind {
        akFrame,     // ':' to CR LF
        akRestarted, // ':' and what followed it, cut short by the next ':'
        akBroken,    // ':' and what followed it up to a CR followed by another byte than LF (which is
                     // outside a frame then)
        akOverlong,  // ':' and what followed it, as long as the longest frame and still without CR LF
        akUnended,   // ':' and what followed it, handed out by Flush
        akNoise,     // bytes outside any frame, before a ':' (or handed out by Flush)
    };
    struct TPiece {
        TKind Kind = akNoise;
        std::vector<std::uint8_t> Bytes;
    };

    // The longest frame: ':', two characters for each of 255 bytes, CR LF.
    static constexpr std::size_t MaxFrame = 513;

    // Takes Count received bytes.
    void Push(const std::uint8_t* Data, std::size_t Count);
    // The next run into Piece (its storage reused); false while none is whole.
    bool Next(TPiece& Piece);
    // What is held and not whole, into Piece (akUnended or akNoise); false
    // when nothing is held. Call it once Next has answered false.
    bool Flush(TPiece& Piece);
    // A ':' has come and its frame is not whole.
    bool InFrame() const noexcept;
    // The bytes held and not yet handed out.
    std::size_t Held() const noexcept { return FBytes.size() - FStart; }
    void Clear() noexcept;

private:
    std::vector<std::uint8_t> FBytes;
    std::size_t FStart = 0; // the first byte not handed out
    std::size_t FScan = 0;  // bytes from FStart already looked at
};

} // namespace Quorvel
