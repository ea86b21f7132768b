// The line a connection runs its frames over: sending a frame, and cutting
// frames out of what arrives (RTU by length or by silence, ASCII, Modbus TCP).

#include "detail/Line.h"

#include "ModbusProtocol.h"
#include "detail/MainThreadQueue.h"
#include "detail/MbapCutter.h"
#include "detail/RtuFrameCut.h"
#include "detail/SerialDevice.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace Quorvel::detail {

namespace {

// Frames ended by length: the longest pause inside a frame whose known length
// has not been reached yet, when that is longer than the silence.
constexpr std::uint32_t StallAllowance = 100;
// A socket: a frame whose length cannot be told ends once nothing more has
// come for this many milliseconds (network delays stretch pauses).
constexpr std::uint32_t SocketIdleTime = 50;
// A socket: a frame begun must be whole within this many milliseconds. The
// baud rate means nothing there, and a lost segment is sent again only after
// 200 ms or more, so a frame's pieces may lie that far apart.
constexpr std::uint32_t SocketFrameTime = 2000;

using TClock = std::chrono::steady_clock;
constexpr TClock::time_point Never = TClock::time_point::max(); // a deadline that does not apply

void SleepMs(std::uint32_t Ms) {
    if (Ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

} // namespace

TLine::TLine(std::unique_ptr<TByteStream> Stream, TEvent& Break, TTimingSource Timing)
    : FStream(std::move(Stream)), FSerial(FStream->Serial()), FBreak(Break), FTiming(std::move(Timing)) {}

TLine::~TLine() = default;

TLineTiming TLine::Timing() const {
    TLineTiming T = FTiming();
    if (IsSocket()) {
        T.ByLength = true;
        T.FrameGapUs = 0;
        T.TransmissionGapUs = 0xFFFFFFFFu; // no pause on a socket parts two transmissions
        T.Silence = std::max(T.Silence, SocketIdleTime);
        T.FrameTime = SocketFrameTime;
        T.RtsToggle = false;
    }
    return T;
}

void TLine::Purge(bool Receive, bool Transmit) {
    if (Receive) {
        FCarry.clear();
        FSilences.clear();
        FCarryFrame = 0;
        FAscii.Clear();
        if (FMbap)
            FMbap->Clear();
    }
    if (Receive || Transmit)
        FStream->Purge(Receive, Transmit);
}

void TLine::WaitSendGap() {
    const TLineTiming T = Timing();
    // With frames ended by length nobody has waited out a silence: the
    // standard's gap after the last frame on the line is kept here.
    if (T.Mode != tmRTU || !T.ByLength || T.FrameGapUs == 0)
        return;
    const auto Due = FLastActivity + std::chrono::microseconds(T.FrameGapUs);
    if (const auto Now = TClock::now(); Now < Due)
        std::this_thread::sleep_for(Due - Now);
}

bool TLine::Send(const std::uint8_t* Data, std::int32_t Count, std::uint32_t Timeout) {
    const TLineTiming T = Timing();
    if (FSerial)
        FSerial->ClearErrors();
    const bool Toggle = FSerial != nullptr && T.RtsToggle;
    if (Toggle)
        FSerial->SetRTS(true);
    const bool Result = FStream->Write(Data, Count, Timeout);
    // The frame is on its way: the copy of it posted before now reaches the
    // main thread while the line carries it.
    FlushPosted();
    // RS-485 converters switch back to receive when RTS drops: only once every
    // byte has left the port, plus the hold delay.
    FStream->Drain();
    if (Toggle) {
        SleepMs(T.RtsHoldDelay);
        FSerial->SetRTS(false);
    }
    if (FSerial)
        FSerial->ClearErrors();
    FLastActivity = TClock::now();
    return Result;
}

std::int32_t TLine::ReadAvailable(std::uint8_t* Dest, std::int32_t Max) {
    if (FSerial)
        FSerial->ClearErrors();
    const std::int32_t Count = Max > 0 ? FStream->Read(Dest, Max) : 0;
    if (FSerial)
        FSerial->ClearErrors();
    if (Count > 0)
        FLastActivity = TClock::now();
    return Count;
}

bool TLine::WaitForReceivedChar(std::uint32_t Timeout) {
    // A wait without limit ends on the close signal as well, in either mode, so
    // that closing never waits for a byte that may not come.
    TEvent* Break = Timeout == InfiniteTimeout ? &FBreak : nullptr;
    return FStream->WaitReadable(Timeout, Break) == wrReadable;
}

std::int32_t TLine::Receive(std::uint8_t* Dest, std::int32_t Max, std::uint32_t Timeout, bool ByLength,
                            const std::uint8_t* Echo, std::int32_t EchoSize) {
    const TLineTiming T = Timing();
    if (T.Mode == tmTCP)
        return ReceiveMbap(Dest, Max, Timeout);
    // An ASCII frame on a socket ends at its CR LF only: a pause inside it is
    // the network's, not the sender's.
    if (T.Mode == tmASCII)
        return ReceiveASCII(Dest, Max, Timeout, IsSocket() ? T.FrameTime : T.Silence, T.FrameTime);
    return ReceiveRTU(Dest, Max, Timeout, T, ByLength && T.ByLength, Echo, EchoSize);
}

std::int32_t TLine::CompleteFrameLength(const std::uint8_t* Dest, std::int32_t N, TConnectionMode Role,
                                        const std::uint8_t* Echo, std::int32_t EchoSize, bool& Awaiting,
                                        bool& IsEcho) const {
    // The echo of our own query comes first on a two-wire line: as long as the
    // bytes are the query's, the frame is the query's length.
    IsEcho = Echo != nullptr && EchoSize > 0 &&
             std::memcmp(Dest, Echo, static_cast<std::size_t>(std::min(N, EchoSize))) == 0;
    if (IsEcho) {
        Awaiting = N < EchoSize;
        return N >= EchoSize ? EchoSize : 0;
    }
    const Protocol::TPduRole PduRole = Role == cmServer ? Protocol::prRequest : Protocol::prReply;
    const std::int32_t Length = Protocol::FrameLength(tmRTU, Dest, N, PduRole);
    // More bytes are due: the length is known and not reached, or not yet told.
    Awaiting = Length == Protocol::PduLengthNeedMore || Length > N;
    if (Length > 0 && Length <= N && Protocol::CheckFrame(tmRTU, Dest, Length))
        return Length;
    return 0;
}

std::int32_t TLine::ReceiveRTU(std::uint8_t* Dest, std::int32_t Max, std::uint32_t Timeout,
                               const TLineTiming& T, bool ByLength, const std::uint8_t* Echo,
                               std::int32_t EchoSize) {
    const std::uint32_t Silence = T.Silence;
    const std::uint32_t FrameTime = T.FrameTime;
    // An RTU frame ends when the line stays silent for the real silent
    // interval; by length, also as soon as its bytes make a whole frame, and
    // what follows it is kept for the next receive.
    if (Timeout == 0)
        return 0;
    std::int32_t N = 0;
    // Offsets in Dest before which the line kept the gap between transmissions.
    std::vector<std::int32_t>& Silences = FSilences;
    if (ByLength && !FCarry.empty()) {
        // Bytes that came behind the last frame: this frame's start.
        N = std::min<std::int32_t>(static_cast<std::int32_t>(FCarry.size()), Max);
        std::memcpy(Dest, FCarry.data(), static_cast<std::size_t>(N));
        FCarry.erase(FCarry.begin(), FCarry.begin() + N);
        std::erase_if(Silences, [N](std::int32_t At) { return At >= N; });
        // A frame the last receive took already, cut off from damage before it.
        if (const std::int32_t Length = std::exchange(FCarryFrame, 0); Length > 0 && Length <= N) {
            KeepCarry(Dest, N, Length);
            return Length;
        }
    } else {
        FCarry.clear(); // ASCII bytes left from before a change of mode
        Silences.clear();
        FCarryFrame = 0;
        if (FSerial)
            FSerial->ClearErrors();
        if (!WaitForReceivedChar(Timeout))
            return 0;
        N = ReadAvailable(Dest, Max);
        if (N == 0)
            return 0;
    }
    if (!ByLength) {
        Silences.clear();
        return ReceiveRestBySilence(Dest, N, Max, Silence, FrameTime);
    }
    // By length a frame ends once its bytes make a whole frame. While a frame's
    // known length has not been reached, a pause longer than the silence does
    // not end it: USB adapters deliver in bursts and stall for their latency
    // timer (16 ms by default) and a little beyond. A pause of the gap between
    // transmissions is remembered, so that a frame sent after it is taken
    // whatever came before, and nothing before it is completed by its bytes.
    const std::uint32_t GapUs = T.TransmissionGapUs;
    const auto ConfirmWait = static_cast<std::uint32_t>(std::max<std::uint32_t>(1, (GapUs + 999) / 1000));
    // Only a frame at the start can be the echo.
    auto Whole = [&](std::int32_t Start, std::int32_t Count, bool& Awaiting, bool& Sure) {
        return CompleteFrameLength(Dest + Start, Count, T.Role, Start == 0 ? Echo : nullptr, EchoSize,
                                   Awaiting, Sure);
    };
    // Takes the frame the cut found: damage before it goes first, as a frame of
    // its own, and the frame waits in the carry for the next receive.
    auto Take = [&](const detail::TRtuFrameCut& Cut) -> std::int32_t {
        if (Cut.Start == 0) {
            KeepCarry(Dest, N, Cut.Length);
            return Cut.Length;
        }
        KeepCarry(Dest, N, Cut.Start);
        FCarryFrame = Cut.Length;
        return Cut.Start;
    };
    detail::TRtuFrameCut Cut = detail::CutRtuFrame(N, Silences, Whole);
    if (Cut.Length > 0 && !Cut.Confirm)
        return Take(Cut);
    const auto Deadline = TClock::now() + std::chrono::milliseconds(FrameTime);
    // On a socket the rest of a frame whose length is known may come as late
    // as the frame time allows: pauses there are the network's.
    const std::uint32_t Stall = IsSocket() ? FrameTime : std::max(Silence, StallAllowance);
    for (;;) {
        const std::uint32_t Wait = Cut.Confirm ? ConfirmWait : Cut.Awaiting && N < Max ? Stall : Silence;
        if (TClock::now() >= Deadline || !WaitForReceivedChar(Wait))
            break;
        const bool AfterSilence = TClock::now() - FLastActivity >= std::chrono::microseconds(GapUs);
        if (N >= Max) {
            // Dest is full: the rest of an overlong frame is read and dropped
            // until the line is silent, so that it cannot pose as the start of
            // the next frame; bytes after a silence are that next frame, left
            // in the port for the next receive.
            if (AfterSilence) {
                if (Cut.Confirm)
                    return Take(Cut);
                return N;
            }
            Cut = {}; // bytes right behind a frame that waited for silence: it was none
            std::uint8_t Overflow[64];
            if (ReadAvailable(Overflow, sizeof Overflow) <= 0)
                break;
            continue;
        }
        const std::int32_t Got = ReadAvailable(Dest + N, Max - N);
        if (Got <= 0)
            break;
        if (AfterSilence)
            Silences.push_back(N);
        N += Got;
        Cut = detail::CutRtuFrame(N, Silences, Whole);
        if (Cut.Length > 0 && !Cut.Confirm)
            return Take(Cut);
        if (N >= Max && !Silences.empty() && Cut.Length == 0) {
            // Full before a frame after a silence is whole: the damage before
            // the last silence goes, the rest is read on by the next receive.
            const std::int32_t Last = Silences.back();
            KeepCarry(Dest, N, Last);
            return Last;
        }
    }
    // The line fell silent: a frame that waited for it is confirmed; whatever
    // else was read is damage.
    if (Cut.Length > 0 && Cut.Confirm)
        return Take(Cut);
    Silences.clear();
    return N;
}

void TLine::KeepCarry(const std::uint8_t* Dest, std::int32_t N, std::int32_t Length) {
    // The bytes behind a frame start the next one; the silences among them
    // move with them.
    if (N > Length)
        FCarry.insert(FCarry.begin(), Dest + Length, Dest + N);
    std::vector<std::int32_t> Kept;
    for (const std::int32_t At : FSilences)
        if (At > Length && At < N)
            Kept.push_back(At - Length);
    FSilences = std::move(Kept);
}

std::int32_t TLine::ReceiveRestBySilence(std::uint8_t* Dest, std::int32_t N, std::int32_t Max,
                                         std::uint32_t Silence, std::uint32_t FrameTime) {
    const auto Deadline = TClock::now() + std::chrono::milliseconds(FrameTime);
    while (TClock::now() < Deadline && WaitForReceivedChar(Silence)) {
        // Once Dest is full, the rest of an overlong frame is read and dropped
        // until the line is silent: left in the port it would keep the wait
        // awake and then pose as the start of the next frame.
        std::uint8_t Overflow[64];
        const std::int32_t Got =
            N < Max ? ReadAvailable(Dest + N, Max - N) : ReadAvailable(Overflow, sizeof Overflow);
        if (Got <= 0)
            break;
        if (N < Max)
            N += Got;
    }
    return N;
}

std::int32_t TLine::ReceiveASCII(std::uint8_t* Dest, std::int32_t Max, std::uint32_t Timeout,
                                 std::uint32_t Silence, std::uint32_t FrameTime) {
    // An ASCII frame runs from ':' to CR LF. Bytes before the first ':' are
    // skipped; every ':' restarts the frame; inside it each gap may last at most
    // the silent interval. A frame cut short is returned as it is and fails
    // decoding. A frame lasts at most FrameTime from its first ':'; bytes that
    // never bring one end a limited wait FrameTime after its timeout. What
    // follows a frame (a reply right behind its echo) waits in the cutter for
    // the next receive.
    if (Timeout == 0)
        return 0;
    FSilences.clear(); // left from RTU before a change of mode
    FCarryFrame = 0;
    if (FSerial)
        FSerial->ClearErrors();
    const auto WaitDeadline =
        Timeout == InfiniteTimeout
            ? Never
            : TClock::now() + std::chrono::milliseconds(std::uint64_t{Timeout} + FrameTime);
    auto FrameDeadline = Never;
    auto InTime = [](TClock::time_point Deadline) { return Deadline == Never || TClock::now() < Deadline; };
    auto Hand = [&](const TAsciiFrameCutter::TPiece& Piece) {
        const auto Count = std::min<std::int32_t>(static_cast<std::int32_t>(Piece.Bytes.size()), Max);
        std::memcpy(Dest, Piece.Bytes.data(), static_cast<std::size_t>(Count));
        return Count;
    };
    std::uint8_t Chunk[512];
    for (;;) {
        while (FAscii.Next(FAsciiPiece)) {
            switch (FAsciiPiece.Kind) {
            case TAsciiFrameCutter::akFrame:
            case TAsciiFrameCutter::akBroken:
            case TAsciiFrameCutter::akOverlong:
                return Hand(FAsciiPiece);
            default:
                break; // noise, and a frame a later ':' restarted: dropped
            }
        }
        const bool InFrame = FAscii.InFrame();
        if (InFrame && FrameDeadline == Never) // a later ':' restarts the frame, not its time
            FrameDeadline = TClock::now() + std::chrono::milliseconds(FrameTime);
        if (!InTime(InFrame ? FrameDeadline : WaitDeadline) ||
            !WaitForReceivedChar(InFrame ? Silence : Timeout))
            break;
        const std::int32_t Got = ReadAvailable(Chunk, sizeof Chunk);
        if (Got <= 0)
            break;
        FAscii.Push(Chunk, static_cast<std::size_t>(Got));
    }
    // The line fell silent: a frame begun goes as it is, noise goes.
    if (FAscii.Flush(FAsciiPiece) && FAsciiPiece.Kind == TAsciiFrameCutter::akUnended)
        return Hand(FAsciiPiece);
    return 0;
}

std::int32_t TLine::ReceiveMbap(std::uint8_t* Dest, std::int32_t Max, std::uint32_t Timeout) {
    // The MBAP header tells each frame's length: no timing cuts frames. The
    // first byte is awaited for Timeout (0: a frame already cut out is taken,
    // nothing is awaited); a frame begun must be whole within the frame time
    // after that.
    if (!FMbap)
        FMbap = std::make_unique<TMbapCutter>();
    const TLineTiming T = Timing();
    const auto Start = TClock::now();
    const auto WaitDeadline = Timeout == InfiniteTimeout ? Never : Start + std::chrono::milliseconds(Timeout);
    auto FrameDeadline = Never;
    std::uint8_t Chunk[512];
    for (;;) {
        switch (FMbap->Next(FFrame)) {
        case TMbapCutter::csFrame: {
            const auto Count = static_cast<std::int32_t>(FFrame.size());
            if (Count > Max)
                return 0; // larger than any frame the caller takes: dropped
            std::memcpy(Dest, FFrame.data(), FFrame.size());
            return Count;
        }
        case TMbapCutter::csBroken:
            // Nothing after bytes that are no Modbus TCP can be trusted.
            Purge(true, false);
            return 0;
        case TMbapCutter::csNeedMore:
            break;
        }
        if (Timeout == 0)
            return 0;
        // Once a frame is begun, its rest is awaited for the frame time, even
        // past Timeout: a reply begun in time is not cut short.
        const bool Begun = FMbap->Partial();
        if (Begun && FrameDeadline == Never)
            FrameDeadline = TClock::now() + std::chrono::milliseconds(T.FrameTime);
        const auto Deadline = Begun ? FrameDeadline : WaitDeadline;
        // A half frame left hanging goes: what completed it later would be
        // taken for the start of the next frame.
        auto GiveUp = [&] {
            if (Begun && TClock::now() >= FrameDeadline)
                Purge(true, false);
            return 0;
        };
        std::uint32_t Wait = InfiniteTimeout;
        if (Deadline != Never) {
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now());
            if (Left.count() <= 0)
                return GiveUp();
            Wait = static_cast<std::uint32_t>(std::min<std::int64_t>(Left.count(), InfiniteTimeout - 1));
        }
        if (!WaitForReceivedChar(Wait))
            return GiveUp();
        const std::int32_t Got = ReadAvailable(Chunk, sizeof Chunk);
        if (Got <= 0)
            return 0;
        FMbap->Push(Chunk, Got);
    }
}

} // namespace Quorvel::detail
