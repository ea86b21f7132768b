// Serial line I/O of TModbusConnection: opening and configuring the port, the
// real silent interval, and the line primitives the worker thread builds its
// exchanges from.

#include "ModbusConnection.h"

#include "QuorvelErrors.h"
#include "detail/Event.h"
#include "detail/MainThreadQueue.h"
#include "detail/RtuFrameCut.h"
#include "detail/SerialDevice.h"
#include "detail/TransactionThread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace Quorvel {

namespace {

constexpr std::uint32_t MinFrameTime = 500;
// Frames ended by length: the longest pause inside a frame whose known length
// has not been reached yet, when that is longer than the silence.
constexpr std::uint32_t StallAllowance = 100;

using TClock = std::chrono::steady_clock;
constexpr TClock::time_point Never = TClock::time_point::max(); // a deadline that does not apply

constexpr std::uint32_t BaudRateValue[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                           19200, 38400, 56000, 57600, 115200, 128000, 256000};

// errno as an error code; empty for 0 (the step failed without a system call failing).
std::error_code SystemErrorCode(int Error) noexcept {
    return Error != 0 ? std::error_code(Error, std::generic_category()) : std::error_code();
}

void SleepMs(std::uint32_t Ms) {
    if (Ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

} // namespace

void TModbusConnection::OpenPort() {
    // Each step's error names the port (its device path, or the application's
    // descriptor) and the system's reason, from errno right after the step.
    std::string Path;
    std::unique_ptr<detail::TSerialDevice> Device;
    if (FHookExistingPort) {
        const TPortHandle Handle = DoGetHookedPortHandle();
        Path = "descriptor " + std::to_string(Handle);
        errno = 0;
        Device = detail::HookSerialDevice(Handle);
    } else {
        Path = detail::ResolvePortName(FPort);
        errno = 0;
        Device = FDeviceFactory ? FDeviceFactory(FPort) : detail::OpenSerialDevice(FPort);
    }
    auto Check = [&Path](bool Done, TQuorvelMessage Id) {
        if (Done)
            return;
        const std::error_code Code = SystemErrorCode(errno); // before anything else may touch it
        throw EQuorvelOpenError(Id, Path, Code);
    };
    Check(Device != nullptr, qmOpenPortFailed);
    FDevice = std::move(Device);
    try {
        errno = 0;
        Check(FDevice->SetupBuffers(FInputBufferSize, FOutputBufferSize), qmInitIOBuffersFailed);
        errno = 0;
        Check(FDevice->SetTimeouts(), qmInitCommTimeoutsFailed);
        errno = 0;
        Check(FDevice->SetEventMask(), qmInitEventMaskFailed);
        try {
            UpdateDeviceControlBlock();
        } catch (const EQuorvelError& E) {
            if (E.Id() != qmUpdateDeviceControlBlockFailed)
                throw;
            throw EQuorvelOpenError(qmUpdateDeviceControlBlockFailed, Path, E.Code());
        }
        UpdateRealSilentInterval();
        // Whatever arrived before the port was ours is stale. Purged here, before
        // the worker starts, so that nothing that arrives once Open has returned
        // (a client's first request to a new server) is thrown away.
        PurgeLine(true, true);
        // A break signalled after the last close must not end the new thread's first wait.
        FBreakEvent->Reset();
        // The port starts afresh, as a device does at power-up: counters at 0,
        // listening and answering; overruns from before are not this port's.
        ClearDiagnostics(false);
        SetListenOnly(false);
        FDeviceOverruns = FDevice->OverrunCount();
        ++FOpening;
        FThread = std::make_unique<detail::TTransactionThread>(*this);
        detail::ConnectionOpened();
    } catch (...) {
        ClosePort();
        throw;
    }
}

void TModbusConnection::ClosePort() {
    const bool Running = FThread != nullptr;
    // The thread's destructor stops it and waits: a client transaction on the
    // line finishes its attempts first.
    FThread.reset();
    // An owned device closes its descriptor; a hooked one leaves it open.
    FDevice.reset();
    if (Running)
        detail::ConnectionClosed();
}

void TModbusConnection::UpdateDeviceControlBlock() {
    if (!FDevice)
        return;
    detail::TLineSettings S;
    S.BaudRate = FBaudRate == brCustom ? FCustomBaudRate : BaudRateValue[FBaudRate];
    S.DataBits = FDataBits == db7 ? 7 : 8;
    S.Parity = FParity;
    S.StopBits = FStopBits;
    S.FlowControl = FFlowControl;
    // With RTS toggling, RTS is raised only around a write; with RTS/CTS the driver owns it.
    S.RTSRaised = FRTSEnabled && (FFlowControl == fcNone || FFlowControl == fcDtrDsr);
    S.DTRRaised = FDTREnabled && FFlowControl != fcDtrDsr;
    errno = 0;
    if (!FDevice->Configure(S)) {
        const std::error_code Code = SystemErrorCode(errno);
        throw EQuorvelError(qmUpdateDeviceControlBlockFailed, Code);
    }
}

void TModbusConnection::UpdateRealSilentInterval() {
    // Character times to milliseconds; the start bit is not counted.
    const std::uint32_t Bits =
        Protocol::CharacterBits(FDataBits == db7 ? 7 : 8, FParity != psNone, FStopBits == sb1 ? 1 : 2);
    const std::uint32_t Baud = FBaudRate == brCustom ? FCustomBaudRate : BaudRateValue[FBaudRate];
    const std::uint32_t Interval =
        Protocol::RealSilentInterval(FTransmissionMode, FSilentInterval, Bits, Baud);
    // Bytes that keep coming for longer than twice the longest frame takes at
    // this rate, plus a few silent intervals, are no frame (a babbling device,
    // noise at another rate): the receive ends then, so that neither the worker
    // nor a close waits for them for ever.
    const double LongestFrame = 1000.0 * InterimBufferSize() * (Bits + 1) / Baud;
    const double Limit = 2 * LongestFrame + 4.0 * Interval;
    const std::uint32_t FrameTime =
        Limit > 3.6e6 ? 3600000u : std::max(MinFrameTime, static_cast<std::uint32_t>(std::ceil(Limit)));
    // The standard's gap between frames, without the floor that keeps silence
    // detection reliable: bytes are counted then, not timed.
    const double GapUs = std::ceil(1e6 * Bits * FSilentInterval / Baud);
    // On receive, a pause of that gap parts two transmissions; never less than
    // the standard's 1.5 character times, the longest pause inside a frame,
    // so that a gap of 0 still tells a pause from the next byte.
    const double TransmissionGapUs = std::max(GapUs, std::ceil(1.5e6 * Bits / Baud));
    std::unique_lock Lock(FLock);
    FRealSilentInterval = Interval;
    FMaxFrameTime = FrameTime;
    FFrameGapUs = static_cast<std::uint32_t>(std::min(GapUs, 4294967295.0));
    FTransmissionGapUs = static_cast<std::uint32_t>(std::min(TransmissionGapUs, 4294967295.0));
}

void TModbusConnection::PurgeLine(bool Receive, bool Transmit) {
    if (Receive) {
        FReceiveCarry.clear();
        FReceiveSilences.clear();
        FCarryFrame = 0;
    }
    if (Receive || Transmit)
        FDevice->Purge(Receive, Transmit);
}

void TModbusConnection::ResetCommEvents() {
    // Every wait on the port is a poll() made and finished by the worker thread
    // itself, so no wait is ever left pending to cancel here; a wait that must
    // end early is woken through the break event instead.
}

bool TModbusConnection::WriteFrame(const std::uint8_t* Data, std::int32_t Count, std::uint32_t Timeout) {
    if (FTransmissionMode == tmRTU) {
        // With frames ended by length nobody has waited out a silence: the
        // standard's gap after the last frame on the line is kept here.
        std::uint32_t GapUs;
        bool ByLength;
        {
            std::shared_lock Lock(FLock);
            GapUs = FFrameGapUs;
            ByLength = FFrameEnd == feExpectedLength;
        }
        if (ByLength && GapUs > 0) {
            const auto Due = FLastLineActivity + std::chrono::microseconds(GapUs);
            if (const auto Now = TClock::now(); Now < Due)
                std::this_thread::sleep_for(Due - Now);
        }
    }
    DoBeforeFrameSendAsync();
    FDevice->ClearErrors();
    const bool Toggle = FFlowControl == fcRtsToggle;
    if (Toggle)
        FDevice->SetRTS(true);
    const bool Result = FDevice->Write(Data, Count, Timeout);
    // The frame is on its way: the copy of it posted before now reaches the
    // main thread while the line carries it.
    detail::FlushPosted();
    // RS-485 converters switch back to receive when RTS drops: only once every
    // byte has left the port, plus the hold delay.
    FDevice->Drain();
    if (Toggle) {
        SleepMs(RTSHoldDelay());
        FDevice->SetRTS(false);
    }
    FDevice->ClearErrors();
    FLastLineActivity = TClock::now();
    DoAfterFrameSendAsync();
    return Result;
}

std::int32_t TModbusConnection::ReadAvailable(std::uint8_t* Dest, std::int32_t Max) {
    FDevice->ClearErrors();
    const std::int32_t Count = Max > 0 ? FDevice->Read(Dest, Max) : 0;
    FDevice->ClearErrors();
    if (Count > 0)
        FLastLineActivity = TClock::now();
    return Count;
}

bool TModbusConnection::WaitForReceivedChar(std::uint32_t Timeout) {
    ResetCommEvents();
    // A wait without limit ends on the close signal as well, in either mode, so
    // that closing never waits for a byte that may not come.
    detail::TEvent* Break = Timeout == detail::InfiniteTimeout ? FBreakEvent.get() : nullptr;
    const detail::TWaitResult R = FDevice->WaitReadable(Timeout, Break);
    return R == detail::wrReadable;
}

std::int32_t TModbusConnection::ReceiveFrame(std::uint8_t* Dest, std::int32_t Max, std::uint32_t Timeout) {
    return ReceiveFrameFor(Dest, Max, Timeout, true, nullptr, 0);
}

std::int32_t TModbusConnection::ReceiveFrameFor(std::uint8_t* Dest, std::int32_t Max, std::uint32_t Timeout,
                                                bool ByLength, const std::uint8_t* Echo,
                                                std::int32_t EchoSize) {
    std::uint32_t Silence, FrameTime;
    {
        std::shared_lock Lock(FLock);
        Silence = FRealSilentInterval;
        FrameTime = FMaxFrameTime;
        ByLength = ByLength && FFrameEnd == feExpectedLength;
    }
    return FTransmissionMode == tmRTU
               ? ReceiveFrameRTU(Dest, Max, Timeout, Silence, FrameTime, ByLength, Echo, EchoSize)
               : ReceiveFrameASCII(Dest, Max, Timeout, Silence, FrameTime);
}

std::int32_t TModbusConnection::CompleteFrameLength(const std::uint8_t* Dest, std::int32_t N,
                                                    const std::uint8_t* Echo, std::int32_t EchoSize,
                                                    bool& Awaiting, bool& IsEcho) const {
    // The echo of our own query comes first on a two-wire line: as long as the
    // bytes are the query's, the frame is the query's length.
    IsEcho = Echo != nullptr && EchoSize > 0 &&
             std::memcmp(Dest, Echo, static_cast<std::size_t>(std::min(N, EchoSize))) == 0;
    if (IsEcho) {
        Awaiting = N < EchoSize;
        return N >= EchoSize ? EchoSize : 0;
    }
    const Protocol::TPduRole Role = FConnectionMode == cmServer ? Protocol::prRequest : Protocol::prReply;
    const std::int32_t Length = Protocol::FrameLength(tmRTU, Dest, N, Role);
    // More bytes are due: the length is known and not reached, or not yet told.
    Awaiting = Length == Protocol::PduLengthNeedMore || Length > N;
    if (Length > 0 && Length <= N && Protocol::CheckFrame(tmRTU, Dest, Length))
        return Length;
    return 0;
}

std::int32_t TModbusConnection::ReceiveFrameRTU(std::uint8_t* Dest, std::int32_t Max, std::uint32_t Timeout,
                                                std::uint32_t Silence, std::uint32_t FrameTime, bool ByLength,
                                                const std::uint8_t* Echo, std::int32_t EchoSize) {
    // An RTU frame ends when the line stays silent for the real silent
    // interval; by length, also as soon as its bytes make a whole frame, and
    // what follows it is kept for the next receive.
    if (Timeout == 0)
        return 0;
    std::int32_t N = 0;
    // Offsets in Dest before which the line kept the gap between transmissions.
    std::vector<std::int32_t>& Silences = FReceiveSilences;
    if (ByLength && !FReceiveCarry.empty()) {
        // Bytes that came behind the last frame: this frame's start.
        N = std::min<std::int32_t>(static_cast<std::int32_t>(FReceiveCarry.size()), Max);
        std::memcpy(Dest, FReceiveCarry.data(), static_cast<std::size_t>(N));
        FReceiveCarry.erase(FReceiveCarry.begin(), FReceiveCarry.begin() + N);
        std::erase_if(Silences, [N](std::int32_t At) { return At >= N; });
        // A frame the last receive took already, cut off from damage before it.
        if (const std::int32_t Length = std::exchange(FCarryFrame, 0); Length > 0 && Length <= N) {
            KeepCarry(Dest, N, Length);
            return Length;
        }
    } else {
        FReceiveCarry.clear(); // ASCII bytes left from before a change of mode
        Silences.clear();
        FCarryFrame = 0;
        FDevice->ClearErrors();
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
    std::uint32_t GapUs;
    {
        std::shared_lock Lock(FLock);
        GapUs = FTransmissionGapUs;
    }
    const auto ConfirmWait = static_cast<std::uint32_t>(std::max<std::uint32_t>(1, (GapUs + 999) / 1000));
    // Only a frame at the start can be the echo.
    auto Whole = [&](std::int32_t Start, std::int32_t Count, bool& Awaiting, bool& Sure) {
        return CompleteFrameLength(Dest + Start, Count, Start == 0 ? Echo : nullptr, EchoSize, Awaiting,
                                   Sure);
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
    for (;;) {
        const std::uint32_t Wait = Cut.Confirm               ? ConfirmWait
                                   : Cut.Awaiting && N < Max ? std::max(Silence, StallAllowance)
                                                             : Silence;
        if (TClock::now() >= Deadline || !WaitForReceivedChar(Wait))
            break;
        const bool AfterSilence = TClock::now() - FLastLineActivity >= std::chrono::microseconds(GapUs);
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

void TModbusConnection::KeepCarry(const std::uint8_t* Dest, std::int32_t N, std::int32_t Length) {
    // The bytes behind a frame start the next one; the silences among them
    // move with them.
    if (N > Length)
        FReceiveCarry.insert(FReceiveCarry.begin(), Dest + Length, Dest + N);
    std::vector<std::int32_t> Kept;
    for (const std::int32_t At : FReceiveSilences)
        if (At > Length && At < N)
            Kept.push_back(At - Length);
    FReceiveSilences = std::move(Kept);
}

std::int32_t TModbusConnection::ReceiveRestBySilence(std::uint8_t* Dest, std::int32_t N, std::int32_t Max,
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

namespace {

// Receive states of an ASCII frame.
// asAbandoned: CR followed by another byte; the frame so far is returned as it is.
enum TAsciiState { asWaitColon, asInFrame, asCRSeen, asComplete, asAbandoned };

} // namespace

std::int32_t TModbusConnection::ReceiveFrameASCII(std::uint8_t* Dest, std::int32_t Max, std::uint32_t Timeout,
                                                  std::uint32_t Silence, std::uint32_t FrameTime) {
    // An ASCII frame runs from ':' to CR LF. Bytes before the first ':' are
    // skipped; every ':' restarts the frame; inside it each gap may last at most
    // the silent interval. A frame cut short is returned as it is and fails
    // decoding. A frame lasts at most FrameTime from its first ':'; bytes that
    // never bring one end a limited wait FrameTime after its timeout.
    if (Timeout == 0)
        return 0;
    FReceiveSilences.clear(); // left from RTU before a change of mode
    FCarryFrame = 0;
    FDevice->ClearErrors();
    TAsciiState State = asWaitColon;
    std::int32_t N = 0;
    const auto WaitDeadline =
        Timeout == detail::InfiniteTimeout
            ? Never
            : TClock::now() + std::chrono::milliseconds(std::uint64_t{Timeout} + FrameTime);
    auto FrameDeadline = Never;
    auto InTime = [](TClock::time_point Deadline) { return Deadline == Never || TClock::now() < Deadline; };

    // Bytes carried over from the last receive come first, then the port's.
    auto Pending = [&](std::uint32_t Wait) { return !FReceiveCarry.empty() || WaitForReceivedChar(Wait); };
    // Reads at Dest + N and walks what came; false when the read brought nothing.
    // Whatever follows the LF (a reply right behind its echo) is kept for the
    // next receive.
    auto ScanChunk = [&]() -> bool {
        std::uint8_t* Chunk = Dest + N;
        std::int32_t Got;
        if (!FReceiveCarry.empty()) {
            Got = std::min<std::int32_t>(static_cast<std::int32_t>(FReceiveCarry.size()), Max - N);
            std::memcpy(Chunk, FReceiveCarry.data(), static_cast<std::size_t>(Got));
            FReceiveCarry.erase(FReceiveCarry.begin(), FReceiveCarry.begin() + Got);
        } else {
            Got = ReadAvailable(Chunk, Max - N);
        }
        if (Got <= 0)
            return false;
        std::int32_t FrameStart = -1;
        std::int32_t K = 0;
        std::int32_t I = 0;
        for (; I < Got && State != asComplete && State != asAbandoned; ++I) {
            const std::uint8_t Ch = Chunk[I];
            if (Ch == ':') {
                State = asInFrame;
                FrameStart = I;
                K = 1;
                if (FrameDeadline == Never) // a later ':' restarts the frame, not its time
                    FrameDeadline = TClock::now() + std::chrono::milliseconds(FrameTime);
            } else if (State == asInFrame) {
                ++K;
                if (Ch == '\r')
                    State = asCRSeen;
            } else if (State == asCRSeen) {
                if (Ch == '\n') {
                    ++K;
                    State = asComplete;
                } else {
                    State = asAbandoned; // that byte is dropped, what follows it kept
                }
            }
        }
        if (I < Got)
            FReceiveCarry.insert(FReceiveCarry.begin(), Chunk + I, Chunk + Got);
        if (FrameStart >= 0) {
            std::memmove(Dest, Chunk + FrameStart, static_cast<std::size_t>(K));
            N = K;
        } else {
            N += K;
        }
        return true;
    };

    while (State == asWaitColon && InTime(WaitDeadline) && Pending(Timeout)) {
        if (!ScanChunk())
            break;
    }
    while ((State == asInFrame || State == asCRSeen) && InTime(FrameDeadline) && Pending(Silence)) {
        if (!ScanChunk())
            break;
    }
    return N;
}

} // namespace Quorvel
