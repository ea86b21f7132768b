#include "MonitorCommand.h"

#include "CliConnection.h"
#include "FrameDecoder.h"
#include "Json.h"
#include "PortLock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>

namespace QuorvelCli {

using namespace Quorvel;

namespace {

using TWallClock = std::chrono::system_clock;

// The most bytes held while waiting for silence: more than any RTU frame (256).
constexpr std::size_t MaxPending = 2048;

// Bits of one character on the line, the start bit included.
std::uint32_t LineCharacterBits(const TOptions& O) {
    return 1 +
           Protocol::CharacterBits(O.DataBits == db7 ? 7 : 8, O.Parity != psNone, O.StopBits == sb1 ? 1 : 2);
}

// Cuts the byte stream into frames and prints each one.
class TMonitor {
public:
    TMonitor(const TOptions& Options)
        : FOptions(Options), FGap(std::chrono::milliseconds(Options.Gap != 0        ? Options.Gap
                                                            : Options.Mode == tmRTU ? DefaultRtuGap(Options)
                                                                                    : DefaultAsciiGap)),
          FPause(std::chrono::microseconds(static_cast<long long>(
              std::ceil(1e6 * (LineCharacterBits(Options) - 1) *
                        std::max(1.5, static_cast<double>(Options.SilentInterval)) / Options.Baud)))) {}

    std::chrono::milliseconds Gap() const noexcept { return FGap; }

    // Count bytes that one read delivered. The time of the read is the time
    // of each of its bytes: the listener hands over what has arrived, so a
    // byte is never stamped before it came, and a burst read at once is not
    // spread over the character times it would have taken on the line (a pty
    // or an adapter's buffer delivers it faster, and such stamps ran ahead).
    void Receive(const std::uint8_t* Data, std::size_t Count) {
        const auto Now = TClock::now();
        FReadTime = TWallClock::now();
        if (FOptions.Mode == tmRTU && !FPending.empty() && Now - FLastByte >= FPause) {
            // A pause shorter than the gap still separates frames by length. Too
            // short for a timer to end frames by, it is seen as the time
            // between two reads.
            FSilences.push_back(FPending.size());
        }
        FLastByte = Now;
        if (FOptions.Mode == tmRTU) {
            FReads.push_back({FPending.size(), FReadTime});
            FPending.insert(FPending.end(), Data, Data + Count);
            // A line that never falls silent (noise, a wrong rate) is shown in
            // pieces rather than held without bound.
            if (FPending.size() > MaxPending)
                Silence();
            return;
        }
        for (std::size_t I = 0; I < Count; ++I)
            AsciiByte(Data[I]);
    }

    // How long the line may stay silent before the pending bytes are a frame
    // (or, in ASCII, a frame cut short); nothing while nothing is pending.
    std::optional<TClock::time_point> Deadline() const {
        if (FOptions.Mode == tmRTU ? FPending.empty() : FAscii.Held() == 0)
            return std::nullopt;
        return FLastByte + FGap;
    }

    // The line has been silent since the last byte: what is pending ends here.
    void Silence() {
        if (FOptions.Mode != tmRTU) {
            // A frame that never ended, or bytes outside any frame.
            if (FAscii.Flush(FPiece))
                ShowAscii(FFirstByte);
            return;
        }
        if (FPending.empty())
            return;
        // By length, frames closer than a silence are told apart as a
        // receiver that ends frames by length tells them, pauses inside the
        // burst included; by silence a burst is one frame, as such a
        // receiver sees it.
        const std::vector<TBytes> Frames = FOptions.FrameEnd == feExpectedLength
                                               ? SplitRtuBurst(FPending, FSilences)
                                               : std::vector<TBytes>{FPending};
        std::size_t Offset = 0;
        auto Read = FReads.begin();
        for (const TBytes& Frame : Frames) {
            // Each frame is stamped by the read that delivered its first byte.
            while (std::next(Read) != FReads.end() && std::next(Read)->Offset <= Offset)
                ++Read;
            const TDecodedLine D = DecodeLine(Frame, tmRTU);
            Show(Frame, D.Good ? "good" : "bad", D, Read->Time);
            Offset += Frame.size();
        }
        FPending.clear();
        FSilences.clear();
        FReads.clear();
    }

private:
    // Cuts ASCII byte by byte, so that each run is stamped by the read that
    // delivered its first byte.
    void AsciiByte(std::uint8_t B) {
        if (FAscii.Held() == 0)
            FFirstByte = FReadTime;
        FAscii.Push(&B, 1);
        bool Shown = false;
        while (FAscii.Next(FPiece)) {
            ShowAscii(FFirstByte);
            Shown = true;
        }
        // A run that starts inside a read (after another ended in it) starts with that read.
        if (Shown && FAscii.Held() > 0)
            FFirstByte = FReadTime;
    }

    void ShowAscii(TWallClock::time_point At) {
        const TBytes& Line = FPiece.Bytes;
        if (FPiece.Kind == TAsciiFrameCutter::akFrame) {
            const TDecodedLine D = DecodeLine(Line, tmASCII);
            Show(Line, D.Good ? "good" : "bad", D, At);
            return;
        }
        Show(Line, FPiece.Kind == TAsciiFrameCutter::akNoise ? "noise" : "incomplete", {}, At);
    }

