#include "CliArguments.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <memory>

namespace QuorvelCli {

using namespace Quorvel;

namespace {

using TApply = std::function<void(TOptions&, const std::string&)>;

struct TOptionSpec {
    const char* Long;
    char Short;    // 0: none
    bool HasValue; // takes the next word (or "=value")
    unsigned Groups;
    TApply Apply;
};

std::uint32_t U32(const std::string& V, const char* What, std::uint64_t Min = 0,
                  std::uint64_t Max = 0xFFFFFFFFu) {
    return static_cast<std::uint32_t>(ParseUnsigned(V, What, Min, Max));
}

template <typename T>
T Choice(const std::string& V, const char* What, std::initializer_list<std::pair<const char*, T>> Choices) {
    std::string Names;
    for (const auto& [Name, Value] : Choices) {
        if (V == Name)
            return Value;
        Names += (Names.empty() ? "" : ", ") + std::string(Name);
    }
    throw EUsageError("bad " + std::string(What) + " '" + V + "' (one of: " + Names + ")");
}

const std::vector<TOptionSpec>& OptionTable() {
    static const std::vector<TOptionSpec> Table = {
        {"help", 'h', false, ~0u, [](TOptions& O, const std::string&) { O.Help = true; }},
        {"version", 'V', false, ~0u, [](TOptions& O, const std::string&) { O.Version = true; }},
        // Line.
        {"port", 'p', true, ogLine, [](TOptions& O, const std::string& V) { O.Port = V; }},
        {"port-fd", 0, true, ogLine,
         [](TOptions& O, const std::string& V) {
             O.PortFd = static_cast<int>(ParseUnsigned(V, "port descriptor", 0, 65535));
         }},
        {"baud", 'b', true, ogLine,
         [](TOptions& O, const std::string& V) { O.Baud = U32(V, "baud rate", 1); }},
        {"data-bits", 0, true, ogLine,
         [](TOptions& O, const std::string& V) {
             O.DataBits = Choice<TDataBits>(V, "data bits", {{"7", db7}, {"8", db8}});
         }},
        {"parity", 0, true, ogLine,
         [](TOptions& O, const std::string& V) {
             O.Parity =
                 Choice<TParityScheme>(V, "parity", {{"none", psNone}, {"odd", psOdd}, {"even", psEven}});
         }},
        {"stop-bits", 0, true, ogLine,
         [](TOptions& O, const std::string& V) {
             O.StopBits = Choice<TStopBits>(V, "stop bits", {{"1", sb1}, {"2", sb2}});
         }},
        {"mode", 'm', true, ogLine,
         [](TOptions& O, const std::string& V) {
             O.Mode = Choice<TTransmissionMode>(V, "mode", {{"rtu", tmRTU}, {"ascii", tmASCII}});
         }},
        {"rtu", 0, false, ogLine, [](TOptions& O, const std::string&) { O.Mode = tmRTU; }},
        {"ascii", 0, false, ogLine, [](TOptions& O, const std::string&) { O.Mode = tmASCII; }},
        {"frame-end", 0, true, ogLine,
         [](TOptions& O, const std::string& V) {
             O.FrameEnd =
                 Choice<TFrameEnd>(V, "frame end", {{"length", feExpectedLength}, {"silence", feSilence}});
         }},
        {"reopen", 0, false, ogLine, [](TOptions& O, const std::string&) { O.Reopen = true; }},
        {"silent-interval", 0, true, ogLine,
         [](TOptions& O, const std::string& V) {
             O.SilentInterval = U32(V, "silent interval", 0, TModbusConnection::MaxSilentInterval);
         }},
        // Connection.
        {"timeout", 't', true, ogConnection,
         [](TOptions& O, const std::string& V) { O.Timeout = U32(V, "timeout"); }},
        {"send-timeout", 0, true, ogConnection,
         [](TOptions& O, const std::string& V) { O.SendTimeout = U32(V, "send timeout"); }},
        {"attempts", 0, true, ogConnection,
         [](TOptions& O, const std::string& V) { O.Attempts = U32(V, "attempts", 1); }},
        {"refetch-delay", 0, true, ogConnection,
         [](TOptions& O, const std::string& V) { O.RefetchDelay = U32(V, "refetch delay"); }},
        {"turnaround-delay", 0, true, ogConnection,
         [](TOptions& O, const std::string& V) { O.TurnaroundDelay = U32(V, "turnaround delay"); }},
        {"echo", 0, false, ogConnection, [](TOptions& O, const std::string&) { O.Echo = true; }},
        {"flow", 0, true, ogConnection,
         [](TOptions& O, const std::string& V) {
             O.Flow = Choice<TFlowControl>(V, "flow control",
                                           {{"none", fcNone},
                                            {"rts-toggle", fcRtsToggle},
                                            {"rts-cts", fcRtsCts},
                                            {"dtr-dsr", fcDtrDsr}});
         }},
        {"rts-hold", 0, true, ogConnection,
         [](TOptions& O, const std::string& V) { O.RtsHold = U32(V, "RTS hold delay"); }},
        {"no-rts", 0, false, ogConnection, [](TOptions& O, const std::string&) { O.Rts = false; }},
        {"no-dtr", 0, false, ogConnection, [](TOptions& O, const std::string&) { O.Dtr = false; }},
        {"input-buffer", 0, true, ogConnection,
         [](TOptions& O, const std::string& V) {
             O.InputBuffer = static_cast<std::int32_t>(ParseUnsigned(V, "input buffer size", 0, 0x7FFFFFFF));
         }},
        {"output-buffer", 0, true, ogConnection,
         [](TOptions& O, const std::string& V) {
             O.OutputBuffer =
                 static_cast<std::int32_t>(ParseUnsigned(V, "output buffer size", 0, 0x7FFFFFFF));
         }},
        {"priority", 0, true, ogConnection,
         [](TOptions& O, const std::string& V) {
             O.Priority = Choice<TThreadPriority>(V, "priority",
                                                  {{"idle", tpIdle},
                                                   {"lowest", tpLowest},
                                                   {"lower", tpLower},
                                                   {"normal", tpNormal},
                                                   {"higher", tpHigher},
                                                   {"highest", tpHighest},
                                                   {"time-critical", tpTimeCritical}});
         }},
        // Client.
        {"address", 'a', true, ogClient | ogServe,
         [](TOptions& O, const std::string& V) {
             O.Address = static_cast<std::uint8_t>(ParseUnsigned(V, "server address", 0, 247));
             O.AddressGiven = true;
         }},
        {"broadcast", 0, false, ogClient, [](TOptions& O, const std::string&) { O.Broadcast = true; }},
        {"count", 'c', true, ogClient, [](TOptions& O, const std::string& V) { O.Count = U32(V, "count"); }},
        {"interval", 'i', true, ogClient,
         [](TOptions& O, const std::string& V) { O.Interval = U32(V, "interval"); }},
        {"max-timeouts", 0, true, ogClient,
         [](TOptions& O, const std::string& V) {
             O.MaxTimeouts = static_cast<std::int32_t>(ParseUnsigned(V, "timeout limit", 0, 0x7FFFFFFF));
         }},
        {"format", 'f', true, ogClient,
         [](TOptions& O, const std::string& V) { O.Format = ParseValueFormat(V); }},
        {"word-order", 0, true, ogClient,
         [](TOptions& O, const std::string& V) { O.Order = ParseWordOrder(V); }},
        {"frames", 0, false, ogClient, [](TOptions& O, const std::string&) { O.Frames = true; }},
        {"json", 0, false, ogClient | ogMonitor | ogServe,
         [](TOptions& O, const std::string&) { O.Json = true; }},
        {"csv", 0, false, ogClient, [](TOptions& O, const std::string&) { O.Csv = true; }},
        {"promiscuous", 0, false, ogCustom, [](TOptions& O, const std::string&) { O.Promiscuous = true; }},
        // Serve.
        {"items", 0, true, ogServe, [](TOptions& O, const std::string& V) { O.ItemsFile = V; }},
        {"sample", 0, false, ogServe, [](TOptions& O, const std::string&) { O.Sample = true; }},
        {"quiet", 'q', false, ogServe, [](TOptions& O, const std::string&) { O.Quiet = true; }},
        // Monitor.
        {"gap", 0, true, ogMonitor,
         [](TOptions& O, const std::string& V) { O.Gap = U32(V, "gap", 1, 60000); }},
        // Pair.
        {"links", 0, true, ogPair, [](TOptions& O, const std::string& V) { O.LinksDir = V; }},
        {"tap", 0, false, ogPair, [](TOptions& O, const std::string&) { O.Tap = true; }},
        // Items.
        {"min", 0, true, ogItems,
         [](TOptions& O,
            const std::string&
                V) { O.MinValue = static_cast<std::uint16_t>(ParseUnsigned(V, "minimum", 0, 0xFFFF)); }},
        {"max", 0, true, ogItems,
         [](TOptions& O,
            const std::string&
                V) { O.MaxValue = static_cast<std::uint16_t>(ParseUnsigned(V, "maximum", 0, 0xFFFF)); }},
        {"read-only", 0, false, ogItems, [](TOptions& O, const std::string&) { O.ReadOnly = true; }},
        {"force", 0, false, ogItems, [](TOptions& O, const std::string&) { O.Force = true; }},
        // Help.
        {"man", 0, false, ogHelp, [](TOptions& O, const std::string&) { O.Man = true; }},
        {"output", 'o', true, ogHelp, [](TOptions& O, const std::string& V) { O.Output = V; }},
    };
    return Table;
}

const TOptionSpec* FindLong(const std::string& Name) {
    for (const auto& S : OptionTable()) {
        if (Name == S.Long)
            return &S;
    }
    return nullptr;
}

// Builds the parser for Line: every option of the table, applied to
// Line.Options the moment it is read (so the last of "--rtu --ascii" wins, as
// typed), and one positional list that takes the command and its arguments.
// CLI11 takes a word that starts with '-' and a digit ("-3", "-0x10") as a
// positional value when no option is named so; options may stand anywhere.
std::unique_ptr<CLI::App> BuildParser(TCommandLine& Line, std::vector<std::string>& Words) {
    auto App = std::make_unique<CLI::App>("quorvel");
    App->set_help_flag(); // --help is an option of the table, answered by the tool's own help
    App->allow_extras();  // unknown options are collected and reported in the tool's words
    App->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    for (const TOptionSpec& S : OptionTable()) {
        const std::string Names =
            (S.Short != 0 ? std::string("-") + S.Short + "," : std::string()) + "--" + S.Long;
        CLI::Option* Option = nullptr;
        if (S.HasValue) {
            Option = App->add_option_function<std::string>(
                Names, [&Line, &S](const std::string& Value) { S.Apply(Line.Options, Value); });
        } else {
            Option = App->add_flag_callback(Names, [&Line, &S] { S.Apply(Line.Options, {}); });
            Option->disable_flag_override();
        }
        Option->trigger_on_parse();
    }
    App->add_option("words", Words);
    return App;
}

// "-.5" is a float value too; CLI11 would take it for an option ".", so it
// is handed over as the same number with its zero ("-0.5").
std::vector<std::string> Normalized(int Argc, const char* const* Argv) {
    std::vector<std::string> Words(Argv, Argv + Argc);
    for (std::size_t I = 1; I < Words.size(); ++I) {
        if (Words[I] == "--")
            break;
        if (Words[I].size() >= 3 && Words[I][0] == '-' && Words[I][1] == '.' &&
            std::isdigit(static_cast<unsigned char>(Words[I][2])) != 0)
            Words[I].insert(1, "0");
    }
    return Words;
}

// CLI11's message for a refused option starts with the option's name
// ("--port: 1 required TEXT missing"), a flag's without its dashes ("echo
// was given a disallowed flag override"); the tool shows it as typed.
std::string OptionNameIn(const std::string& Message) {
    const std::string Name = Message.substr(0, Message.find_first_of(": "));
    if (Name.empty() || Name[0] == '-')
        return Name;
    return (Name.size() == 1 ? "-" : "--") + Name;
}

} // namespace

TCommandLine ParseCommandLine(int Argc, const char* const* Argv) {
    TCommandLine Line;
    std::vector<std::string> Words;
    const auto Parser = BuildParser(Line, Words);
    const std::vector<std::string> Typed = Normalized(Argc, Argv);
    std::vector<const char*> Pointers;
    for (const std::string& W : Typed)
        Pointers.push_back(W.c_str());
    try {
        Parser->parse(static_cast<int>(Pointers.size()), Pointers.data());
    } catch (const CLI::ArgumentMismatch& E) {
        const std::string Message = E.what();
        const bool Override = Message.find("flag override") != std::string::npos;
        throw EUsageError("option '" + OptionNameIn(Message) +
                          (Override ? "' takes no value" : "' needs a value"));
    } catch (const CLI::ParseError& E) {
        throw EUsageError(E.what());
    }
    for (const std::string& Extra : Parser->remaining()) {
        // CLI11 keeps the "--" that ended the options among the extras.
        if (Extra.size() > 1 && Extra[0] == '-' && Extra != "--")
            throw EUsageError("unknown option '" + Extra.substr(0, Extra.find('=')) + "'");
    }
    for (const CLI::Option* Option : Parser->parse_order()) {
        if (!Option->get_lnames().empty())
            Line.Seen.push_back(Option->get_lnames().front());
    }
    if (!Words.empty()) {
        Line.Command = Words.front();
        Line.Args.assign(Words.begin() + 1, Words.end());
    }
    return Line;
}

std::vector<TOptionName> OptionNames() {
    std::vector<TOptionName> Names;
    for (const TOptionSpec& S : OptionTable())
        Names.push_back({S.Long, S.Groups});
    return Names;
}

void CheckOptionGroups(const TCommandLine& Line, unsigned Groups) {
    for (const std::string& Name : Line.Seen) {
        const TOptionSpec* Spec = FindLong(Name);
        if (Spec != nullptr && (Spec->Groups & Groups) == 0)
            throw EUsageError("'" + Line.Command + "' takes no option --" + Name);
    }
}

void CheckArgCount(const TCommandLine& Line, int Min, int Max) {
    const int N = static_cast<int>(Line.Args.size());
    if (N < Min)
        throw EUsageError("'" + Line.Command + "' needs more arguments");
    if (Max >= 0 && N > Max)
        throw EUsageError("'" + Line.Command + "' got too many arguments (from '" +
                          Line.Args[static_cast<std::size_t>(Max)] + "' on)");
}

// Whole numbers are read by the rules of the shared value formats; a mistake
// on the command line is a usage error.
std::uint64_t ParseUnsigned(const std::string& Text, const std::string& What, std::uint64_t Min,
                            std::uint64_t Max) {
    try {
        return QuorvelCommon::UnsignedFromText(Text, What, Min, Max);
    } catch (const QuorvelCommon::EValueError& E) {
        throw EUsageError(E.what());
    }
}

std::int64_t ParseSigned(const std::string& Text, const std::string& What, std::int64_t Min,
                         std::int64_t Max) {
    try {
        return QuorvelCommon::SignedFromText(Text, What, Min, Max);
    } catch (const QuorvelCommon::EValueError& E) {
        throw EUsageError(E.what());
    }
}

} // namespace QuorvelCli
