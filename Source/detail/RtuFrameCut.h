// Internal to the Quorvel library; not part of its API.
// Where a run of received RTU bytes holds its next frame when frames end by
// length, told from the bytes and from the silences the line kept between them.
#pragma once

#include <cstdint>
#include <vector>

namespace Quorvel::detail {

// The next frame in Bytes[0, N).
struct TRtuFrameCut {
    // The frame's first byte. The bytes before it are damage: they began no
    // frame that the bytes after a silence did not begin anew.
    std::int32_t Start = 0;
    // The frame's length; 0 while no frame can be taken yet.
    std::int32_t Length = 0;
    // The frame needed a silence inside it to complete and ends at the last
    // byte received: it is taken only once the line stays silent after it.
    bool Confirm = false;
    // More bytes may still complete a frame (a known length not reached, or a
    // length not yet told).
    bool Awaiting = false;
};

// Starts are 0 and every offset in Silences (ascending): a byte the line was
// silent for at least the gap between transmissions before. Whole(Start,
// Count, Awaiting, Sure) answers the length of the whole frame with a good
// check at Bytes[Start, Start + Count), or 0, and sets Awaiting when more bytes
// of it are due and Sure when no silence inside it can matter (the echo of
// our own query, compared byte for byte).
//
// A frame without a silence inside it is taken at once, the earliest such; a
// frame after a silence is never swallowed by the bytes before it. A frame
// that spans a silence (an adapter that stalls inside a frame) is taken only
// when the line confirms its end: a silence after it, or a whole frame right
// behind it. Bytes before a silence are so never completed by the first bytes
// of a transmission of their own, whatever their check says by chance.
template <typename FWhole>
TRtuFrameCut CutRtuFrame(std::int32_t N, const std::vector<std::int32_t>& Silences, FWhole&& Whole) {
    TRtuFrameCut Cut;
    TRtuFrameCut Spanning; // the earliest frame across a silence whose end the line confirmed or may yet
    const auto Count = static_cast<std::int32_t>(Silences.size());
    auto SilenceInside = [&](std::int32_t From, std::int32_t To) {
        for (const std::int32_t At : Silences)
            if (At > From && At < To)
                return true;
        return false;
    };
    auto SilenceAt = [&](std::int32_t At) {
        for (const std::int32_t S : Silences)
            if (S == At)
                return true;
        return false;
    };
    for (std::int32_t I = -1; I < Count; ++I) {
        const std::int32_t Start = I < 0 ? 0 : Silences[static_cast<std::size_t>(I)];
        if (Start >= N || (I >= 0 && Start == 0))
            continue;
        bool Awaiting = false;
        bool Sure = false;
        const std::int32_t Length = Whole(Start, N - Start, Awaiting, Sure);
        Cut.Awaiting = Cut.Awaiting || Awaiting;
        if (Length <= 0)
            continue;
        const std::int32_t End = Start + Length;
        if (Sure || !SilenceInside(Start, End)) {
            // A frame across a silence that ends before this one begins is
            // the earlier frame; one that would swallow this one is none.
            if (Spanning.Length > 0 && Spanning.Start + Spanning.Length <= Start)
                break;
            Cut.Start = Start;
            Cut.Length = Length;
            return Cut;
        }
        if (Spanning.Length > 0)
            continue;
        bool BehindAwaiting = false;
        bool BehindSure = false;
        if (End == N) {
            Spanning = {Start, Length, true, false};
        } else if (SilenceAt(End) || Whole(End, N - End, BehindAwaiting, BehindSure) > 0) {
            Spanning = {Start, Length, false, false};
        } else if (BehindAwaiting) {
            // What follows it may yet make a whole frame that confirms it.
            Cut.Awaiting = true;
        }
    }
    if (Spanning.Length > 0) {
        Spanning.Awaiting = Cut.Awaiting;
        return Spanning;
    }
    return Cut;
}

} // namespace Quorvel::detail
