#include "PortLock.h"

#include "CliConnection.h"

#include <Quorvel.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

namespace QuorvelCli {

TPortLock::TPortLock(const std::string& Port) {
    const std::string Path = Quorvel::SerialPortPath(Port);
    // Non-blocking, so a device that waits for its carrier opens at once.
    int Fd = ::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // A monitor may be allowed to read a port only; flock() needs no more.
    if (Fd < 0 && errno == EACCES)
        Fd = ::open(Path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0)
        return; // the library's open reports the reason in its words
    // A file or /dev/null is no shared line: nothing to guard.
    if (!::isatty(Fd)) {
        (void)::close(Fd); // given up; a failing close changes nothing
        return;
    }
    if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
        const int Error = errno;
        (void)::close(Fd); // given up; a failing close changes nothing
        if (Error == EWOULDBLOCK)
            throw EOpenError("port '" + Port + "' is in use by another program (locked)");
        return; // a file system without flock: the port is used unguarded
    }
    FFd = Fd;
}

TPortLock::~TPortLock() {
    // Closing the descriptor lets the lock go; nothing to do when that fails.
    if (FFd >= 0)
        (void)::close(FFd);
}

void LockPort(const TOptions& Options) {
    static std::unique_ptr<TPortLock> Held;
    if (Options.PortFd >= 0)
        return;
    Held.reset();
    Held = std::make_unique<TPortLock>(PortName(Options));
}

} // namespace QuorvelCli
