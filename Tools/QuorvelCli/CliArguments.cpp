#include "CliArguments.h"

#include "HelpText.h"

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
             O.Mode =
                 Choice<TTransmissionMode>(V, "mode", {{"rtu", tmRTU}, {"ascii", tmASCII}, {"tcp", tmTCP}});
             O.ModeGiven = true;
         }},
        {"rtu", 0, false, ogLine,
         [](TOptions& O, const std::string&) {
             O.Mode = tmRTU;
             O.ModeGiven = true;
         }},
        {"ascii", 0, false, ogLine,
         [](TOptions& O, const std::string&) {
             O.Mode = tmASCII;
             O.ModeGiven = true;
         }},
        {"tcp", 0, false, ogLine,
         [](TOptions& O, const std::string&) {
             O.Mode = tmTCP;
             O.ModeGiven = true;
         }},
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
        {"connect-timeout", 0, true, ogClient,
         [](TOptions& O, const std::string& V) { O.ConnectTimeout = U32(V, "connect timeout", 1); }},
        {"in-flight", 0, true, ogClient,
         [](TOptions& O, const std::string& V) { O.InFlight = U32(V, "requests in flight", 1, 64); }},
        // Serve.
        {"items", 0, true, ogServe, [](TOptions& O, const std::string& V) { O.ItemsFile = V; }},
        {"sample", 0, false, ogServe, [](TOptions& O, const std::string&) { O.Sample = true; }},
        {"quiet", 'q', false, ogServe, [](TOptions& O, const std::string&) { O.Quiet = true; }},
        {"max-clients", 0, true, ogServe,
         [](TOptions& O, const std::string& V) { O.MaxClients = U32(V, "client limit", 1, 1024); }},
        {"idle-timeout", 0, true, ogServe,
         [](TOptions& O, const std::string& V) { O.IdleTimeout = U32(V, "idle timeout"); }},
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
        {"writable", 0, false, ogItems, [](TOptions&, const std::string&) {}}, // items add: seen by name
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

// The option a word names: "--port", "--port=x" or "-p".
const TOptionSpec* FindTyped(const std::string& Word) {
    if (Word.rfind("--", 0) == 0)
        return FindLong(Word.substr(2, Word.find('=') - 2));
    if (Word.size() == 2 && Word[0] == '-') {
        for (const auto& S : OptionTable()) {
            if (S.Short == Word[1])
                return &S;
        }
    }
    return nullptr;
}

std::string Lower(std::string Text) {
    for (char& C : Text)
        C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    return Text;
}

// The names in a refusal's "(one of: a, b, c)", none when it has no such list.
std::vector<std::string> NamesInMessage(const std::string& Message) {
    const std::string Intro = "(one of: ";
    const std::size_t Start = Message.find(Intro);
    const std::size_t End = Message.find(')', Start);
    if (Start == std::string::npos || End == std::string::npos)
        return {};
    std::vector<std::string> Names;
    for (const std::string& Name :
         QuorvelCommon::SplitText(Message.substr(Start + Intro.size(), End - Start - Intro.size()), ','))
        Names.push_back(Name.substr(Name.find_first_not_of(' ')));
    return Names;
}

// A refused value of a choice ("bad parity 'evn' (one of: none, odd, even)")
// gets the closest choice: "(one of: none, odd, even; did you mean 'even'?)".
std::string WithSuggestion(const std::string& Message, const std::string& Typed) {
    const std::string Hint = DidYouMean(Typed, NamesInMessage(Message));
    const std::size_t End = Message.find(')', Message.find("(one of: "));
    if (Hint.empty() || End == std::string::npos)
        return Message;
    // Hint is " (did you mean 'x'?)": its words go inside the list's parentheses.
    return Message.substr(0, End) + "; " + Hint.substr(2, Hint.size() - 3) + Message.substr(End);
}

// The words an option of the table may be given, as its refusal lists them.
std::vector<std::string> ChoicesOf(const TOptionSpec& S) {
    if (!S.HasValue)
        return {};
    try {
        TOptions Scratch;
        S.Apply(Scratch, "\x01");
    } catch (const EUsageError& E) {
        return NamesInMessage(E.what());
    }
    return {};
}

// Words that the shell user means as float values although they start with
// '-' and a letter: "-inf", "-Infinity", "-nan", also first in a comma list.
// CLI11 would read "-inf" as the option -i with the value "nf".
bool IsFloatWord(const std::string& Word) {
    if (Word.size() < 4 || Word[0] != '-')
        return false;
    const std::string First = Lower(Word.substr(1, Word.find(',') - 1));
    return First == "inf" || First == "infinity" || First == "nan";
}

