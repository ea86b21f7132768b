// quorvel: Modbus serial-line requests, a simulator, a passive bus monitor and
// a virtual null-modem pair, on the Quorvel library's public API.

#include "CliArguments.h"
#include "CliConnection.h"
#include "ClientCommands.h"
#include "HelpText.h"
#include "ItemsCommand.h"
#include "MonitorCommand.h"
#include "PairCommand.h"
#include "ServeCommand.h"

#include <Quorvel.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

using namespace QuorvelCli;

namespace {

// The commands the tool's help lists, in its order.
std::vector<std::string> CommandNames() {
    std::vector<std::string> Names;
    const std::string Help = ToolHelp();
    std::istringstream Lines(Help.substr(Help.find("Commands:\n") + 10));
    for (std::string Line; std::getline(Lines, Line) && Line.rfind("  ", 0) == 0;)
        Names.push_back(Line.substr(2, Line.find(' ', 2) - 2));
    return Names;
}

[[noreturn]] void UnknownCommand(const std::string& Name) {
    throw EUsageError("unknown command '" + Name + "'" + DidYouMean(Name, CommandNames()));
}

// "quorvel 2.20.0" and the library's own version.
int PrintVersion() {
    const std::string Text =
        std::string("quorvel ") + QUORVEL_CLI_VERSION + "\nQuorvel library " + Quorvel::QuorvelVersion + "\n";
    std::fputs(Text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? esOk : esFailed;
}

// "/dev/ttyUSB0  /dev/serial/by-id/usb-FTDI_...  driver: ftdi_sio  usb: 0403:6001 FTDI FT232R USB UART":
// the path first, then what the system tells about it.
std::string PortLine(const Quorvel::TSerialPortInfo& P) {
    std::string Line = P.Path;
    if (!P.StableName.empty())
        Line += "  " + P.StableName;
    if (!P.Driver.empty())
        Line += "  driver: " + P.Driver;
    if (!P.VendorId.empty()) {
        Line += "  usb: " + P.VendorId + ":" + P.ProductId;
        for (const std::string* Name : {&P.Manufacturer, &P.Product}) {
            if (!Name->empty())
                Line += " " + *Name;
        }
    }
    return Line;
}

// The hidden 'quorvel __complete WORD...' that the bash completion asks: WORDs
// are the command line after 'quorvel' up to the word being completed (the
// last, maybe empty). Prints the candidate words, one a line; a last line
// ":files" asks for file names, ":dirs" for directories, ":paths" for file
// names once the word holds a '/'.
int RunComplete(const std::vector<std::string>& Words) {
    const std::string Current = Words.empty() ? std::string() : Words.back();
    std::vector<std::string> Before(Words.begin(), Words.end() - (Words.empty() ? 0 : 1));
    // "--format=fl": the shell splits at '=' (COMP_WORDBREAKS); "--format" "=" "fl".
    std::string Option;
    if (Before.size() >= 2 && Before.back() == "=")
        Option = Before[Before.size() - 2];
    else if (!Before.empty() && Before.back().rfind("-", 0) == 0 && OptionTakesValue(Before.back()))
        Option = Before.back();
    // The command and its arguments so far: the words that are no option nor an option's value.
    std::vector<std::string> Positional;
    for (std::size_t I = 0; I < Before.size(); ++I) {
        const std::string& W = Before[I];
        if (W == "=" || W.empty())
            continue;
        if (W[0] == '-' && W.size() > 1) {
            if (W.find('=') == std::string::npos && OptionTakesValue(W))
                ++I;
            continue;
        }
        Positional.push_back(W);
    }
    std::vector<std::string> Out;
    const auto Print = [&Out] {
        for (const std::string& W : Out)
            PrintLine(W);
        return esOk;
    };
    if (!Option.empty()) {
        const std::string Long = Option == "-p" ? "--port" : Option == "-o" ? "--output" : Option;
        if (Long == "--port") {
            std::vector<std::string> Ports;
            Quorvel::EnumSerialPorts(Ports);
            Out = Ports;
            Out.push_back(":paths");
        } else if (Long == "--items" || Long == "--output") {
            Out.push_back(":files");
        } else if (Long == "--links") {
            Out.push_back(":dirs");
        } else {
            Out = OptionChoices(Option);
        }
        return Print();
    }
    const std::string Command = Positional.empty() ? std::string() : Positional.front();
    if (Current.rfind("-", 0) == 0) {
        // The options the command's help lists (every option before a command).
        const auto Help = Command.empty() ? std::nullopt : CommandHelp(Command);
        if (Help) {
            std::istringstream Lines(*Help);
            for (std::string Line; std::getline(Lines, Line);) {
                if (Line.rfind("  -", 0) != 0)
                    continue;
                std::istringstream Names(Line);
                for (std::string W; Names >> W;) {
                    if (W.back() == ',')
                        W.pop_back();
                    if (W.rfind("--", 0) == 0)
                        Out.push_back(W);
                }
            }
        } else {
            for (const TOptionName& O : OptionNames())
                Out.push_back("--" + O.Long);
        }
        Out.push_back("--help");
        Out.push_back("--version");
        return Print();
    }
    const std::size_t Index = Positional.size(); // of the word completed; 0 is the command
    if (Index == 0 || (Command == "help" && Index == 1)) {
        Out = CommandNames();
    } else if ((Command == "diagnostics" || Command == "diag") && Index == 1) {
        for (const TDiagnosticName& D : DiagnosticNames())
            Out.push_back(D.Name);
    } else if (Command == "items" && Index == 1) {
        Out.push_back(":files");
    } else if (Command == "items" && Index == 2) {
        Out = {"list", "add", "remove", "sample"};
    }
    return Print();
}

int RunHelp(const TCommandLine& Line) {
    CheckOptionGroups(Line, ogHelp);
    CheckArgCount(Line, 0, 1);
    std::string Text;
    if (Line.Options.Man) {
        Text = ManPage();
    } else if (Line.Args.empty()) {
        Text = ToolHelp();
    } else if (const auto Help = CommandHelp(Line.Args[0])) {
        Text = *Help;
    } else {
        UnknownCommand(Line.Args[0]);
    }
    if (Line.Options.Output.empty()) {
        std::fputs(Text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? esOk : esFailed;
    }
    std::ofstream Out(Line.Options.Output, std::ios::binary | std::ios::trunc);
    Out << Text;
    Out.close();
    if (!Out)
        throw EOpenError("cannot write '" + Line.Options.Output + "'");
    return esOk;
}

int RunPorts(const TCommandLine& Line) {
    CheckOptionGroups(Line, 0);
    CheckArgCount(Line, 0, 0);
    std::vector<Quorvel::TSerialPortInfo> Ports;
    Quorvel::EnumSerialPortInfo(Ports);
    for (const Quorvel::TSerialPortInfo& P : Ports)
        PrintLine(PortLine(P));
    return esOk;
}

int Run(const TCommandLine& Line) {
    const std::string& C = Line.Command;
    if (C == "help")
        return RunHelp(Line);
    if (C == "ports")
        return RunPorts(Line);
    if (IsClientCommand(C))
        return RunClientCommand(Line);
    if (C == "serve")
        return RunServeCommand(Line);
    if (C == "monitor")
        return RunMonitorCommand(Line);
    if (C == "pair")
        return RunPairCommand(Line);
    if (C == "items")
        return RunItemsCommand(Line);
    UnknownCommand(C);
}

// Errors raised in the library's events (a server's requests printed as they
// come) are shown by the library, which carries on: a closed output must end
// the tool there, at once, as nothing can unwind through the library.
void ShowEventError(Quorvel::TComponent*, std::exception_ptr Error) {
    try {
        std::rethrow_exception(Error);
    } catch (const EOutputClosed&) {
        std::fflush(stderr);
        std::_Exit(esOk);
    } catch (...) {
        // Every other error as the library's own display shows it.
        std::fprintf(stderr, "Quorvel: %s\n", Quorvel::ExceptionMessage(Error).c_str());
    }
}

} // namespace

int main(int Argc, char** Argv) {
    InstallStopSignals();
    Quorvel::SetApplicationExceptionHandler(ShowEventError);
    std::string Command;
    try {
        if (Argc >= 2 && std::strcmp(Argv[1], "__complete") == 0)
            return RunComplete(std::vector<std::string>(Argv + 2, Argv + Argc));
        const TCommandLine Line = ParseCommandLine(Argc, Argv);
        Command = Line.Command;
        if (Line.Options.Version)
            return PrintVersion();
        if (Line.Command.empty()) {
            std::fputs(ToolHelp().c_str(), Line.Options.Help ? stdout : stderr);
            return Line.Options.Help ? esOk : esUsage;
        }
        if (Line.Options.Help) {
            const auto Help = CommandHelp(Line.Command);
            if (!Help)
                UnknownCommand(Line.Command);
            std::fputs(Help->c_str(), stdout);
            return esOk;
        }
        return Run(Line);
    } catch (const EUsageError& E) {
        PrintError(E.what());
        const bool Known = !Command.empty() && CommandHelp(Command).has_value();
        std::fprintf(stderr, "Run 'quorvel help%s' for help.\n", Known ? (" " + Command).c_str() : "");
        return esUsage;
    } catch (const EOpenError& E) {
        PrintError(E.what());
        return esUsage;
    } catch (const EOutputClosed&) {
        // Unwound: a pair's links are removed, a client's idle port closed.
        return esOk;
    } catch (const std::exception& E) {
        PrintError(E.what());
        return esFailed;
    }
}