    void Show(const TBytes& Line, const char* Check, const TDecodedLine& D, TWallClock::time_point At) {
        // Stamps never go back, not even when the wall clock is set back.
        At = std::max(At, FLastStamp);
        FLastStamp = At;
        const bool Good = std::strcmp(Check, "good") == 0;
        TFrameClassifier::TResult R;
        if (Good) {
            R = FClassifier.Classify(D.Frame);
        } else {
            // A damaged frame breaks the request-reply pairing.
            FClassifier.Reset();
            R.Summary = std::string(std::strcmp(Check, "bad") == 0 ? "bad check" : Check) +
                        (Line.size() >= 2 && FOptions.Mode == tmRTU
                             ? " (unit " + std::to_string(Line[0]) + ", " + FunctionName(Line[1]) + "?)"
                             : "");
        }
        if (FOptions.Json) {
            TJsonObject J;
            J.String("time", IsoTimeStamp(At))
                .String("mode", FOptions.Mode == tmRTU ? "rtu" : "ascii")
                .String("bytes", HexText(Line))
                .String("check", Check);
            if (FOptions.Mode == tmASCII)
                J.String("ascii", LineText(Line, tmASCII));
            if (Good && D.Frame.size() >= 2) {
                J.String("role", RoleName(R.Role))
                    .Number("address", D.Frame[0])
                    .Number("function", D.Frame[1]);
            }
            J.String("summary", R.Summary);
            PrintLine(J.Text());
        } else {
            char Column[16];
            std::snprintf(Column, sizeof Column, "%-5s", Check);
            PrintLine(TimeStamp(At) + " " + Column + " " + LineText(Line, FOptions.Mode) + "  " + R.Summary);
        }
    }

    // A read's bytes in FPending from Offset on, and when they were read.
    struct TRead {
        std::size_t Offset;
        TWallClock::time_point Time;
    };

    const TOptions& FOptions;
    std::chrono::milliseconds FGap;
    // The pause that parts two transmissions, as the library's receiver
    // counts it: SilentInterval character times (start bit not counted), at
    // least 1.5, without the floor that FGap keeps.
    std::chrono::microseconds FPause;
    TBytes FPending;
    // RTU: the offsets in FPending that such a pause preceded, and the reads
    // that delivered FPending.
    std::vector<std::size_t> FSilences;
    std::vector<TRead> FReads;
    // ASCII: the runs cut from the line, and when the pending one's first byte was read.
    TAsciiFrameCutter FAscii;
    TAsciiFrameCutter::TPiece FPiece;
    TWallClock::time_point FFirstByte;
    TWallClock::time_point FReadTime;
    TWallClock::time_point FLastStamp;
    TClock::time_point FLastByte;
    TFrameClassifier FClassifier;
};

} // namespace

std::uint32_t DefaultRtuGap(const TOptions& O) {
    return Protocol::RealSilentInterval(tmRTU, O.SilentInterval, LineCharacterBits(O) - 1, O.Baud);
}

int RunMonitorCommand(const TCommandLine& Line) {
    const TOptions& O = Line.Options;
    CheckOptionGroups(Line, ogLine | ogMonitor);
    CheckArgCount(Line, 0, 0);
    if (O.PortFd >= 0)
        throw EUsageError("monitor opens its port itself: use --port");
    // Nothing passes by on a TCP connection but what is sent to this end.
    if (IsTcpPort(PortName(O)))
        throw EOpenError("monitor listens to a serial line; '" + PortName(O) + "' is a TCP port");
    CheckPort(Line);
    auto Listen = [&O] {
        return std::make_unique<TSerialListener>(PortName(O), O.Baud, O.DataBits, O.Parity, O.StopBits);
    };
    std::unique_ptr<TSerialListener> Port;
    // The monitor only listens, but a second program on its port is a mistake
    // all the same: it is locked as the other commands lock theirs.
    LockPort(O);
    try {
        Port = Listen();
    } catch (const std::system_error&) {
        RaiseOpenError(O, EQuorvelError(qmOpenPortFailed).what());
    }
    TMonitor Monitor(O);
    PrintError("monitoring " + LineDescription(O) + " (listening only; frames end after " +
               std::to_string(Monitor.Gap().count()) + " ms of silence); stop with Ctrl-C");
    int Status = esOk;
    while (!StopRequested()) {
        std::uint32_t Wait = 100; // how soon a stop signal is noticed at the latest
        if (const auto Deadline = Monitor.Deadline()) {
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(*Deadline - TClock::now()).count();
            if (Left <= 0) {
                Monitor.Silence();
                continue;
            }
            Wait = static_cast<std::uint32_t>(std::min<long long>(Left, Wait));
        }
        const TListenResult R = Port->Wait(Wait);
        if (R == lrTimeout)
            continue;
        if (R == lrReadable) {
            std::uint8_t Chunk[512];
            const std::int32_t N = Port->Read(Chunk, sizeof Chunk);
            if (N > 0)
                Monitor.Receive(Chunk, static_cast<std::size_t>(N));
            continue;
        }
        // A hang-up (the other end of a pty gone, an adapter unplugged) or a failed wait.
        std::string Reason = Port->LostReason();
        const std::string Lost =
            "port '" + PortName(O) + "' lost: " + (Reason.empty() ? "the wait on it failed" : Reason);
        Monitor.Silence();
        if (!O.Reopen) {
            PrintError(Lost);
            Status = esFailed;
            break;
        }
        PrintError(Lost + "; waiting for it to come back (--reopen)");
        Port.reset();
        while (!StopRequested() && !Port) {
            // Once a second, a stop noticed within a tenth of it.
            for (int Tenth = 0; Tenth < 10 && !StopRequested(); ++Tenth)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (StopRequested())
                break;
            try {
                // The lock of the port that went away is let go; the device that came back is locked.
                LockPort(O);
                Port = Listen();
            } catch (const std::exception&) {
                // Not back yet, or locked by another program meanwhile: tried again.
            }
        }
        if (Port)
            PrintError("port '" + PortName(O) + "' is back");
    }
    Monitor.Silence();
    return Status;
}

} // namespace QuorvelCli