// Optimal string alignment distance: insertions, deletions, substitutions and
// swaps of two neighbours each count one ("read-cois", "--timout", "evn").
std::size_t EditDistance(const std::string& A, const std::string& B) {
    std::vector<std::vector<std::size_t>> D(A.size() + 1, std::vector<std::size_t>(B.size() + 1));
    for (std::size_t I = 0; I <= A.size(); ++I)
        D[I][0] = I;
    for (std::size_t J = 0; J <= B.size(); ++J)
        D[0][J] = J;
    for (std::size_t I = 1; I <= A.size(); ++I) {
        for (std::size_t J = 1; J <= B.size(); ++J) {
            const std::size_t Cost = A[I - 1] == B[J - 1] ? 0 : 1;
            D[I][J] = std::min({D[I - 1][J] + 1, D[I][J - 1] + 1, D[I - 1][J - 1] + Cost});
            if (I > 1 && J > 1 && A[I - 1] == B[J - 2] && A[I - 2] == B[J - 1])
                D[I][J] = std::min(D[I][J], D[I - 2][J - 2] + 1);
        }
    }
    return D[A.size()][B.size()];
}

// The required argument names in Usage (words, bracketed groups skipped):
// "START VALUE..." gives START and VALUE.
std::vector<std::string> RequiredWords(const std::string& Usage) {
    std::vector<std::string> Required;
    int Depth = 0;
    std::string Word;
    for (const char C : Usage + " ") {
        Depth += C == '[' ? 1 : C == ']' ? -1 : 0;
        if (C != ' ' || Depth > 0) {
            Word += C;
            continue;
        }
        std::string Name = Word.substr(0, Word.find('['));
        if (Name.size() > 3 && Name.compare(Name.size() - 3, 3, "...") == 0)
            Name.resize(Name.size() - 3);
        if (!Name.empty())
            Required.push_back(Name);
        Word.clear();
    }
    return Required;
}

// The argument names of the command's usage line that its Args leave out, up
// to the Min required: "quorvel read-coils START [COUNT]" with none given
// misses START; "items FILE [list | add KIND ADDR [VALUE] | ...]" with "f add"
// misses KIND ADDR. Empty when the usage line does not tell.
std::vector<std::string> MissingArguments(const TCommandLine& Line, std::size_t Min) {
    const auto Help = CommandHelp(Line.Command);
    if (!Help)
        return {};
    const std::string Prefix = "usage: quorvel ";
    std::string Usage = Help->substr(0, Help->find('\n'));
    if (Usage.rfind(Prefix, 0) != 0)
        return {};
    const std::size_t Arguments = Usage.find(' ', Prefix.size());
    Usage = Arguments == std::string::npos ? std::string() : Usage.substr(Arguments + 1);
    std::vector<std::string> Required = RequiredWords(Usage);
    // A group of alternatives after the required words: the one the next
    // argument picks adds its own required words.
    const std::size_t Open = Usage.find("[");
    const std::size_t Close = Usage.rfind(']');
    if (Required.size() < Min && Line.Args.size() > Required.size() && Open != std::string::npos &&
        Usage.find('|') != std::string::npos) {
        for (const std::string& Choice :
             QuorvelCommon::SplitText(Usage.substr(Open + 1, Close - Open - 1), '|')) {
            const std::vector<std::string> Words = RequiredWords(Choice);
            if (!Words.empty() && Words.front() == Line.Args[Required.size()]) {
                Required.insert(Required.end(), Words.begin(), Words.end());
                break;
            }
        }
    }
    const std::size_t Given = Line.Args.size();
    if (Required.size() < Min || Given >= Min)
        return {};
    return std::vector<std::string>(Required.begin() + static_cast<std::ptrdiff_t>(Given),
                                    Required.begin() + static_cast<std::ptrdiff_t>(Min));
}

// A stand-in for a word put aside: a control character no typed word starts with.
const std::string StandInPrefix = "\x01";

std::string Restored(const std::string& Word, const std::vector<std::string>& Aside) {
    if (Word.rfind(StandInPrefix, 0) != 0)
        return Word;
    const std::size_t I = std::stoul(Word.substr(StandInPrefix.size()));
    return I < Aside.size() ? Aside[I] : Word;
}

