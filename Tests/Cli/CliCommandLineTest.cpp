// The tool's command line as shell users meet it: port paths as typed, float
// words that start with '-', --version, "did you mean", the names of missing
// arguments, the next step after a port error, the ports list, word orders and
// format names as users know them, and the bash completion.

#include "Cli/CliProcess.h"
#include "CliArguments.h"
#include "Support/PtyPair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using QuorvelTest::TCliProcess;
using QuorvelTest::TCliResult;
using QuorvelTest::TScratchDir;

// Runs quorvel with Args in the working directory Dir (through the shell's cd).
TCliResult RunIn(const std::string& Dir, const std::vector<std::string>& Args) {
    std::vector<std::string> Argv{"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"",
                                  "sh",      Dir,  QUORVEL_CLI};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    return TCliProcess::Run(Argv);
}

TCliResult RunTool(const std::vector<std::string>& Args) {
    std::vector<std::string> Argv{QUORVEL_CLI};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    return TCliProcess::Run(Argv);
}

// A virtual cable with the sample server on its end 'a', for a client on 'b'.
class CliCommandLineLine : public ::testing::Test {
protected:
    void SetUp() override {
        Links = Scratch.Path() + "/l";
        Pair = std::make_unique<TCliProcess>(std::vector<std::string>{QUORVEL_CLI, "pair", "--links", Links});
        ASSERT_TRUE(Pair->WaitForText("READY\n")) << Pair->Err();
        Server = std::make_unique<TCliProcess>(
            std::vector<std::string>{QUORVEL_CLI, "serve", "--sample", "-p", Links + "/a", "-a", "17"});
        ASSERT_TRUE(Server->WaitForText("serving unit 17", true)) << Server->Err();
    }

    TScratchDir Scratch;
    std::string Links;
    std::unique_ptr<TCliProcess> Pair;
    std::unique_ptr<TCliProcess> Server;
};

// A name with a '/' is a path as typed, relative to the working directory;
// before, "./l/b" and "l/b" were looked for as /dev/./l/b and /dev/l/b.
TEST_F(CliCommandLineLine, RelativePortPathsAreTakenAsTyped) {
    for (const std::string Port : {"./l/b", "l/b", "l/../l/b"}) {
        SCOPED_TRACE(Port);
        const TCliResult R = RunIn(Scratch.Path(), {"read-holding-registers", "0", "-p", Port, "-a", "17"});
        EXPECT_EQ(R.Exit, 0) << R;
        EXPECT_EQ(R.Out.rfind("0: ", 0), 0u) << R;
    }
    // A missing relative path is named as typed, not under /dev.
    const TCliResult Missing = RunIn(Scratch.Path(), {"read-coils", "0", "-p", "./nothing"});
    EXPECT_EQ(Missing.Exit, 2) << Missing;
    EXPECT_NE(Missing.Err.find("(./nothing: No such file or directory)"), std::string::npos) << Missing;
}

