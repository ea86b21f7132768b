#include "CliConnection.h"

#include "PortLock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace QuorvelCli {

using namespace Quorvel;

namespace {

constexpr std::uint32_t StandardRates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                           19200, 38400, 56000, 57600, 115200, 128000, 256000};

std::atomic<int> StopSignalSeen{0};

void OnStopSignal(int Signal) {
    StopSignalSeen.store(Signal);
}

// Why the device at Path cannot be opened, as the system says it: the open's
// error, or "not a serial port" for a file or device that opens but has no
// terminal settings (/dev/null, a regular file). Empty when it opens as a
// terminal (the library refused it for another reason). A listening open is
// the probe: it sends nothing and is closed at once.
struct TOpenFailure {
    std::string What;   // "not a serial port"; empty: the library's text says it
    std::string Reason; // the system's words
    int Error = 0;      // the system's error number
};
TOpenFailure OpenFailure(const std::string& Port, const TOptions& O) {
    try {
        TSerialListener Probe(Port, O.Baud, O.DataBits, O.Parity, O.StopBits);
        return {};
    } catch (const std::system_error& E) {
        const bool NoTerminal = E.code() == std::errc::inappropriate_io_control_operation;
        return {NoTerminal ? "not a serial port" : "", std::strerror(E.code().value()), E.code().value()};
    }
}

// The next step after a failed open, as "; ..." to follow the reason: where
// to find the ports, or how to get the right to use one (the group that owns
// the device, dialout on Debian and Ubuntu).
std::string NextStep(const std::string& Path, int Error) {
    if (Error == ENOENT || Error == ENXIO || Error == ENODEV)
        return "; see 'quorvel ports' for the serial ports this machine has";
    if (Error != EACCES && Error != EPERM)
        return {};
    std::string Group = "dialout";
    struct stat Status {};
    if (::stat(Path.c_str(), &Status) == 0) {
        const group* Owner = ::getgrgid(Status.st_gid);
        if (Owner != nullptr && Status.st_gid != 0)
            Group = Owner->gr_name;
    }
    return "; add yourself to the '" + Group + "' group: sudo usermod -aG " + Group +
           " $USER, then log in again";
}

// The options that set up a serial line; a TCP port has no such settings.
constexpr const char* SerialOnlyOptions[] = {
    "baud",   "parity",          "data-bits", "stop-bits", "flow",         "rts-hold",     "no-rts",
    "no-dtr", "silent-interval", "frame-end", "echo",      "input-buffer", "output-buffer"};
// And the options for TCP ports alone.
constexpr const char* TcpOnlyOptions[] = {"connect-timeout", "max-clients", "idle-timeout"};

// Why connecting to or listening on a TCP port failed, as the library's open
// error carries it, with the next step where one is likely: "cannot connect
// (Connection refused); is a server listening there?".
std::string TcpOpenFailure(const std::error_code& Code, bool Server) {
    if (Code == std::errc::invalid_argument)
        return "bad TCP port name";
    // The name lookup has an error category of its own (getaddrinfo's codes).
    if (Code.category() != std::generic_category() && Code.category() != std::system_category())
        return "cannot look the host up (" + Code.message() + "); is the host name right?";
    const std::string Step = std::string(Server ? "cannot listen there" : "cannot connect") + " (" +
                             (Code ? Code.message() : std::string("no reason given")) + ")";
    switch (Code.value()) {
    case ECONNREFUSED:
        return Step + "; is a server listening there?";
    case ETIMEDOUT:
        return Step + "; is the host up and the address right? (--connect-timeout sets the wait)";
    case EHOSTUNREACH:
    case ENETUNREACH:
        return Step + "; is the host on a network this machine reaches?";
    case EADDRINUSE:
        return Step + "; another program listens at that port";
    case EADDRNOTAVAIL:
        return Step + "; the address is none of this machine's (tcp://0.0.0.0:PORT listens on all)";
    case EACCES:
    case EPERM:
        return Step + (Server ? "; ports below 1024 need root's rights: choose one from 1024 up" : "");
    default:
        return Step;
    }
}

template <typename F>
void Apply(const char* What, F&& Set) {
    try {
        Set();
    } catch (const EQuorvelError& E) {
        throw EUsageError(std::string("bad ") + What + ": " + E.what());
    }
}

} // namespace

std::string PortName(const TOptions& Options) {
    if (!Options.Port.empty())
        return Options.Port;
    if (Options.PortFd >= 0)
        return "descriptor " + std::to_string(Options.PortFd);
    const char* Env = std::getenv("QUORVEL_PORT");
    if (Env != nullptr && *Env != '\0')
        return Env;
    throw EUsageError("no port given: use --port NAME (or set QUORVEL_PORT)");
}

TTransmissionMode LineMode(const TOptions& O) {
    if (O.ModeGiven)
        return O.Mode;
    return O.PortFd < 0 && IsTcpPort(PortName(O)) ? tmTCP : tmRTU;
}