// Builds the parser for Line: every option of the table, applied to
// Line.Options the moment it is read (so the last of "--rtu --ascii" wins, as
// typed), and one positional list that takes the command and its arguments.
// CLI11 takes a word that starts with '-' and a digit ("-3", "-0x10") as a
// positional value when no option is named so; options may stand anywhere.
std::unique_ptr<CLI::App> BuildParser(TCommandLine& Line, std::vector<std::string>& Words,
                                      const std::vector<std::string>& Aside) {
    auto App = std::make_unique<CLI::App>("quorvel");
    App->set_help_flag(); // --help is an option of the table, answered by the tool's own help
    App->allow_extras();  // unknown options are collected and reported in the tool's words
    App->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    for (const TOptionSpec& S : OptionTable()) {
        const std::string Names =
            (S.Short != 0 ? std::string("-") + S.Short + "," : std::string()) + "--" + S.Long;
        CLI::Option* Option = nullptr;
        if (S.HasValue) {
            Option =
                App->add_option_function<std::string>(Names, [&Line, &S, &Aside](const std::string& Value) {
                    const std::string Typed = Restored(Value, Aside);
                    try {
                        S.Apply(Line.Options, Typed);
                    } catch (const EUsageError& E) {
                        throw EUsageError(WithSuggestion(E.what(), Typed));
                    }
                });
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
// is handed over as the same number with its zero ("-0.5"). A float word
// ("-inf", "-nan") goes aside: CLI11 gets a stand-in that is no option, and
// the word comes back where the stand-in lands (Restored).
std::vector<std::string> Normalized(int Argc, const char* const* Argv, std::vector<std::string>& Aside) {
    std::vector<std::string> Words(Argv, Argv + Argc);
    for (std::size_t I = 1; I < Words.size(); ++I) {
        if (Words[I] == "--")
            break;
        if (Words[I].size() >= 3 && Words[I][0] == '-' && Words[I][1] == '.' &&
            std::isdigit(static_cast<unsigned char>(Words[I][2])) != 0)
            Words[I].insert(1, "0");
        if (IsFloatWord(Words[I])) {
            Aside.push_back(Words[I]);
            Words[I] = StandInPrefix + std::to_string(Aside.size() - 1);
        }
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
    std::vector<std::string> Aside;
    const auto Parser = BuildParser(Line, Words, Aside);
    const std::vector<std::string> Typed = Normalized(Argc, Argv, Aside);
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
        if (Extra.size() > 1 && Extra[0] == '-' && Extra != "--") {
            const std::string Name = Extra.substr(0, Extra.find('='));
            std::vector<std::string> Known;
            if (Name.rfind("--", 0) == 0) {
                for (const TOptionSpec& S : OptionTable())
                    Known.push_back("--" + std::string(S.Long));
            }
            throw EUsageError("unknown option '" + Name + "'" + DidYouMean(Name, Known));
        }
    }
    for (const CLI::Option* Option : Parser->parse_order()) {
        if (!Option->get_lnames().empty())
            Line.Seen.push_back(Option->get_lnames().front());
    }
    for (std::string& W : Words)
        W = Restored(W, Aside);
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
    if (N < Min) {
        std::string Names;
        for (const std::string& Name : MissingArguments(Line, static_cast<std::size_t>(Min)))
            Names += (Names.empty() ? "" : " ") + Name;
        if (Names.empty())
            throw EUsageError("'" + Line.Command + "' needs more arguments");
        throw EUsageError("'" + Line.Command + "': missing " + Names);
    }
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

std::string DidYouMean(const std::string& Typed, const std::vector<std::string>& Names) {
    const std::string Word = Lower(Typed);
    // Dashes are no part of the likeness of two option names.
    const std::size_t Dashes = std::min<std::size_t>(Word.find_first_not_of('-'), Word.size());
    const std::size_t Length = Word.size() - Dashes;
    // Words of one or two letters are too short to resemble anything.
    if (Length < 3)
        return {};
    const std::size_t Limit = std::clamp<std::size_t>(Length / 4, 1, 3);
    const std::string* Best = nullptr;
    std::size_t BestDistance = Limit + 1;
    const std::string* Prefixed = nullptr;
    std::size_t PrefixCount = 0;
    for (const std::string& Name : Names) {
        const std::string Candidate = Lower(Name);
        if (Candidate == Word || Candidate.size() < 3)
            continue;
        const std::size_t Distance = EditDistance(Word, Candidate);
        if (Distance < BestDistance) {
            Best = &Name;
            BestDistance = Distance;
        }
        if (Candidate.rfind(Word, 0) == 0) {
            Prefixed = &Name;
            ++PrefixCount;
        }
    }
    // The one name that begins with what was typed beats a near miss.
    if (PrefixCount == 1)
        Best = Prefixed;
    return Best == nullptr ? std::string() : " (did you mean '" + *Best + "'?)";
}

bool OptionTakesValue(const std::string& Name) {
    const TOptionSpec* S = FindTyped(Name);
    return S != nullptr && S->HasValue;
}

std::vector<std::string> OptionChoices(const std::string& Name) {
    const TOptionSpec* S = FindTyped(Name);
    return S != nullptr ? ChoicesOf(*S) : std::vector<std::string>();
}

} // namespace QuorvelCli
