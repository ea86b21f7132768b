// The Modbus TCP frame cutter on any byte stream, pushed in pieces of varying
// sizes: the frames it hands out are exactly the stream's frames by an
// independent reading of the MBAP header, in order, whatever the pieces; a
// broken stream stays broken; no more than a frame and a push is ever held;
// every frame handed out decodes, and encodes back to itself.
//
// Input: four bytes of piece sizes, used in turn (0: all that is left), then
// the stream.

#include "FuzzSupport.h"

#include <detail/MbapCutter.h>

#include <algorithm>
#include <cstring>

using namespace Quorvel;
using namespace QuorvelFuzz;
using Quorvel::detail::TMbapCutter;

namespace {

constexpr std::size_t PieceSizes = 4;

// The frames of Stream read straight from the MBAP fields, and whether the
// stream is found to be no Modbus TCP before its bytes run out.
struct TReference {
    std::vector<TBytes> Frames;
    bool Broken = false;
    std::size_t Rest = 0; // bytes after the last frame
};

TReference ReadReference(const std::uint8_t* Stream, std::size_t Size) {
    TReference R;
    std::size_t At = 0;
    for (;;) {
        const std::size_t Left = Size - At;
        const std::uint8_t* F = Stream + At;
        if (Left >= 4 && (F[2] != 0 || F[3] != 0)) {
            R.Broken = true;
            break;
        }
        if (Left < 6)
            break;
        const std::size_t Length = static_cast<std::size_t>(F[4] << 8 | F[5]);
        if (Length < 2 || Length > 254) {
            R.Broken = true;
            break;
        }
        if (Left < 6 + Length)
            break;
        R.Frames.emplace_back(F, F + 6 + Length);
        At += 6 + Length;
    }
    R.Rest = Size - At;
    return R;
}

void CheckFrame(const TBytes& Line) {
    const auto Count = static_cast<std::int32_t>(Line.size());
    FUZZ_CHECK(Count >= 8 && Count <= Protocol::MaxLineSize(tmTCP));
    FUZZ_CHECK((Line[4] << 8 | Line[5]) == Count - 6);
    TModbusBuffer Buffer(Protocol::FrameCapacity(tmTCP));
    // Whether a client or a server receives it, a frame long enough decodes.
    const std::int32_t MinRequest = Protocol::LineSize(tmTCP, Protocol::MinRequestSize(tmTCP));
    FUZZ_CHECK(Protocol::DecodeFrame(tmTCP, Line.data(), Count, MinRequest, Buffer));
    FUZZ_CHECK(Buffer.Size() == Count - 6);
    FUZZ_CHECK(std::memcmp(Buffer.StartPtr(), Line.data() + 6, static_cast<std::size_t>(Buffer.Size())) == 0);
    const std::int32_t MinReply = Protocol::LineSize(tmTCP, Protocol::MinReplySize(tmTCP));
    TModbusBuffer Reply(Protocol::FrameCapacity(tmTCP));
    FUZZ_CHECK(Protocol::DecodeFrame(tmTCP, Line.data(), Count, MinReply, Reply) == (Count >= MinReply));

    // The inspections the engine makes on a frame.
    FUZZ_CHECK(Protocol::FrameAddress(Buffer) == Line[6]);
    FUZZ_CHECK(Protocol::FrameFunction(Buffer) == Line[7]);
    FUZZ_CHECK(Protocol::CheckFrame(tmTCP, Buffer.StartPtr(), Buffer.Size()));
    if (Protocol::IsExceptionReply(tmTCP, Buffer)) {
        FUZZ_CHECK(Buffer.Size() == 3 && Line[7] > Protocol::ExceptionFlag);
        TServerException Exception = seUnknown;
        std::uint8_t Code = 0;
        Protocol::DecodeExceptionReply(Buffer, Exception, Code);
        FUZZ_CHECK(Code == Line[8]);
    }
    for (const auto Role : {Protocol::prRequest, Protocol::prReply}) {
        const std::int32_t Length = Protocol::FrameLength(tmTCP, Buffer.StartPtr(), Buffer.Size(), Role);
        FUZZ_CHECK(Length >= Protocol::PduLengthUnknown);
    }

    // Encoded again under its own transaction identifier: the same bytes.
    TBytes Again(static_cast<std::size_t>(Protocol::MaxLineSize(tmTCP)));
    const std::int32_t Written = Protocol::EncodeFrame(tmTCP, Buffer.StartPtr(), Buffer.Size(), Again.data(),
                                                       static_cast<std::int32_t>(Again.size()));
    FUZZ_CHECK(Written == Count);
    Protocol::SetMbapTransactionId(Again.data(), Protocol::MbapTransactionId(Line.data()));
    FUZZ_CHECK(std::memcmp(Again.data(), Line.data(), Line.size()) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    if (Size < PieceSizes)
        return 0;
    const std::uint8_t* Sizes = Data;
    const std::uint8_t* Stream = Data + PieceSizes;
    const std::size_t StreamSize = Size - PieceSizes;
    const TReference Expected = ReadReference(Stream, StreamSize);

    TMbapCutter Cutter;
    std::vector<TBytes> Got;
    TBytes Frame;
    bool Broken = false;
    std::size_t At = 0;
    for (std::size_t I = 0; At < StreamSize; ++I) {
        const std::uint8_t S = Sizes[I % PieceSizes];
        const std::size_t Piece = std::min<std::size_t>(S == 0 ? StreamSize : S, StreamSize - At);
        Cutter.Push(Stream + At, static_cast<std::int32_t>(Piece));
        At += Piece;
        for (;;) {
            const auto State = Cutter.Next(Frame);
            if (Broken) // sticky: once broken, never a frame again
                FUZZ_CHECK(State == TMbapCutter::csBroken);
            if (State == TMbapCutter::csBroken) {
                Broken = true;
                FUZZ_CHECK(Cutter.Broken() && !Cutter.Partial());
                break;
            }
            if (State == TMbapCutter::csNeedMore)
                break;
            FUZZ_CHECK(State == TMbapCutter::csFrame);
            Got.push_back(Frame);
        }
        // An unfinished frame and what this push brought, no more.
        FUZZ_CHECK(Cutter.Held() >= 0 &&
                   static_cast<std::size_t>(Cutter.Held()) < Protocol::MaxLineSize(tmTCP) + Piece);
        if (!Broken)
            FUZZ_CHECK(Cutter.Held() < Protocol::MaxLineSize(tmTCP));
    }

    // The same frames in the same order; broken exactly when the stream is.
    FUZZ_CHECK(Got == Expected.Frames);
    FUZZ_CHECK(Broken == Expected.Broken);
    if (!Broken) {
        FUZZ_CHECK(static_cast<std::size_t>(Cutter.Held()) == Expected.Rest);
        FUZZ_CHECK(Cutter.Partial() == (Expected.Rest > 0));
    }
    for (const auto& F : Got)
        CheckFrame(F);

    // Cleared, the cutter starts anew: the frames found, pushed at once, come out again.
    Cutter.Clear();
    FUZZ_CHECK(!Cutter.Broken() && !Cutter.Partial() && Cutter.Held() == 0);
    for (const auto& F : Got)
        Cutter.Push(F.data(), static_cast<std::int32_t>(F.size()));
    for (const auto& F : Got) {
        FUZZ_CHECK(Cutter.Next(Frame) == TMbapCutter::csFrame);
        FUZZ_CHECK(Frame == F);
    }
    FUZZ_CHECK(Cutter.Next(Frame) == TMbapCutter::csNeedMore && Cutter.Held() == 0);
    return 0;
}
