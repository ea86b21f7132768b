// Internal to the Quorvel library; not part of its API.
// A serial port: a byte stream with the line's settings and modem lines, so
// that framing and the engine run against a real port (termios) or a fake one.
#pragma once

#include "../ModbusConnection.h"
#include "../SerialPortList.h"
#include "ByteStream.h"
#include "Event.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Quorvel::detail {

// The line state sent to the port, built anew for every update.
struct TLineSettings {
    std::uint32_t BaudRate = 19200; // bits per second, any value above 0
    int DataBits = 8;               // 7 or 8
    TParityScheme Parity = psEven;  // parity checking is on whenever parity is not psNone
    TStopBits StopBits = sb1;
    TFlowControl FlowControl = fcNone; // fcRtsCts: hardware handshake; others: none in the driver
    bool RTSRaised = true;             // the RTS line held raised (false: held low)
    bool DTRRaised = true;             // the DTR line held raised (false: held low)
    bool DriveModemLines = true;       // false: RTS and DTR are left as they are
};

class TSerialDevice : public TByteStream {
public:
    // Steps of opening; each false when the port refuses, errno then telling
    // the system's reason (left alone when the refusal is the device's own).
    virtual bool SetupBuffers(std::int32_t InputSize, std::int32_t OutputSize) = 0;
    virtual bool SetTimeouts() = 0;  // reads return at once with what has arrived
    virtual bool SetEventMask() = 0; // the port can be waited for a received byte
    virtual bool Configure(const TLineSettings& Settings) = 0;

    virtual void SetRTS(bool Raised) = 0;
    virtual void SetDTR(bool Raised) = 0;
    virtual void ClearErrors() = 0;

    // How many received characters the port has lost to overruns (of its
    // receiver or of the driver's buffer) since it was opened, wrapping; 0
    // where the port cannot tell (a pty).
    virtual std::uint32_t OverrunCount() { return 0; }

    TSerialDevice* Serial() noexcept override { return this; }
};

// How the connection obtains its device: by port name (opened exclusively), or
// from a descriptor the application opened itself (hooked; never closed here).
// Returns nullptr when the port cannot be opened, errno telling why.
std::unique_ptr<TSerialDevice> OpenSerialDevice(const std::string& Port);
std::unique_ptr<TSerialDevice> HookSerialDevice(int Fd);
// A device opened read-only (and exclusively) by its path, for listening only.
// Raises std::system_error with the system's reason; ENOTTY when the path is
// no terminal.
std::unique_ptr<TSerialDevice> OpenListeningDevice(const std::string& Path);

// The device path a Port name stands for: "COMn" is /dev/ttyS(n-1), a name
// with a '/' in it is a path used as it is (a relative one from the working
// directory), and any other name means /dev/NAME.
std::string ResolvePortName(const std::string& Port);

// EnumSerialPorts with the root of the system tree given, for tests: the serial
// devices under Root/sys/class/tty that have a device behind them, and their
// stable names under Root/dev/serial/by-id.
std::vector<std::string> ListSerialPorts(const std::string& Root);
// EnumSerialPortInfo with the root of the system tree given, for tests.
std::vector<TSerialPortInfo> ListSerialPortInfo(const std::string& Root);

} // namespace Quorvel::detail