void CheckPort(const TCommandLine& Line) {
    const TOptions& O = Line.Options;
    const std::string Name = PortName(O);
    const bool Tcp = O.PortFd < 0 && IsTcpPort(Name);
    if (!Tcp && O.ModeGiven && O.Mode == tmTCP)
        throw EOpenError("--mode tcp needs a tcp://HOST:PORT port; '" + Name +
                         "' is a serial port (use --mode rtu or ascii there)");
    std::string Problem;
    if (Tcp && !CheckTcpPort(Name, Problem))
        throw EOpenError(Problem);
    const auto Within = [](const auto& List, const std::string& Name) {
        return std::find(std::begin(List), std::end(List), Name) != std::end(List);
    };
    std::vector<std::string> Noted;
    for (const std::string& Seen : Line.Seen) {
        if (!(Tcp ? Within(SerialOnlyOptions, Seen) : Within(TcpOnlyOptions, Seen)) || Within(Noted, Seen))
            continue;
        Noted.push_back(Seen);
        PrintError("note: --" + Seen + " means nothing on a " + (Tcp ? "TCP" : "serial") + " port; ignored");
    }
}

void ConfigureConnection(TModbusConnection& C, const TOptions& O, TConnectionMode Mode) {
    C.SetConnectionMode(Mode);
    if (O.PortFd >= 0) {
        C.SetHookExistingPort(true);
        const int Fd = O.PortFd;
        C.OnGetHookedPortHandle = [Fd](TComponent*, TPortHandle& Handle) { Handle = Fd; };
    } else {
        C.SetPort(PortName(O));
    }
    const auto Rate = std::find(std::begin(StandardRates), std::end(StandardRates), O.Baud);
    if (Rate != std::end(StandardRates))
        C.SetBaudRate(static_cast<TBaudRate>(Rate - std::begin(StandardRates)));
    else
        Apply("baud rate", [&] { C.SetCustomBaudRate(O.Baud); });
    C.SetDataBits(O.DataBits);
    C.SetParity(O.Parity);
    C.SetStopBits(O.StopBits);
    C.SetTransmissionMode(LineMode(O));
    C.SetFrameEnd(O.FrameEnd);
    Apply("silent interval", [&] { C.SetSilentInterval(O.SilentInterval); });
    C.SetReceiveTimeout(O.Timeout);
    C.SetSendTimeout(O.SendTimeout);
    Apply("attempts", [&] { C.SetMaxRetries(O.Attempts); });
    C.SetRefetchDelay(O.RefetchDelay);
    C.SetTurnaroundDelay(O.TurnaroundDelay);
    C.SetEchoQueryBeforeReply(O.Echo);
    C.SetFlowControl(O.Flow);
    C.SetRTSHoldDelay(O.RtsHold);
    C.SetRTSEnabled(O.Rts);
    C.SetDTREnabled(O.Dtr);
    C.SetInputBufferSize(O.InputBuffer);
    C.SetOutputBufferSize(O.OutputBuffer);
    C.SetThreadPriority(O.Priority);
    // TCP ports: the library's defaults unless an option says otherwise.
    if (O.ConnectTimeout != 0)
        Apply("connect timeout", [&] { C.SetConnectTimeout(O.ConnectTimeout); });
    if (O.InFlight > 1)
        Apply("requests in flight", [&] { C.SetMaxRequestsInFlight(O.InFlight); });
    if (O.MaxClients != 0)
        Apply("client limit", [&] { C.SetMaxClients(O.MaxClients); });
    C.SetClientIdleTimeout(O.IdleTimeout);
}

void RaiseOpenError(const TOptions& O, const std::string& LibraryText) {
    const std::string Port = "cannot open port '" + PortName(O) + "': ";
    // A descriptor has no path, a TCP port no device to look at.
    if (O.PortFd >= 0 || IsTcpPort(PortName(O)))
        throw EOpenError(Port + LibraryText);
    const std::string Path = SerialPortPath(PortName(O));
    const TOpenFailure Failure = OpenFailure(PortName(O), O);
    if (Failure.Reason.empty())
        throw EOpenError(Port + LibraryText);
    // What the library says about a path that is no terminal ("Failed to
    // initialize communication timeouts") would mislead: it is not a serial port.
    throw EOpenError(Port + (Failure.What.empty() ? LibraryText : Failure.What) + " (" + Path + ": " +
                     Failure.Reason + ")" + NextStep(Path, Failure.Error));
}

void OpenConnection(TModbusConnection& C, const TOptions& O) {
    const bool Tcp = O.PortFd < 0 && IsTcpPort(PortName(O));
    // Before the library opens the port: a refused second program leaves the
    // first one's line settings alone. A TCP port has no device to lock.
    if (!Tcp)
        LockPort(O);
    try {
        C.Open();
    } catch (const EQuorvelOpenError& E) {
        if (Tcp)
            throw EOpenError("cannot open port '" + PortName(O) +
                             "': " + TcpOpenFailure(E.Code(), C.ConnectionMode() == cmServer));
        // The tool names the port and the reason itself, with the next step:
        // the library's message without its own "(path: reason)".
        RaiseOpenError(O, QuorvelMessageText(E.Id()));
    } catch (const std::exception& E) {
        RaiseOpenError(O, E.what());
    }
}

