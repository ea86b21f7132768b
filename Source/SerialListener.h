// Quorvel: a serial port opened to listen only, for bus monitors.
#pragma once

#include "ModbusConnection.h"
#include "QuorvelExport.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Quorvel {

namespace detail {
class TSerialDevice;
}

// The device path a port name stands for, by the rules of a connection's Port:
// "COMn" is /dev/ttyS(n-1), a name with a '/' in it is a path used as it is
// (a relative one from the working directory), and any other name means
// /dev/NAME.
QUORVEL_API std::string SerialPortPath(const TSerialPort& Port);

// What a wait on a listening port saw.
enum TListenResult { lrReadable, lrTimeout, lrFailed };

// A serial port opened read-only, so that nothing can ever be sent on it: a
// bus monitor listens beside a line without taking part. Opened by the same
// port-name rules and configured by the same device code as a connection's
// port (exclusively; a pseudo-terminal is never asked for parity), with what
// waited in its input dropped. Use it from one thread.
class QUORVEL_API TSerialListener {
public:
    // Raises std::system_error carrying the system's reason; a device that is
    // no terminal (a file, /dev/null) fails with ENOTTY.
    TSerialListener(const TSerialPort& Port, std::uint32_t BaudRate, TDataBits DataBits, TParityScheme Parity,
                    TStopBits StopBits);
    ~TSerialListener();
    TSerialListener(const TSerialListener&) = delete;
    TSerialListener& operator=(const TSerialListener&) = delete;

    // The device path that was opened.
    const std::string& Path() const noexcept { return FPath; }
    // The descriptor, for an application's own poll().
    int Handle() const noexcept;

    // Waits up to TimeoutMs for a byte to read. lrFailed: the port hung up
    // (an adapter unplugged, a pty's other end gone) or the wait failed.
    TListenResult Wait(std::uint32_t TimeoutMs);
    // Reads up to Max bytes of what has arrived, at once; 0 when none.
    std::int32_t Read(std::uint8_t* Dest, std::int32_t Max);
    // Why the port is gone once a wait or read saw it go (hung up, unplugged):
    // the system's words; empty while it works.
    std::string LostReason() const;

private:
    std::string FPath;
    std::unique_ptr<detail::TSerialDevice> FDevice;
};

} // namespace Quorvel
