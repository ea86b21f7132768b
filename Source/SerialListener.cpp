// A listen-only serial port on the connection's device code.

#include "SerialListener.h"

#include "detail/SerialDevice.h"

#include <cerrno>
#include <system_error>

namespace Quorvel {

// Uses the same name resolution as a connection's port, so a listener and a connection given the
// same name open the same device.
std::string SerialPortPath(const TSerialPort& Port) {
    return detail::ResolvePortName(Port);
}

TSerialListener::TSerialListener(const TSerialPort& Port, std::uint32_t BaudRate, TDataBits DataBits,
                                 TParityScheme Parity, TStopBits StopBits)
    : FPath(SerialPortPath(Port)) {
    // An empty path is rejected with ENOENT before any open is attempted.
    if (FPath.empty())
        throw std::system_error(ENOENT, std::generic_category(), "no port given");
    FDevice = detail::OpenListeningDevice(FPath);
    detail::TLineSettings S;
    S.BaudRate = BaudRate;
    // Any setting other than db7 is treated as eight data bits.
    S.DataBits = DataBits == db7 ? 7 : 8;
    S.Parity = Parity;
    S.StopBits = StopBits;
    S.DriveModemLines = false; // a listener drives nothing
    // When Configure fails without setting errno, EINVAL is reported instead, so the error never
    // carries code 0; the path becomes the error's message.
    if (!FDevice->Configure(S))
        throw std::system_error(errno != 0 ? errno : EINVAL, std::generic_category(), FPath);
    // Bytes that waited before the listener started belong to no frame it saw begin.
    FDevice->Purge(true, false);
}

TSerialListener::~TSerialListener() = default;

int TSerialListener::Handle() const noexcept {
    return FDevice->Handle();
}

TListenResult TSerialListener::Wait(std::uint32_t TimeoutMs) {
    // Every result other than readable or timeout, such as a hang-up or a failed wait, maps to
    // lrFailed.
    switch (FDevice->WaitReadable(TimeoutMs, nullptr)) {
    case detail::wrReadable:
        return lrReadable;
    case detail::wrTimeout:
        return lrTimeout;
    default:
        return lrFailed;
    }
}

std::int32_t TSerialListener::Read(std::uint8_t* Dest, std::int32_t Max) {
    return FDevice->Read(Dest, Max);
}

std::string TSerialListener::LostReason() const {
    return FDevice->LostReason();
}

} // namespace Quorvel