TPortWatch::TPortWatch(TModbusConnection& Connection, const TOptions& Options)
    : FConnection(Connection), FOptions(Options) {
    Connection.OnPortLost = [this](TComponent*, const std::string&, const std::string& Reason) {
        FLost = true;
        FReason = Reason;
    };
}

bool TPortWatch::Recover() {
    const std::string Lost = "port '" + PortName(FOptions) + "' lost: " + FReason;
    // An inherited descriptor cannot come back: there is no name to open again.
    if (!FOptions.Reopen || FOptions.PortFd >= 0)
        throw std::runtime_error(Lost);
    PrintError(Lost + "; waiting for it to come back (--reopen)");
    // The connection closed itself; the port is tried once a second, asleep
    // in between.
    while (!StopRequested()) {
        PumpUntil([] { return false; }, TClock::now() + std::chrono::seconds(1));
        if (StopRequested())
            break;
        try {
            // The device that came back is a new one: lock it again first (a
            // program that took it meanwhile keeps it, and the wait goes on).
            if (!IsTcpPort(PortName(FOptions)))
                LockPort(FOptions);
            FConnection.Open();
        } catch (const std::exception&) {
            continue;
        }
        FLost = false;
        PrintError("port '" + PortName(FOptions) + "' is back");
        return true;
    }
    return false;
}

std::string LineDescription(const TOptions& O) {
    std::string Text = PortName(O);
    if (O.PortFd < 0 && IsTcpPort(Text)) {
        const TTransmissionMode Mode = LineMode(O);
        return Text + (Mode == tmTCP   ? ", Modbus TCP"
                       : Mode == tmRTU ? ", RTU over TCP"
                                       : ", ASCII over TCP");
    }
    Text += O.Mode == tmRTU ? ", RTU, " : ", ASCII, ";
    Text += std::to_string(O.Baud) + " baud, ";
    Text += O.DataBits == db7 ? "7" : "8";
    Text += O.Parity == psNone ? "N" : O.Parity == psOdd ? "O" : "E";
    Text += O.StopBits == sb1 ? "1" : "2";
    return Text;
}

void InstallStopSignals() {
    struct sigaction Action {};
    Action.sa_handler = OnStopSignal;
    sigemptyset(&Action.sa_mask);
    // No SA_RESTART: a wait in progress ends with EINTR and the loop looks at the flag.
    Action.sa_flags = 0;
    // sigaction fails only for an invalid signal number; these are valid.
    (void)sigaction(SIGINT, &Action, nullptr);
    (void)sigaction(SIGTERM, &Action, nullptr);
    (void)std::signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() noexcept {
    return StopSignalSeen.load() != 0;
}

int StopSignal() noexcept {
    return StopSignalSeen.load();
}

bool PumpUntil(const std::function<bool()>& Done, std::optional<TClock::time_point> Deadline) {
    for (;;) {
        Quorvel::ProcessMessages();
        if (Done())
            return true;
        if (StopRequested())
            return false;
        std::uint32_t Wait = 100; // how soon a stop signal is noticed at the latest
        if (Deadline) {
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(*Deadline - TClock::now()).count();
            if (Left <= 0)
                return false;
            Wait = static_cast<std::uint32_t>(std::min<long long>(Left, Wait));
        }
        Quorvel::WaitForMessages(Wait);
    }
}

namespace {

std::string FormatTime(std::chrono::system_clock::time_point At, const char* Format, bool Utc) {
    const auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(At.time_since_epoch()).count();
    const time_t Seconds = static_cast<time_t>(Ms / 1000);
    tm Parts{};
    if (Utc)
        gmtime_r(&Seconds, &Parts);
    else
        localtime_r(&Seconds, &Parts);
    char Text[64];
    const std::size_t N = std::strftime(Text, sizeof Text, Format, &Parts);
    char Millis[8];
    std::snprintf(Millis, sizeof Millis, ".%03d", static_cast<int>(Ms % 1000));
    return std::string(Text, N) + Millis;
}

} // namespace

std::string TimeStamp(std::chrono::system_clock::time_point At) {
    return FormatTime(At, "%H:%M:%S", false);
}

std::string IsoTimeStamp(std::chrono::system_clock::time_point At) {
    return FormatTime(At, "%Y-%m-%dT%H:%M:%S", true) + "Z";
}

void PrintLine(const std::string& Line) {
    if (std::fputs(Line.c_str(), stdout) < 0 || std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) {
        if (errno == EPIPE)
            throw EOutputClosed();
        throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
    }
}

void PrintError(const std::string& Message) {
    std::fprintf(stderr, "quorvel: %s\n", Message.c_str());
}

} // namespace QuorvelCli
