// Frames cut out of a byte stream: ASCII.

#include "FrameCutter.h"

#include <algorithm>

namespace Quorvel {

void TAsciiFrameCutter::Push(const std::uint8_t* Data, std::size_t Count) {
    if (Count == 0)
        return;
    // What was handed out goes first, so that the storage never holds more
    // than one unfinished run and what one push brought.
    if (FStart > 0) {
        FBytes.erase(FBytes.begin(), FBytes.begin() + static_cast<std::ptrdiff_t>(FStart));
        FStart = 0;
    }
    FBytes.insert(FBytes.end(), Data, Data + Count);
}

bool TAsciiFrameCutter::InFrame() const noexcept {
    return Held() > 0 && FBytes[FStart] == ':';
}

bool TAsciiFrameCutter::Next(TPiece& Piece) {
    const std::size_t End = FBytes.size();
    if (FStart == End)
        return false;
    auto Take = [&](TKind Kind, std::size_t Length) {
        Piece.Kind = Kind;
        Piece.Bytes.assign(FBytes.begin() + static_cast<std::ptrdiff_t>(FStart),
                           FBytes.begin() + static_cast<std::ptrdiff_t>(FStart + Length));
        FStart += Length;
        FScan = 0;
        return true;
    };
    if (FBytes[FStart] != ':') {
        // Bytes outside a frame run up to the next ':'.
        const auto Colon = std::find(FBytes.begin() + static_cast<std::ptrdiff_t>(FStart), FBytes.end(), ':');
        if (Colon == FBytes.end())
            return false;
        return Take(akNoise, static_cast<std::size_t>(Colon - FBytes.begin()) - FStart);
    }
    // In a frame: look at the bytes not yet looked at.
    for (std::size_t I = FStart + std::max<std::size_t>(FScan, 1); I < End; ++I) {
        const std::size_t Length = I - FStart;
        if (FBytes[I] == ':')
            return Take(akRestarted, Length);
        if (Length >= MaxFrame)
            return Take(akOverlong, Length);
        if (FBytes[I - 1] == '\r') {
            if (FBytes[I] == '\n')
                return Take(akFrame, Length + 1);
            return Take(akBroken, Length);
        }
    }
    FScan = End - FStart;
    return false;
}

bool TAsciiFrameCutter::Flush(TPiece& Piece) {
    if (Held() == 0)
        return false;
    Piece.Kind = InFrame() ? akUnended : akNoise;
    Piece.Bytes.assign(FBytes.begin() + static_cast<std::ptrdiff_t>(FStart), FBytes.end());
    Clear();
    return true;
}

void TAsciiFrameCutter::Clear() noexcept {
    FBytes.clear();
    FStart = 0;
    FScan = 0;
}

} // namespace Quorvel
