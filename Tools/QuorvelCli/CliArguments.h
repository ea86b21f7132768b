// The tool's command line: the options every command shares, their parsing and
// the checks that say which command takes which option.
#pragma once

#include "ValueFormat.h"

#include <Quorvel.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace QuorvelCli {

// A mistake on the command line: reported with its message and exit status 2.
class EUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Exit statuses of the tool.
enum TExitStatus { esOk = 0, esFailed = 1, esUsage = 2 };

// Groups of options; each command accepts some of them.
enum TOptionGroup : unsigned {
    ogLine = 1u << 0,       // port and character format, RTU/ASCII/TCP, silent interval
    ogConnection = 1u << 1, // timeouts, attempts, delays, echo, flow control, modem lines
    ogClient = 1u << 2,     // server address, polling, formats, frames, JSON
    ogCustom = 1u << 3,     // --promiscuous
    ogServe = 1u << 4,      // --items, --sample, --address
    ogMonitor = 1u << 5,    // --gap, --json
    ogPair = 1u << 6,       // --links, --tap
    ogHelp = 1u << 7,       // --man, --output
    ogItems = 1u << 8,      // --min, --max, --read-only
};

struct TOptions {
    // Line.
    std::string Port;
    int PortFd = -1; // an inherited descriptor used instead of opening Port
    std::uint32_t Baud = 19200;
    Quorvel::TDataBits DataBits = Quorvel::db8;
    Quorvel::TParityScheme Parity = Quorvel::psEven;
    Quorvel::TStopBits StopBits = Quorvel::sb1;
    Quorvel::TTransmissionMode Mode = Quorvel::tmRTU;
    // --mode (or --rtu, --ascii, --tcp) was given; else a tcp:// port speaks
    // Modbus TCP (see LineMode).
    bool ModeGiven = false;
    std::uint32_t SilentInterval = 4;
    // RTU frames end at their expected length where the function code tells it
    // (the tool's default), or only by silence (the library's).
    Quorvel::TFrameEnd FrameEnd = Quorvel::feExpectedLength;
    // A port that goes away is waited for (and reopened) instead of ending the command.
    bool Reopen = false;
    // Connection.
    std::uint32_t Timeout = 1000;
    std::uint32_t SendTimeout = 1000;
    std::uint32_t Attempts = 1;
    std::uint32_t RefetchDelay = 0;
    std::uint32_t TurnaroundDelay = 100;
    bool Echo = false;
    Quorvel::TFlowControl Flow = Quorvel::fcNone;
    std::uint32_t RtsHold = 0;
    bool Rts = true;
    bool Dtr = true;
    std::int32_t InputBuffer = 1024;
    std::int32_t OutputBuffer = 1024;
    Quorvel::TThreadPriority Priority = Quorvel::tpNormal;
    // Client (and serve's --address).
    std::uint8_t Address = 1;
    bool AddressGiven = false;
    bool Broadcast = false;
    std::uint32_t Count = 1; // 0: until interrupted
    std::uint32_t Interval = 1000;
    std::int32_t MaxTimeouts = -1;
    TValueFormat Format = vfUnsigned;
    TWordOrder Order = woHighFirst;
    bool Frames = false;
    bool Json = false; // also serve's: one object per request
    bool Csv = false;  // polls as CSV: a header, then a line per poll
    bool Promiscuous = false;
    // TCP ports, client: the wait for the connection (0: the library's
    // default) and the requests on the way at once with Modbus TCP.
    std::uint32_t ConnectTimeout = 0;
    std::uint32_t InFlight = 1;
    // Serve.
    std::string ItemsFile;
    bool Sample = false;
    bool Quiet = false; // serve: no line per request
    // Serve on a TCP port: clients served at once (0: the library's default),
    // and the ms after which a silent client is dropped (0: never).
    std::uint32_t MaxClients = 0;
    std::uint32_t IdleTimeout = 0;
    // Monitor: the silence in ms that ends a frame (0: the default rule).
    std::uint32_t Gap = 0;
    // Pair.
    std::string LinksDir;
    bool Tap = false;
    // Items.
    std::uint16_t MinValue = 0;
    std::uint16_t MaxValue = 0xFFFF;
    bool ReadOnly = false;
    bool Force = false; // items sample: overwrite an existing file
    // Help.
    bool Help = false;
    bool Version = false;
    bool Man = false;
    std::string Output;
};

struct TCommandLine {
    std::string Command;           // empty when none was given
    std::vector<std::string> Args; // the command's positional arguments
    TOptions Options;
    std::vector<std::string> Seen; // the long names of the options given, in order
};

// Parses argv with CLI11: options (long "--name value" or "--name=value", a
// few short ones) may stand anywhere, a word like "-3" is a value, "--" ends
// the options; the first other word is the command. Raises EUsageError.
TCommandLine ParseCommandLine(int Argc, const char* const* Argv);

// Every option the parser knows: its long name and the groups it belongs to.
struct TOptionName {
    std::string Long;
    unsigned Groups;
};
std::vector<TOptionName> OptionNames();

// Raises EUsageError when an option outside Groups was given.
void CheckOptionGroups(const TCommandLine& Line, unsigned Groups);

// Raises EUsageError unless the command got between Min and Max arguments
// (Max < 0: no upper limit). Too few are named by the command's usage line
// ("'read-coils': missing START").
void CheckArgCount(const TCommandLine& Line, int Min, int Max);

// " (did you mean 'NAME'?)" for the one of Names closest to Typed (by edit
// distance, case aside, or the only name Typed begins), empty when none is close.
std::string DidYouMean(const std::string& Typed, const std::vector<std::string>& Names);

// For completion: whether the option Name ("--port", "-p") takes a value, and
// the values it chooses from (empty when any value goes).
bool OptionTakesValue(const std::string& Name);
std::vector<std::string> OptionChoices(const std::string& Name);

// Numbers as typed: decimal or 0x hex. What names the value in messages.
// Raise EUsageError when the text is no number or lies outside Min..Max.
std::uint64_t ParseUnsigned(const std::string& Text, const std::string& What, std::uint64_t Min,
                            std::uint64_t Max);
std::int64_t ParseSigned(const std::string& Text, const std::string& What, std::int64_t Min,
                         std::int64_t Max);

} // namespace QuorvelCli
