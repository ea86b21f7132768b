// The line of TModbusConnection: opening and configuring the port (a serial
// port or a TCP port), the real silent interval, and the line operations the
// worker thread builds its exchanges from.

#include "ModbusConnection.h"

#include "QuorvelErrors.h"
#include "detail/Event.h"
#include "detail/Line.h"
#include "detail/MainThreadQueue.h"
#include "detail/SerialDevice.h"
#include "detail/TcpSocket.h"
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

constexpr std::uint32_t BaudRateValue[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                           19200, 38400, 56000, 57600, 115200, 128000, 256000};

// errno as an error code; empty for 0 (the step failed without a system call failing).
std::error_code SystemErrorCode(int Error) noexcept {
    return Error != 0 ? std::error_code(Error, std::generic_category()) : std::error_code();
}

} // namespace

void TModbusConnection::OpenPort() {
    if (!FHookExistingPort && IsTcpPort(FPort)) {
        OpenTcpPort();
        return;
    }
    // Modbus TCP has no frame of its own on a serial line.
    if (FTransmissionMode == tmTCP)
        throw EQuorvelOpenError(qmModeNeedsTcpPort, detail::ResolvePortName(FPort), {});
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
    detail::TSerialDevice& Serial = *Device;
    FLine = std::make_unique<detail::TLine>(std::move(Device), *FBreakEvent, [this] { return LineTiming(); });
    try {
        errno = 0;
        Check(Serial.SetupBuffers(FInputBufferSize, FOutputBufferSize), qmInitIOBuffersFailed);
        errno = 0;
        Check(Serial.SetTimeouts(), qmInitCommTimeoutsFailed);
        errno = 0;
        Check(Serial.SetEventMask(), qmInitEventMaskFailed);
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
        FDeviceOverruns = Serial.OverrunCount();
        ++FOpening;
        FThread = std::make_unique<detail::TTransactionThread>(*this);
        detail::ConnectionOpened();
    } catch (...) {
        ClosePort();
        throw;
    }
}

void TModbusConnection::OpenTcpPort() {
    detail::TTcpAddress Address;
    std::string Problem; // the tool and the demo check names before and say what is wrong
    if (!detail::ParseTcpPortName(FPort, Address, Problem))
        throw EQuorvelOpenError(qmOpenPortFailed, FPort, std::make_error_code(std::errc::invalid_argument));
    std::error_code Code;
    try {
        if (FConnectionMode == cmServer) {
            FListener = detail::TTcpListener::Listen(Address, Code);
            if (!FListener)
                throw EQuorvelOpenError(qmOpenPortFailed, FPort, Code);
        } else {
            auto Stream = detail::ConnectTcp(Address, FConnectTimeout, Code);
            if (!Stream)
                throw EQuorvelOpenError(qmOpenPortFailed, FPort, Code);
            FLine = std::make_unique<detail::TLine>(std::move(Stream), *FBreakEvent,
                                                    [this] { return LineTiming(); });
        }
        UpdateRealSilentInterval();
        FBreakEvent->Reset();
        ClearDiagnostics(false);
        SetListenOnly(false);
        FDeviceOverruns = 0;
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
    FLine.reset();
    FListener.reset();
    if (Running)
        detail::ConnectionClosed();
}

void TModbusConnection::UpdateDeviceControlBlock() {
    detail::TSerialDevice* Serial = FLine ? FLine->Serial() : nullptr;
    if (!Serial)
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
    if (!Serial->Configure(S)) {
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

detail::TLineTiming TModbusConnection::LineTiming() const {
    detail::TLineTiming T;
    T.Mode = FTransmissionMode;
    T.Role = FConnectionMode;
    T.RtsToggle = FFlowControl == fcRtsToggle;
    std::shared_lock Lock(FLock);
    T.ByLength = FFrameEnd == feExpectedLength;
    T.Silence = FRealSilentInterval;
    T.FrameTime = FMaxFrameTime;
    T.FrameGapUs = FFrameGapUs;
    T.TransmissionGapUs = FTransmissionGapUs;
    T.RtsHoldDelay = FRTSHoldDelay;
    return T;
}

void TModbusConnection::PurgeLine(bool Receive, bool Transmit) {
    FLine->Purge(Receive, Transmit);
}

bool TModbusConnection::WriteFrame(const std::uint8_t* Data, std::int32_t Count, std::uint32_t Timeout) {
    FLine->WaitSendGap();
    DoBeforeFrameSendAsync();
    const bool Result = FLine->Send(Data, Count, Timeout);
    DoAfterFrameSendAsync();
    return Result;
}

std::int32_t TModbusConnection::ReceiveFrame(std::uint8_t* Dest, std::int32_t Max, std::uint32_t Timeout) {
    return ReceiveFrameFor(Dest, Max, Timeout, true, nullptr, 0);
}

std::int32_t TModbusConnection::ReceiveFrameFor(std::uint8_t* Dest, std::int32_t Max, std::uint32_t Timeout,
                                                bool ByLength, const std::uint8_t* Echo,
                                                std::int32_t EchoSize) {
    return FLine->Receive(Dest, Max, Timeout, ByLength, Echo, EchoSize);
}

} // namespace Quorvel