// Writes in a byte-swapped word order put the bytes where that order says,
// and reads in it give the value back; JSON names the order as typed by
// users, and the formats' aliases show by their usual names.
TEST_F(CliCommandLineLine, WordOrdersAndFormatNamesAsUsersKnowThem) {
    const std::string Port = Links + "/b";
    // 1.5f is 0x3FC00000: A=3F B=C0 C=00 D=00.
    const struct {
        const char* Order;
        const char* Registers;
    } Cases[] = {
        {"ABCD", "0: 0x3FC0\n1: 0x0000\n"},       {"cdab", "0: 0x0000\n1: 0x3FC0\n"},
        {"BADC", "0: 0xC03F\n1: 0x0000\n"},       {"dcba", "0: 0x0000\n1: 0xC03F\n"},
        {"high-first", "0: 0x3FC0\n1: 0x0000\n"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Order);
        const TCliResult W = RunTool({"write-registers", "0", "1.5", "-p", Port, "-a", "17", "-f", "FLOAT32",
                                      "--word-order", C.Order});
        ASSERT_EQ(W.Exit, 0) << W;
        const TCliResult Hex =
            RunTool({"read-holding-registers", "0", "2", "-p", Port, "-a", "17", "-f", "hex"});
        EXPECT_EQ(Hex.Out, C.Registers) << Hex;
        const TCliResult Back = RunTool(
            {"read-holding-registers", "0", "-p", Port, "-a", "17", "-f", "Float", "--word-order", C.Order});
        EXPECT_EQ(Back.Out, "0: 1.5\n") << Back;
    }
    const TCliResult Json = RunTool({"read-holding-registers", "0", "-p", Port, "-a", "17", "-f", "float32",
                                     "--word-order", "dcba", "--json"});
    EXPECT_NE(Json.Out.find("\"format\":\"float\""), std::string::npos) << Json;
    EXPECT_NE(Json.Out.find("\"word_order\":\"DCBA\""), std::string::npos) << Json;
    const TCliResult Low = RunTool({"read-holding-registers", "0", "-p", Port, "-a", "17", "-f", "int32",
                                    "--word-order", "CDAB", "--json"});
    EXPECT_NE(Low.Out.find("\"word_order\":\"low-first\""), std::string::npos) << Low;
    // 16-bit aliases: uint16, int16, bin.
    ASSERT_EQ(RunTool({"write-register", "3", "-2", "-p", Port, "-a", "17", "-f", "INT16"}).Exit, 0);
    EXPECT_EQ(RunTool({"read-holding-registers", "3", "-p", Port, "-a", "17", "-f", "uint16"}).Out,
              "3: 65534\n");
    EXPECT_EQ(RunTool({"read-holding-registers", "3", "-p", Port, "-a", "17", "-f", "Bin"}).Out,
              "3: 0b1111111111111110\n");
}

// "-inf" and its kin are values, as "-3" and "-.5" are; before, "-inf" was
// the option -i with the value "nf" ("bad interval 'nf'"). The value rule then
// speaks: a float written must be finite.
TEST(CliCommandLine, NegativeFloatWordsAreValues) {
    QuorvelTest::TPtyPair Pty;
    for (const std::string Word : {"-inf", "-Infinity", "-nan", "-INF,1"}) {
        SCOPED_TRACE(Word);
        const TCliResult R = RunTool({"write-registers", "0", Word, "-f", "float", "-p", Pty.SlavePath()});
        EXPECT_EQ(R.Exit, 2) << R;
        EXPECT_EQ(R.Err.rfind("quorvel: bad float value '" + Word.substr(0, Word.find(',')) +
                                  "': not a finite number\n",
                              0),
                  0u)
            << R;
    }
    // As an option's value too.
    const TCliResult Port = RunTool({"read-coils", "0", "-p", "-inf"});
    EXPECT_NE(Port.Err.find("cannot open port '-inf'"), std::string::npos) << Port;
    EXPECT_TRUE(Pty.Read(1, std::chrono::milliseconds(50)).empty());
}

// The interval option keeps its short forms beside the float words.
TEST(CliCommandLine, ShortIntervalStillParses) {
    using QuorvelCli::ParseCommandLine;
    const char* Joined[] = {"quorvel", "read-coils", "0", "-i500"};
    EXPECT_EQ(ParseCommandLine(4, Joined).Options.Interval, 500u);
    const char* Apart[] = {"quorvel", "read-coils", "0", "-i", "250", "-inf"};
    const auto Line = ParseCommandLine(6, Apart);
    EXPECT_EQ(Line.Options.Interval, 250u);
    EXPECT_EQ(Line.Args, (std::vector<std::string>{"0", "-inf"}));
    const char* Ended[] = {"quorvel", "write-registers", "--", "-nan"};
    EXPECT_EQ(ParseCommandLine(4, Ended).Args, (std::vector<std::string>{"-nan"}));
    const char* Bad[] = {"quorvel", "read-coils", "-inx"};
    EXPECT_THROW(ParseCommandLine(3, Bad), QuorvelCli::EUsageError) << "no float word: the option -i";
}

