// The tool's side of a connection: options applied to TModbusConnection, an
// open that explains its failure, the main-thread pump, and stop signals.
#pragma once

#include "CliArguments.h"

#include <Quorvel.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace QuorvelCli {

// A port that cannot be opened or configured: exit status 2, with the message.
class EOpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The port to use: --port, else $QUORVEL_PORT. Raises EUsageError when neither
// (nor --port-fd) is given.
std::string PortName(const TOptions& Options);

// The transmission mode of the command: --mode (--rtu, --ascii, --tcp) as
// given, else Modbus TCP on a tcp:// port and RTU on a serial one.
Quorvel::TTransmissionMode LineMode(const TOptions& Options);

// Checks the port of Line before anything is opened, for the commands that
// take one: a tcp:// name that cannot be right (what is wrong with it), and
// --mode tcp on a serial port, raise EOpenError (one line, status 2). On a
// tcp:// port each serial-line option given is noted once on stderr as
// meaning nothing there. Raises EUsageError when no port is given.
void CheckPort(const TCommandLine& Line);

// Applies the line and connection options to Connection, in Mode. Raises
// EUsageError for a value the library refuses.
void ConfigureConnection(Quorvel::TModbusConnection& Connection, const TOptions& Options,
                         Quorvel::TConnectionMode Mode);
// Opens Connection; raises EOpenError saying which port failed and why.
void OpenConnection(Quorvel::TModbusConnection& Connection, const TOptions& Options);
// Raises EOpenError for the port of Options, which the library refused with
// LibraryText: the port, and the system's reason where it tells one.
[[noreturn]] void RaiseOpenError(const TOptions& Options, const std::string& LibraryText);
// Watches an open connection for its port going away (the library closes the
// connection then). Lost() tells; Recover() ends the command with status 1
// and "port 'NAME' lost: REASON", or with --reopen says so once, reopens the
// port every second until it is back (or a stop is asked: false) and says it
// is back.
class TPortWatch {
public:
    TPortWatch(Quorvel::TModbusConnection& Connection, const TOptions& Options);
    bool Lost() const noexcept { return FLost; }
    bool Recover();

private:
    Quorvel::TModbusConnection& FConnection;
    const TOptions& FOptions;
    bool FLost = false;
    std::string FReason;
};

// "/dev/pts/3, RTU, 19200 baud, 8E1"; "tcp://127.0.0.1:1502, Modbus TCP" (or
// ", RTU over TCP").
std::string LineDescription(const TOptions& Options);

// SIGINT and SIGTERM ask the running command to stop; SIGPIPE is ignored, so a
// closed output shows as a write error (which PrintLine turns into a quiet end).
void InstallStopSignals();
bool StopRequested() noexcept;
// The signal that asked to stop, 0 when none.
int StopSignal() noexcept;

using TClock = std::chrono::steady_clock;
// Pumps the library's main-thread queue until Done() is true, a stop is
// requested, or Deadline passes. True when Done() became true.
bool PumpUntil(const std::function<bool()>& Done, std::optional<TClock::time_point> Deadline = std::nullopt);

// A wall-clock time (now when not given) as "HH:MM:SS.mmm" in local time.
std::string TimeStamp(std::chrono::system_clock::time_point At = std::chrono::system_clock::now());
// The same as ISO 8601 in UTC with milliseconds, for JSON.
std::string IsoTimeStamp(std::chrono::system_clock::time_point At = std::chrono::system_clock::now());

// The reader of stdout is gone ("quorvel ... | head -1"): it has what it
// wanted, so the tool ends quietly with status 0, as a shell tool does.
class EOutputClosed : public std::runtime_error {
public:
    EOutputClosed() : std::runtime_error("the output was closed") {}
};

// Writes Line and a newline to stdout and flushes it. Raises EOutputClosed
// when the reader is gone, std::runtime_error for another write failure.
void PrintLine(const std::string& Line);
// Writes "quorvel: Message" to stderr.
void PrintError(const std::string& Message);

} // namespace QuorvelCli
