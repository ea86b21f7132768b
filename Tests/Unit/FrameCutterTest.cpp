// ASCII frames cut from a byte stream fed in pieces: the same runs whatever
// the pieces' sizes.

#include <FrameCutter.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace Quorvel;

namespace {

using TRun = std::pair<TAsciiFrameCutter::TKind, std::string>;

// Feeds Stream in pieces of Size bytes, takes every run, then flushes.
std::vector<TRun> Cut(const std::string& Stream, std::size_t Size) {
    TAsciiFrameCutter Cutter;
    TAsciiFrameCutter::TPiece Piece;
    std::vector<TRun> Runs;
    // The last piece may be shorter than Size because substr clips at the end of the stream. After
    // each Push, Next is drained until it yields nothing, so every run whose end has arrived comes
    // out before the next piece.
    for (std::size_t At = 0; At < Stream.size(); At += Size) {
        const std::string Part = Stream.substr(At, Size);
        Cutter.Push(reinterpret_cast<const std::uint8_t*>(Part.data()), Part.size());
        while (Cutter.Next(Piece))
            Runs.emplace_back(Piece.Kind, std::string(Piece.Bytes.begin(), Piece.Bytes.end()));
    }
    // Flush hands over whatever is still held as one final run. Held must be zero afterwards, so
    // no byte is left behind.
    if (Cutter.Flush(Piece))
        Runs.emplace_back(Piece.Kind, std::string(Piece.Bytes.begin(), Piece.Bytes.end()));
    EXPECT_EQ(Cutter.Held(), 0u);
    return Runs;
}

struct TCutCase {
    const char* Name;
    std::string Stream;
    std::vector<TRun> Runs;
};

using K = TAsciiFrameCutter;

// A complete ASCII frame: colon, hex characters, CR LF.
const std::string Frame = ":1103006B00037E\r\n";

} // namespace

TEST(AsciiFrameCutter, CutsTheSameRunsWhateverThePieces) {
    // 601 bytes that open with a colon but never end. The expected runs are an overlong run of
    // MaxFrame bytes, then the rest as noise. The last case shows that a frame of 1+510+2 = 513
    // bytes is still taken whole.
    const std::string Long = ":" + std::string(600, 'A');
    const std::vector<TCutCase> Cases = {
        {"one frame", Frame, {{K::akFrame, Frame}}},
        {"two frames back to back", Frame + Frame, {{K::akFrame, Frame}, {K::akFrame, Frame}}},
        {"noise before a frame", "xy" + Frame, {{K::akNoise, "xy"}, {K::akFrame, Frame}}},
        {"a frame restarted by a colon", ":1103" + Frame, {{K::akRestarted, ":1103"}, {K::akFrame, Frame}}},
        {"CR followed by another byte",
         ":1103\rX" + Frame,
         {{K::akBroken, ":1103\r"}, {K::akNoise, "X"}, {K::akFrame, Frame}}},
        {"CR CR LF", ":11\r\r\n", {{K::akBroken, ":11\r"}, {K::akNoise, "\r\n"}}},
        {"a frame left unended", Frame + ":1103", {{K::akFrame, Frame}, {K::akUnended, ":1103"}}},
        {"noise left at the end", Frame + "zz", {{K::akFrame, Frame}, {K::akNoise, "zz"}}},
        {"longer than any frame",
         Long,
         {{K::akOverlong, Long.substr(0, K::MaxFrame)}, {K::akNoise, Long.substr(K::MaxFrame)}}},
        {"the longest frame",
         ":" + std::string(510, 'B') + "\r\n",
         {{K::akFrame, ":" + std::string(510, 'B') + "\r\n"}}},
    };
    for (const TCutCase& Case : Cases) {
        // Pieces of 1 byte split every frame and every CR from its LF; pieces of 3 split frames
        // across pushes; 1000 gives the whole stream in one push. Every size must give the same
        // runs.
        for (const std::size_t Size : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
            SCOPED_TRACE(std::string(Case.Name) + ", pieces of " + std::to_string(Size));
            EXPECT_EQ(Cut(Case.Stream, Size), Case.Runs);
        }
    }
}

TEST(AsciiFrameCutter, TellsAFrameBegunAndForgetsOnClear) {
    TAsciiFrameCutter Cutter;
    TAsciiFrameCutter::TPiece Piece;
    const std::string Part = "ab:11";
    Cutter.Push(reinterpret_cast<const std::uint8_t*>(Part.data()), Part.size());
    // The noise run "ab" is still waiting to be taken, so the cutter does not yet report being
    // inside a frame.
    EXPECT_FALSE(Cutter.InFrame()); // noise first
    ASSERT_TRUE(Cutter.Next(Piece));
    EXPECT_EQ(Piece.Kind, K::akNoise);
    EXPECT_FALSE(Cutter.Next(Piece));
    // Once the noise is taken, the held ":11" is a frame begun but not ended, so Next yields
    // nothing and InFrame is true.
    EXPECT_TRUE(Cutter.InFrame());
    Cutter.Clear();
    EXPECT_FALSE(Cutter.InFrame());
    // Clear dropped the held ":11", so Flush has no run to give.
    EXPECT_FALSE(Cutter.Flush(Piece));
}