TEST(CliCommandLine, VersionWithOrWithoutACommand) {
    for (const std::vector<std::string>& Args : {std::vector<std::string>{"--version"},
                                                 {"-V"},
                                                 {"read-coils", "--version"},
                                                 {"serve", "-V", "-p", "x"}}) {
        SCOPED_TRACE(Args[0]);
        const TCliResult R = RunTool(Args);
        EXPECT_EQ(R.Exit, 0) << R;
        // The project's version (CMake's project()), then the library's own.
        EXPECT_TRUE(std::regex_match(R.Out, std::regex("quorvel [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                                       "Quorvel library [^\n]+\n")))
            << R;
        EXPECT_NE(R.Out.find(Quorvel::QuorvelVersion), std::string::npos) << R;
        EXPECT_EQ(R.Err, "") << R;
    }
    // The tool's help mentions it (wrapped as the width falls).
    std::string Help = RunTool({"--help"}).Out;
    std::replace(Help.begin(), Help.end(), '\n', ' ');
    EXPECT_NE(Help.find("'quorvel --version' (or -V) prints the version."), std::string::npos) << Help;
}

// Mistakes with a close name get it; with none close, the message is as before.
TEST(CliCommandLine, MisspeltNamesGetTheClosestOne) {
    const struct {
        std::vector<std::string> Args;
        std::string Message; // the whole first line
    } Cases[] = {
        {{"read-coil", "0"}, "unknown command 'read-coil' (did you mean 'read-coils'?)"},
        {{"raed-coils", "0"}, "unknown command 'raed-coils' (did you mean 'read-coils'?)"},
        {{"read-hold", "0"}, "unknown command 'read-hold' (did you mean 'read-holding-registers'?)"},
        {{"help", "monitr"}, "unknown command 'monitr' (did you mean 'monitor'?)"},
        {{"monitr", "--help"}, "unknown command 'monitr' (did you mean 'monitor'?)"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"read"}, "unknown command 'read'"},
        {{"read-coils", "0", "--timout", "5"}, "unknown option '--timout' (did you mean '--timeout'?)"},
        {{"read-coils", "0", "--word-ordr=ABCD"},
         "unknown option '--word-ordr' (did you mean '--word-order'?)"},
        {{"read-coils", "0", "--frobnicate"}, "unknown option '--frobnicate'"},
        {{"read-coils", "0", "-x"}, "unknown option '-x'"},
        {{"read-coils", "0", "--parity", "evn"},
         "bad parity 'evn' (one of: none, odd, even; did you mean 'even'?)"},
        {{"read-coils", "0", "--parity", "mark"}, "bad parity 'mark' (one of: none, odd, even)"},
        {{"read-coils", "0", "-f", "flaot"},
         "bad format 'flaot' (one of: unsigned, signed, hex, binary, uint32, int32, float; did you mean "
         "'float'?)"},
        {{"read-coils", "0", "--word-order", "DCAB"},
         "bad word order 'DCAB' (one of: high-first, low-first, ABCD, CDAB, BADC, DCBA; did you mean "
         "'CDAB'?)"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Message);
        const TCliResult R = RunTool(C.Args);
        EXPECT_EQ(R.Exit, 2) << R;
        EXPECT_EQ(R.Err.substr(0, R.Err.find('\n')), "quorvel: " + C.Message) << R;
    }
}

// Too few arguments are named from the command's usage line.
TEST(CliCommandLine, MissingArgumentsAreNamed) {
    const struct {
        std::vector<std::string> Args;
        std::string Message;
        std::string Help;
    } Cases[] = {
        {{"read-coils"}, "'read-coils': missing START", "read-coils"},
        {{"write-register", "1"}, "'write-register': missing VALUE", "write-register"},
        {{"write-registers"}, "'write-registers': missing START VALUE", "write-registers"},
        {{"read-write-registers", "0", "1"},
         "'read-write-registers': missing WRITE_START VALUE",
         "read-write-registers"},
        {{"mask-write-register", "4"}, "'mask-write-register': missing AND OR", "mask-write-register"},
        {{"diag"}, "'diag': missing ACTION", "diag"},
        {{"read-file-record"}, "'read-file-record': missing FILE:RECORD:LENGTH", "read-file-record"},
        {{"items"}, "'items': missing FILE", "items"},
        {{"items", "map.dat", "add", "coil"}, "'items': missing ADDR", "items"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Message);
        const TCliResult R = RunTool(C.Args);
        EXPECT_EQ(R.Exit, 2) << R;
        EXPECT_EQ(R.Err, "quorvel: " + C.Message + "\nRun 'quorvel help " + C.Help + "' for help.\n") << R;
    }
}

// A port that is not there points to 'quorvel ports'; one the user may not
// open tells how to get the right, naming the group that owns the device.
TEST(CliCommandLine, PortErrorsSayTheNextStep) {
    const TCliResult Missing = RunTool({"read-coils", "0", "-p", "/dev/quorvel-no-such-port"});
    EXPECT_EQ(Missing.Exit, 2) << Missing;
    EXPECT_EQ(Missing.Err,
              "quorvel: cannot open port '/dev/quorvel-no-such-port': Could not open serial port "
              "(/dev/quorvel-no-such-port: No such file or directory); see 'quorvel ports' for "
              "the serial ports this machine has\n")
        << Missing;

    // A pty slave the user has no right to: made so by mode 0600 and, when the
    // test runs as root, by running the tool as nobody.
    QuorvelTest::TPtyPair Pty;
    ASSERT_EQ(chmod(Pty.SlavePath().c_str(), 0600), 0);
    std::vector<std::string> Argv;
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "no setpriv to run the tool as another user";
        Argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QUORVEL_CLI};
    } else {
        ASSERT_EQ(chmod(Pty.SlavePath().c_str(), 0), 0);
        Argv = {QUORVEL_CLI};
    }
    Argv.insert(Argv.end(), {"monitor", "-p", Pty.SlavePath()});
    const TCliResult Denied = TCliProcess::Run(Argv);
    EXPECT_EQ(Denied.Exit, 2) << Denied;
    struct stat Status {};
    ASSERT_EQ(stat(Pty.SlavePath().c_str(), &Status), 0);
    EXPECT_NE(Denied.Err.find("quorvel: cannot open port '" + Pty.SlavePath() + "': "), std::string::npos)
        << Denied;
    EXPECT_NE(Denied.Err.find(": Permission denied); add yourself to the '"), std::string::npos) << Denied;
    EXPECT_NE(Denied.Err.find("' group: sudo usermod -aG "), std::string::npos) << Denied;
    EXPECT_NE(Denied.Err.find(" $USER, then log in again\n"), std::string::npos) << Denied;
}

