/*
 * Builds the tool's help in three forms (the overview, one command's help, and a roff manual page)
 * from two tables: the option groups in Groups() and the commands in Commands(). Each command
 * carries a bit mask of option groups, and each group carries one bit. CommandHelp prints only the
 * groups whose bit is in the command's mask, while ManPage prints every group. Plain text is
 * wrapped by Wrap at 79 columns, and roff text passes through Roff first. Client commands come
 * from ClientCommands(), and each one's details are followed by the shared ClientDescription.
 */
#include "HelpText.h"

#include "CliArguments.h"
#include "ClientCommands.h"
#include "MonitorCommand.h"

#include <Quorvel.h>

#include <vector>

namespace QuorvelCli {

namespace {

// One option entry. Names is the synopsis line, printed after two spaces in GroupText or as a bold
// .TP tag in the manual. Text is the description, wrapped at indent 6 in plain help and used as
// the .TP body in the manual.
struct THelpOption {
    const char* Names;
    const char* Text;
};

// Group is the single bit that CommandHelp tests against a command's Groups mask, and Title heads
// the block. Entries appear in the order of Table, both in a command's help and in the manual's
// OPTIONS section.
struct THelpGroup {
    unsigned Group;
    const char* Title;
    std::vector<THelpOption> Options;
};

// The table is a function-local static, built once on the first call (C++ guarantees this
// initialisation runs only once, even with threads). It is returned by reference, so every caller
// walks the same vector without copying it.
const std::vector<THelpGroup>& Groups() {
    static const std::vector<THelpGroup> Table = {
        {ogLine,
         "Line options",
         {
             {"-p, --port NAME",
              "the serial port: a path (any name with a '/', relative ones from the working directory), "
              "COMn for /dev/ttyS(n-1), a bare name under /dev, or a name 'quorvel ports' lists (default: "
              "$QUORVEL_PORT). The port is locked with flock() while the command runs; one that another "
              "program has locked is refused (status 2). Or a TCP port, tcp://HOST:PORT (HOST a name, an "
              "IPv4 address or an [IPv6] one in brackets): a client connects there, serve listens there "
              "(tcp://0.0.0.0:PORT on every address) and serves many clients at once; the serial-line "
              "options mean nothing there and are ignored, with a note; a refused or failed connection is a "
              "port that cannot be opened (status 2)"},
             {"--port-fd N", "use the inherited, already open descriptor N instead of opening a port"},
             {"-b, --baud RATE", "bits per second, any rate the port takes (default 19200)"},
             {"--data-bits 7|8", "data bits per character (default 8)"},
             {"--parity none|odd|even",
              "parity (default even; a pseudo-terminal has none, whatever is asked)"},
             {"--stop-bits 1|2", "stop bits (default 1)"},
             {"-m, --mode rtu|ascii|tcp, --rtu, --ascii, --tcp",
              "the transmission mode (default rtu; tcp on a tcp:// port). tcp is Modbus TCP (the MBAP "
              "header, no check), on tcp:// ports only; rtu or ascii on a tcp:// port carries those frames "
              "over TCP, as a serial device server does"},
             {"--frame-end length|silence",
              "RTU: how a frame ends (default length): as soon as its bytes make a whole frame of the "
              "length its function code tells, with a good CRC, and by silence where no length can be "
              "told; a pause of --silent-interval character times parts two transmissions, so a frame "
              "after it is taken whatever came before, and a frame that needed such a pause to complete "
              "is taken once the line stays silent after it; each frame is then sent --silent-interval "
              "character times after the last byte on the line; 'silence' waits the silence after every "
              "frame, as the library does by default"},
             {"--reopen",
              "when the port goes away (an adapter pulled), wait for it to come back at the same name, "
              "checking every second, and carry on; without it the command ends with status 1 and one "
              "line naming the port and the reason"},
             {"--silent-interval N",
              "RTU: character times of silence that end a frame; ASCII: ms of silence allowed inside a "
              "frame; silence never ends a frame in less than 16 ms (default 4). With --frame-end length "
              "also the gap kept before each frame sent: 4 keeps the standard's 3.5 on a bus, 0 sends at "
              "once on a point-to-point link where nobody else listens"},
         }},
        {ogConnection,
         "Connection options",
         {
             {"-t, --timeout MS", "wait this long for the first byte of a reply (default 1000)"},
             {"--send-timeout MS", "longest wait for one frame to be written (default 1000)"},
             {"--attempts N",
              "attempts per request: a request with no reply or a damaged one is sent again, up to "
              "N times in all (default 1)"},
             {"--refetch-delay MS", "pause after every attempt (default 0)"},
             {"--turnaround-delay MS",
              "pause after a broadcast, for the servers to carry it out (default 100)"},
             {"--echo", "the line echoes every frame sent (two-wire adapters); the echo is removed"},
             {"--flow none|rts-toggle|rts-cts|dtr-dsr", "flow control (default none); rts-toggle raises RTS "
                                                        "around each frame for RS-485 converters"},
             {"--rts-hold MS", "with rts-toggle, how long RTS stays up after the last byte (default 0)"},
             {"--no-rts, --no-dtr", "hold RTS or DTR low (both are raised by default)"},
             {"--input-buffer N, --output-buffer N", "port buffer sizes in bytes (default 1024)"},
             {"--priority LEVEL", "the line thread's priority: idle, lowest, lower, normal, higher, highest, "
                                  "time-critical (default normal)"},
         }},
        {ogClient,
         "Client options",
         {
             {"-a, --address N", "the server's unit address, 0..247; 0 broadcasts (default 1)"},
             {"--broadcast", "send to address 0: every server carries out the write and none replies"},
             {"-c, --count N",
              "send the request N times; 0 repeats until interrupted (default 1). A poll "
              "(N other than 1) ends, at its count, a stop or Ctrl+C, with a summary line "
              "(sent, answered, timeouts, exceptions, response min/avg/max in ms): on stdout, "
              "on stderr with --csv, none with --json"},
             {"-i, --interval MS", "time from the start of one request to the next (default 1000)"},
             {"--max-timeouts N", "stop polling once more than N attempts in a row went unanswered"},
             {"-f, --format FORMAT",
              "register values as unsigned, signed, hex, binary (16 bits each), or uint32, "
              "int32, float (two registers each; COUNT and written values count those); any case, and "
              "uint16, int16, bin, hexadecimal, float32 too"},
             {"--word-order ORDER",
              "how a 32-bit value lies in its two registers, its bytes A (most significant) to D: "
              "high-first or ABCD (the default), low-first or CDAB, or with the bytes of each register "
              "swapped BADC or DCBA; any case"},
             {"--connect-timeout MS", "TCP ports: wait this long for the connection (default 3000)"},
             {"--in-flight N",
              "Modbus TCP: up to N requests on the way at once (1..64, default 1), their replies matched "
              "by transaction identifier. A poll sends each request --interval after the one before, "
              "without waiting for earlier replies while fewer than N wait (--interval 0 keeps N on the "
              "way), and shows the outcomes in order; not with --frames"},
             {"--frames",
              "show every frame sent and received, with its summary (a Modbus TCP frame's with its "
              "transaction identifier, \"tid N\")"},
             {"--json", "print one JSON object per request instead of text; with --frames each frame's line "
                        "bytes are hex pairs (\"bytes\"), an ASCII frame's text is \"ascii\" and a Modbus "
                        "TCP frame's transaction identifier \"tid\""},
             {"--csv",
              "print the values read as CSV: a header (time, the address of each value, error), then "
              "one line per poll with its local time (YYYY-MM-DD HH:MM:SS.mmm), the values in --format "
              "(coils and inputs 0 or 1) and an empty error; a failed poll has empty values and its "
              "error. For the read commands only; not with --json or --frames"},
         }},
        {ogCustom,
         "Custom request options",
         {{"--promiscuous", "take the first valid frame from any unit as the reply"}}},
        {ogServe,
         "Server options",
         {
             {"--items FILE", "answer from the item map FILE (the demo's ServerItems.dat format)"},
             {"--sample", "answer from the built-in sample map, whose inputs change over time"},
             {"-a, --address N", "the unit address to answer, 1..247 (default 1)"},
             {"-q, --quiet", "print no line per request"},
             {"--max-clients N",
              "TCP ports: serve up to N clients at once (1..1024, default 32); one more is accepted and "
              "closed at once"},
             {"--idle-timeout MS",
              "TCP ports: drop a client that sends nothing for MS ms (default 0: never)"},
             {"--json", "print one JSON object per request instead of lines of text: time, unit, function, "
                        "request, status (normal, exception, broadcast, no reply, other unit, bad check), "
                        "exception and message, reply, notes (what the server did); in Modbus TCP the "
                        "transaction identifier (tid) too"},
         }},
        {ogMonitor,
         "Monitor options",
         {
             {"--gap MS",
              "the silence that ends a frame (RTU default: the silent interval in character times, at "
              "least 16 ms; ASCII: 1000 ms before an unfinished frame is shown as incomplete)"},
             {"--json", "print one JSON object per frame instead of text"},
         }},
        {ogPair,
         "Pair options",
         {
             {"--links DIR",
              "also create the links DIR/a and DIR/b (and DIR/tap) to the ports, removed at exit if they "
              "still lead there; links of a running pair are refused, links whose port is gone are taken "
              "over"},
             {"--tap",
              "a third port that receives a copy of everything either side sends, for 'quorvel monitor'"},
         }},
        {ogItems,
         "Item options",
         {
             {"--min N, --max N", "the range a client may write into a holding register (default 0..65535)"},
             {"--read-only", "a client may not write the coil or holding register"},
             {"--writable", "a client may write the coil or holding register again (an add over an existing "
                            "item keeps its value, --read-only, --min and --max unless given)"},
             {"--force", "let 'sample' overwrite an existing file (without it, 'sample' refuses one)"},
         }},
        {ogHelp,
         "Help options",
         {
             {"--man", "print the manual page (roff) instead"},
             {"-o, --output FILE", "write the help to FILE instead of standard output"},
         }},
    };
    return Table;
}

// Groups is a mask of option-group bits. The value 0 means the command takes no options, and Usage
// then leaves out " [OPTIONS]"; of the entries built in Commands, only ports has 0.
struct THelpCommand {
    std::string Name;
    std::string Arguments;
    std::string Summary;
    std::string Description;
    unsigned Groups;
};

// Appended after each client command's Details with one space between them, so every client
// command's help ends with the addressing, polling and exit-status rules.
const char* ClientDescription =
    "Opens the port, sends the request to the server at --address, prints the reply and closes the port. "
    "Addresses and counts are decimal or 0x hex. With --count the request is repeated (polling). A normal "
    "reply "
    "gives exit status 0; no reply, a damaged or unmatched reply, or an exception reply (shown with its "
    "text) "
    "gives 1.";

// Unlike Groups(), this list is rebuilt on every call. Its order sets the order of the overview's
// command table, the manual's SYNOPSIS and its COMMANDS section: ports, then the client commands,
// then serve, monitor, pair, items and help.
std::vector<THelpCommand> Commands() {
    std::vector<THelpCommand> List;
    List.push_back(
        {"ports", "", "list the machine's serial ports",
         "Lists the machine's real serial devices, one a line: the path first, then where the system "
         "tells them its stable name under /dev/serial/by-id, its driver, and the USB adapter's vendor "
         "and product IDs and names. Stable names whose device is missing get lines of their own. Any "
         "path or stable name may be given to --port.",
         0});
    // Every client command gets the line, connection and client groups. Only the one named
    // "custom" also gets ogCustom, so --promiscuous shows in its help alone.
    for (const auto& C : ClientCommands())
        List.push_back(
            {C.Name, C.Arguments, C.Summary, std::string(C.Details) + " " + ClientDescription,
             ogLine | ogConnection | ogClient | (std::string(C.Name) == "custom" ? ogCustom : 0u)});
    // The serve description is long prose, and Wrap lays it out. Its numbers (function codes,
    // sample register behaviour) are the help's own text, so they must be kept in step with what
    // serve does by hand.
    List.push_back(
        {"serve", "", "a Modbus server (simulator) on the port",
         "Answers read coils, read discrete inputs, read holding and input registers, and the single and "
         "multiple writes of coils and registers (functions 01 to 06, 0F, 10) from an item map: --items "
         "FILE, "
         "or --sample for a built-in map whose values change (input register 0 counts seconds, 1 follows a "
         "sine wave from 0 to 1000, 2 a triangle from 0 to 100; one of discrete inputs 0..7 is on at a time, "
         "walking once a second; coils 0..9 and holding registers 0..15 take any value, holding register 100 "
         "takes 0..2000). An item that is not in the map, or not writeable, is refused with exception 02; a "
         "value outside a holding register's range with exception 03. Both also answer mask write register "
         "(16) and read/write multiple registers (17) on the map's holding registers, and diagnostics (08) "
         "from the line's counters (bus, server and error counts, listen-only mode). The sample answers "
         "every other function a client sends as well: read exception status (07, the eight bits are coils "
         "0..7), report server ID (11, \"Quorvel-Sample-Server\", run indicator ON), and read and write "
         "file record (14, 15: file 1, records 0..99, record r starting as 3000 + r); with --items those "
         "four, and every other function, are refused with exception 01 (a map holds no status, identity "
         "or files). Every request, reply and refusal is printed. Writes change the map in memory only. "
         "Runs until SIGINT or SIGTERM.",
         ogLine | ogConnection | ogServe});
    List.push_back({"monitor", "", "a passive bus monitor",
                    "Opens the port read-only and never sends anything. Prints every frame on the line: the "
                    "time of its first "
                    "byte, whether its check (CRC or LRC) is good, its line bytes, and a summary (request or "
                    "reply by its "
                    "shape and by the request before it; unit, function and fields). RTU frames end with "
                    "line silence (see "
                    "--gap); frames sent back to back are told apart by their shapes and CRCs. ASCII frames "
                    "run from ':' to "
                    "CR LF. Runs until SIGINT or SIGTERM.",
                    ogLine | ogMonitor});
    List.push_back(
        {"pair", "", "a virtual null-modem cable",
         "Creates two pseudo-terminals joined like the two ends of a null-modem cable, prints their paths on "
         "standard output, one per line (with --tap a third), then READY, and relays bytes until SIGINT or "
         "SIGTERM. Try everything without hardware: 'quorvel serve --sample -p A' on one end, requests or "
         "the demo "
         "on the other. A pseudo-terminal has no parity and no modem lines.",
         ogPair});
    List.push_back({"items", "FILE [list | add KIND ADDR [VALUE] | remove KIND ADDR | sample]",
                    "show or edit an item map file",
                    "Lists an item map file (the default), adds an item or changes one (what the command "
                    "does not name stays), removes one, or writes the sample map. "
                    "KIND is coil, discrete-input, holding-register or input-register. The file holds 10 "
                    "bytes per item; a "
                    "damaged record is skipped with a message, a trailing partial record ignored.",
                    ogItems});
    List.push_back({"help", "[COMMAND]", "this help, or a command's",
                    "Prints the help, or the manual page with --man.", ogHelp});
    return List;
}

// Greedy word wrap. Text is cut at single spaces into words, each output line starts with Indent
// spaces, and a line is flushed when the next word would push it past Width. A word wider than
// Width still goes whole onto a line of its own. Newlines inside Text are not treated specially.
std::string Wrap(const std::string& Text, std::size_t Indent, std::size_t Width = 79) {
    std::string Out;
    std::string Line(Indent, ' ');
    std::size_t Start = 0;
    while (Start < Text.size()) {
        std::size_t End = Text.find(' ', Start);
        if (End == std::string::npos)
            End = Text.size();
        const std::string Word = Text.substr(Start, End - Start);
        // The check Line.size() > Indent means the line already holds a word, so the first word of
        // a line is always placed, however long it is. Example with Width 79: a line of 75
        // characters and a 4-letter word gives 75 + 1 + 4 = 80 > 79, so the line is flushed and
        // the word starts a new one.
        if (Line.size() > Indent && Line.size() + 1 + Word.size() > Width) {
            Out += Line + "\n";
            Line = std::string(Indent, ' ');
        }
        // A separating space is added only once the line holds a word, so no line starts with a
        // space after its indent.
        Line += (Line.size() > Indent ? " " : "") + Word;
        // Skipping one past End steps over the space. For the last word End is Text.size(), so
        // Start becomes size + 1 and the loop ends.
        Start = End + 1;
    }
    // The last line is always appended with a newline, so even an empty Text yields the Indent
    // spaces and a newline.
    return Out + Line + "\n";
}

// Gives e.g. "quorvel items FILE [list | ...] [OPTIONS]" for items and just "quorvel ports" for
// ports, whose mask is 0. The same string feeds the plain help and, escaped, the manual's SYNOPSIS
// and COMMANDS.
std::string Usage(const THelpCommand& C) {
    return "quorvel " + C.Name + (C.Arguments.empty() ? "" : " " + C.Arguments) +
           (C.Groups != 0 ? " [OPTIONS]" : "");
}

// Prints the title with a colon, then each option's names indented two columns and its text
// wrapped at six, so descriptions sit under their names.
std::string GroupText(const THelpGroup& G) {
    std::string Out = G.Title + std::string(":\n");
    for (const auto& O : G.Options)
        Out += "  " + std::string(O.Names) + "\n" + Wrap(O.Text, 6);
    return Out;
}

// Lists the diagnostics actions from DiagnosticNames(), each name padded to 24 columns after two
// spaces so the meanings line up in one column.
std::string DiagnosticsText() {
    std::string Out = "Diagnostics actions:\n";
    for (const auto& D : DiagnosticNames())
        Out +=
            "  " + std::string(D.Name) + std::string(24 - std::string(D.Name).size(), ' ') + D.Meaning + "\n";
    return Out;
}

// Printed in three places: the overview, the help of any command whose mask holds ogClient, and
// the manual's EXIT STATUS section.
const char* ExitStatusText =
    "Exit status: 0 for a normal reply; 1 for no reply, a damaged or unmatched reply, or an "
    "exception reply; 2 for a mistake on the command line or a port or file that cannot be "
    "opened.";

// Roff: a backslash is \e, a hyphen in an option is \-, and a line may not start with a dot.
std::string Roff(const std::string& Text) {
    std::string Out;
    // Every hyphen is escaped, including those in prose, so roff never turns one into a
    // typographic dash. Backslashes are doubled up as \e so they print literally.
    for (const char C : Text) {
        if (C == '\\')
            Out += "\\e";
        else if (C == '-')
            Out += "\\-";
        else
            Out += C;
    }
    // Roff reads a line that starts with '.' or '\'' as a request. The zero-width "\&" in front
    // makes it text. Only the first character of the whole string is checked, not the characters
    // after any newline inside it.
    if (!Out.empty() && (Out[0] == '.' || Out[0] == '\''))
        Out = "\\&" + Out;
    return Out;
}

} // namespace

// The overview: the usage line, a paragraph naming the library version, the command table,
// pointers to per-command help, the exit status and examples. Every paragraph goes through Wrap at
// indent 0.
std::string ToolHelp() {
    std::string Out = "usage: quorvel COMMAND [ARGUMENTS] [OPTIONS]\n\n";
    Out += Wrap(
        "A Modbus serial-line (RTU and ASCII) client, server simulator, bus monitor and virtual null-modem, "
        "built on the Quorvel library " +
            std::string(Quorvel::QuorvelVersion) + ".",
        0);
    Out += "\nCommands:\n";
    for (const auto& C : Commands())
        Out +=
            "  " + C.Name + std::string(C.Name.size() < 24 ? 24 - C.Name.size() : 1, ' ') + C.Summary + "\n";
    Out += '\n';
    Out += Wrap(
        "Run 'quorvel help COMMAND' (or 'quorvel COMMAND --help') for a command's arguments and options. "
        "Options may stand anywhere after 'quorvel'. 'quorvel --version' (or -V) prints the version.",
        0);
    Out += '\n' + Wrap(ExitStatusText, 0);
    Out += "\nExamples:\n"
           "  quorvel pair --links /tmp/quorvel\n"
           "  quorvel serve --sample -p /tmp/quorvel/a -a 17\n"
           "  quorvel read-input-registers 0 3 -p /tmp/quorvel/b -a 17 --count 0\n"
           "  quorvel read-holding-registers 100 -p /dev/ttyUSB0 -b 9600 --parity none -a 5 --json\n"
           "  quorvel write-registers 20 3.14 -p /dev/ttyUSB0 -a 5 --format float --word-order low-first\n";
    return Out;
}

// "diag" is taken as "diagnostics". The first command whose name matches builds the text, and an
// unknown name gives nullopt, which the header documents.
std::optional<std::string> CommandHelp(const std::string& Name) {
    const std::string Wanted = Name == "diag" ? "diagnostics" : Name;
    for (const auto& C : Commands()) {
        if (C.Name != Wanted)
            continue;
        // Summary and description become one wrapped paragraph joined by ". ", since summaries
        // carry no final stop.
        std::string Out = "usage: " + Usage(C) + "\n\n" + Wrap(C.Summary + ". " + C.Description, 0);
        // Only diagnostics gets the table of its action names, placed before its option groups.
        if (C.Name == "diagnostics")
            Out += '\n' + DiagnosticsText();
        for (const auto& G : Groups()) {
            // Groups are listed in Groups() order, not the order of the bits in the mask, and only
            // those the command's mask selects.
            if ((C.Groups & G.Group) != 0)
                Out += '\n' + GroupText(G);
        }
        // Only commands with the client group get the exit-status paragraph. The others (serve,
        // monitor, pair, items, help, ports) do not.
        if (C.Groups & ogClient)
            Out += '\n' + Wrap(ExitStatusText, 0);
        return Out;
    }
    return std::nullopt;
}

// The whole manual page. The .TH date field is left empty and the library version goes in the
// source field. It then has sections for every command, the diagnostics actions, every option
// group as an .SS subsection, the exit status and examples.
std::string ManPage() {
    std::string Out =
        ".TH QUORVEL 1 \"\" \"Quorvel " + std::string(Quorvel::QuorvelVersion) + "\" \"User Commands\"\n";
    // Written directly rather than through Roff, so its hyphen is already escaped as \-.
    Out += ".SH NAME\nquorvel \\- Modbus serial-line client, simulator, bus monitor and virtual null-modem\n";
    Out += ".SH SYNOPSIS\n";
    // Each usage line is set in bold, with .br forcing a break so the synopsis gives one line per
    // command.
    for (const auto& C : Commands())
        Out += ".B " + Roff(Usage(C)) + "\n.br\n";
    Out +=
        ".SH DESCRIPTION\n" +
        Roff("quorvel speaks Modbus RTU and ASCII on a serial line through the Quorvel library. Options may "
             "stand anywhere after the command name; numbers are decimal or 0x hex.") +
        "\n.SH COMMANDS\n";
    for (const auto& C : Commands()) {
        // Each command becomes a tagged paragraph: its escaped usage as the tag, and summary plus
        // description as the body. roff does the filling here, not Wrap.
        Out += ".TP\n.B " + Roff(Usage(C)) + "\n" + Roff(C.Summary + ". " + C.Description) + "\n";
    }
    Out += ".SH DIAGNOSTICS ACTIONS\n";
    for (const auto& D : DiagnosticNames())
        Out += ".TP\n.B " + Roff(D.Name) + "\n" + Roff(D.Meaning) + "\n";
    Out += ".SH OPTIONS\n";
    // Unlike CommandHelp, the manual lists every group, each under its title as a subsection.
    for (const auto& G : Groups()) {
        Out += ".SS " + Roff(G.Title) + "\n";
        for (const auto& O : G.Options)
            Out += ".TP\n.B " + Roff(O.Names) + "\n" + Roff(O.Text) + "\n";
    }
    Out += ".SH EXIT STATUS\n" + Roff(ExitStatusText) + "\n";
    Out += ".SH EXAMPLES\n.nf\n";
    // The examples go through Roff as one string, so their hyphens are escaped, but only the first
    // line is checked for a leading dot. The enclosing .nf/.fi stops filling, so each example
    // keeps its own line.
    Out +=
        Roff("quorvel pair --links /tmp/quorvel\n"
             "quorvel serve --sample -p /tmp/quorvel/a -a 17\n"
             "quorvel read-input-registers 0 3 -p /tmp/quorvel/b -a 17 --count 0\n"
             "quorvel write-registers 20 3.14 -p /dev/ttyUSB0 -a 5 --format float --word-order low-first\n");
    Out += ".fi\n";
    return Out;
}

} // namespace QuorvelCli
