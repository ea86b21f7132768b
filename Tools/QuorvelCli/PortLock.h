// The tool's lock on a serial port: an exclusive flock() on a descriptor of the
// device, the lock that pyserial's exclusive=True and other cooperating
// programs take, so that two of them never share a line by mistake.
#pragma once

#include "CliArguments.h"

#include <string>

namespace QuorvelCli {

// Holds an exclusive flock() on the device of a port for its lifetime. Taken
// before the library opens the port, so a refused second program never
// touches the first one's line settings. Runs on the main thread.
class TPortLock {
public:
    // Locks the device of Port (a name as typed: "/dev/ttyUSB0", "COM3").
    // Raises EOpenError "port 'Port' is in use by another program (locked)"
    // when another holds the lock. A device that cannot be opened, or is no
    // terminal, is left unlocked: the library's open then tells why it fails.
    explicit TPortLock(const std::string& Port);
    ~TPortLock();
    TPortLock(const TPortLock&) = delete;
    TPortLock& operator=(const TPortLock&) = delete;

    bool Locked() const noexcept { return FFd >= 0; }

private:
    int FFd = -1;
};

// Takes the lock on the port of Options for the rest of the command (an
// earlier lock of the command is let go first, as after a port came back);
// nothing for --port-fd, whose descriptor is the caller's to guard. Raises
// EOpenError as TPortLock does.
void LockPort(const TOptions& Options);

} // namespace QuorvelCli