// One line per port, the path first: 'cut -d" " -f1' gives paths that name
// ports; a pty is no serial device and is not listed.
TEST(CliCommandLine, PortsShowThePathFirst) {
    QuorvelTest::TPtyPair Pty;
    const TCliResult R = RunTool({"ports"});
    EXPECT_EQ(R.Exit, 0) << R;
    std::istringstream Lines(R.Out);
    for (std::string L; std::getline(Lines, L);) {
        const std::string Path = L.substr(0, L.find(' '));
        EXPECT_EQ(Path.rfind("/dev/", 0), 0u) << L;
        EXPECT_TRUE(fs::exists(fs::symlink_status(Path))) << L;
        EXPECT_EQ(L.find(Pty.SlavePath()), std::string::npos) << L;
        // Nothing told, nothing after the path; something told, two spaces part it.
        EXPECT_TRUE(L == Path || L.compare(Path.size(), 2, "  ") == 0) << L;
    }
}

// The completion script, sourced in a bash of its own, offers what the tool
// takes: each case gives the words after the tool (the last is completed) and
// the candidates expected.
TEST(CliCommandLine, BashCompletionOffersTheToolsWords) {
    const std::string Script = fs::path(__FILE__).parent_path().parent_path().parent_path() /
                               "Tools/QuorvelCli/quorvel.bash-completion";
    ASSERT_TRUE(fs::exists(Script)) << Script;
    if (access("/bin/bash", X_OK) != 0)
        GTEST_SKIP() << "no bash";
    TScratchDir Dir;
    fs::create_directory(Dir.Path() + "/maps");
    std::ofstream(Dir.Path() + "/map.dat") << "";
    // The ports as 'quorvel ports | cut -d" " -f1' gives them, and their stable names.
    std::string Ports;
    {
        std::istringstream Lines(RunTool({"ports"}).Out);
        for (std::string L; std::getline(Lines, L);) {
            std::istringstream Words(L);
            std::string Path, Stable;
            Words >> Path >> Stable;
            Ports += (Ports.empty() ? "" : " ") + Path;
            if (Stable.rfind("/dev/serial/by-id/", 0) == 0)
                Ports += " " + Stable;
        }
    }
    const struct {
        std::vector<std::string> Words;
        std::string Expected; // the candidates, space-separated
    } Cases[] = {
        {{"read-c"}, "read-coils"},
        {{"read-coils", "0", "--tim"}, "--timeout"},
        {{"--rt"}, "--rtu --rts-hold"},
        {{"serve", "--it"}, "--items"},
        {{"pair", "--it"}, ""}, // pair takes no --items
        {{"read-coils", "-f", "u"}, "unsigned uint32"},
        {{"read-coils", "--format", "=", "i"}, "int32"}, // bash splits "--format=i" at the =
        {{"--word-order", ""}, "high-first low-first ABCD CDAB BADC DCBA"},
        {{"--word-order", "b"}, "BADC"}, // names match in any case, as the tool takes them
        {{"-p", "x", "--parity", "e"}, "even"},
        {{"diagnostics", "bus-m"}, "bus-message-count"},
        {{"-a", "1", "diag", "clear-"}, "clear-counters clear-overrun"},
        {{"help", "wri"}, "write-coil write-register write-coils write-registers write-file-record"},
        {{"items", "map.dat", "a"}, "add"},
        {{"items", "ma"}, "map.dat maps/"},
        {{"serve", "--items", "map."}, "map.dat"},
        {{"pair", "--links", "ma"}, "maps/"},
        {{"read-coils", "0", "-p", ""}, Ports},
        {{"read-coils", "0", "-p", "./ma"}, "./map.dat ./maps/"},
    };
    for (const auto& C : Cases) {
        std::string Words;
        for (const std::string& W : C.Words)
            Words += " '" + W + "'";
        SCOPED_TRACE(Words);
        // COMPREPLY printed one per line, directories marked as readline would mark them.
        const std::string Program = "source '" + Script + "' && cd '" + Dir.Path() + "' && COMP_WORDS=('" +
                                    QUORVEL_CLI + "'" + Words +
                                    ") && COMP_CWORD=" + std::to_string(C.Words.size()) +
                                    " && _quorvel && for W in \"${COMPREPLY[@]}\"; do [[ -d $W ]] && W=$W/; "
                                    "printf '%s\\n' \"$W\"; done";
        const TCliResult R = TCliProcess::Run({"/bin/bash", "--norc", "--noprofile", "-c", Program});
        ASSERT_EQ(R.Exit, 0) << R;
        // The shell lists files in no set order: candidates compare as sets.
        std::multiset<std::string> Got;
        std::istringstream Lines(R.Out);
        for (std::string L; std::getline(Lines, L);)
            Got.insert(L);
        std::multiset<std::string> Expected;
        std::istringstream Candidates(C.Expected);
        for (std::string W; Candidates >> W;)
            Expected.insert(W);
        EXPECT_EQ(Got, Expected) << R;
    }
}

} // namespace
