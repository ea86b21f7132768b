// The tool's pieces that need no line: value formats, frame checks, splitting
// and summaries, and the command line. (The item map file is Common/ItemMap.h,
// tested in Tests/Common.)

#include "CliArguments.h"
#include "FrameDecoder.h"
#include "HelpText.h"
#include "ValueFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace QuorvelCli;
using Quorvel::TRegValues;

TEST(CliValueFormat, RegistersShownInEachFormat) {
    struct TCase {
        TRegValues Registers;
        TValueFormat Format;
        TWordOrder Order;
        std::vector<std::string> Text;
    };
    const TCase Cases[] = {
        {{0, 65535}, vfUnsigned, woHighFirst, {"0", "65535"}},
        {{0x8000, 0xFFFF, 1}, vfSigned, woHighFirst, {"-32768", "-1", "1"}},
        {{0xBEEF}, vfHex, woHighFirst, {"0xBEEF"}},
        {{5}, vfBinary, woHighFirst, {"0b0000000000000101"}},
        {{0x0001, 0x0002}, vfUInt32, woHighFirst, {"65538"}},
        {{0x0001, 0x0002}, vfUInt32, woLowFirst, {"131073"}},
        {{0xFFFE, 0x7960}, vfInt32, woHighFirst, {"-100000"}},
        {{0x7960, 0xFFFE}, vfInt32, woLowFirst, {"-100000"}},
        {{0x4048, 0xF5C3, 0xC000, 0x0000}, vfFloat, woHighFirst, {"3.14", "-2"}},
        {{0xF5C3, 0x4048}, vfFloat, woLowFirst, {"3.14"}},
        {{0x7FC0, 0x0000}, vfFloat, woHighFirst, {"nan"}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(ValueFormatName(C.Format)) + (C.Order == woLowFirst ? " low-first" : ""));
        std::vector<std::string> Text;
        for (const auto& S : ShowRegisters(C.Registers, C.Format, C.Order))
            Text.push_back(S.Text);
        EXPECT_EQ(Text, C.Text);
        // What is shown reads back as the same registers (NaN aside).
        if (C.Text[0] != "nan") {
            EXPECT_EQ(ParseRegisterValues(Text, C.Format, C.Order), C.Registers);
        }
    }
    // JSON gets numbers, and strings where JSON has no number for it.
    EXPECT_EQ(ShowRegisters({0xBEEF}, vfHex, woHighFirst)[0].Json, "\"0xBEEF\"");
    EXPECT_EQ(ShowRegisters({0x7F80, 0}, vfFloat, woHighFirst)[0].Json, "\"inf\"");
}

TEST(CliValueFormat, TypedValuesAndTheirMistakes) {
    EXPECT_EQ(ParseRegisterValues({"1,0x10", "-1", "0b101"}, vfUnsigned, woHighFirst),
              (TRegValues{1, 16, 65535, 5}));
    EXPECT_EQ(ParseRegisterValues({"ff"}, vfHex, woHighFirst), TRegValues{255});
    EXPECT_EQ(ParseRegisterValues({"11"}, vfBinary, woHighFirst), TRegValues{3});
    EXPECT_EQ(ParseBitValues({"on,0", "101"}), (Quorvel::TBitValues{true, false, true, false, true}));
    for (const std::string Bad : {"65536", "-32769", "x", "0b2", ""})
        EXPECT_THROW(ParseRegisterValues({Bad}, vfUnsigned, woHighFirst), EUsageError) << Bad;
    EXPECT_THROW(ParseRegisterValues({"4294967296"}, vfUInt32, woHighFirst), EUsageError);
    EXPECT_THROW(ParseRegisterValues({"1.5x"}, vfFloat, woHighFirst), EUsageError);
    EXPECT_THROW(ParseBitValues({"2"}), EUsageError);
}

TEST(CliFrames, ChecksOfKnownFrames) {
    // Modbus Application Protocol V1.1b3's read-holding-registers example;
    // CRC and LRC as pymodbus computes them.
    EXPECT_TRUE(RtuCheckGood({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}));
    EXPECT_FALSE(RtuCheckGood({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x87, 0x76}));
    EXPECT_FALSE(RtuCheckGood({0x11, 0x03, 0x00}));
    const std::string Ascii = ":1103006B00037E\r\n";
    const auto Binary = DecodeAsciiFrame(TBytes(Ascii.begin(), Ascii.end()));
    ASSERT_TRUE(Binary);
    EXPECT_EQ(*Binary, (TBytes{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x7E}));
    EXPECT_TRUE(AsciiCheckGood(*Binary));
    for (const std::string Bad : {":1103006B00037\r\n", ":1103006B00037E\n", "1103006B00037E\r\n"})
        EXPECT_FALSE(DecodeAsciiFrame(TBytes(Bad.begin(), Bad.end()))) << Bad;
    // A character that is no hex digit yields some byte, as the library's
    // receiver reads it, and the LRC judges: "G3" reads as 0x03 (G's value 16
    // drops out of the high nibble), so this frame passes as a server would
    // take it, while "G4" fails its check.
    for (const auto& [Text, Good] :
         {std::pair{":11G3006B00037E\r\n", true}, {":11G4006B00037E\r\n", false}}) {
        const std::string Line = Text;
        const auto Read = DecodeAsciiFrame(TBytes(Line.begin(), Line.end()));
        ASSERT_TRUE(Read) << Line;
        EXPECT_EQ(AsciiCheckGood(*Read), Good) << Line;
    }
}

TEST(CliFrames, BurstsSplitAtFrameBoundaries) {
    const TBytes Request = {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87};
    const TBytes Reply = {0x11, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64, 0xC8, 0xBA};
    TBytes Both = Request;
    Both.insert(Both.end(), Reply.begin(), Reply.end());
    EXPECT_EQ(SplitRtuBurst(Both), (std::vector<TBytes>{Request, Reply}));
    EXPECT_EQ(SplitRtuBurst(Request), std::vector<TBytes>{Request});
    // Damage keeps the burst whole: nothing in it is a frame of its own.
    TBytes Damaged = Both;
    Damaged[7] ^= 0xFF;
    EXPECT_EQ(SplitRtuBurst(Damaged), std::vector<TBytes>{Damaged});
    EXPECT_TRUE(SplitRtuBurst({}).empty());
}

// Pauses inside a burst, shorter than the silence that ended it but at least
// the standard's silent interval, separate frames by length: a good frame after a
// pause stands on its own whatever came before it, and no frame is taken
// across a pause unless silence or a good frame follows it. Each burst is
// written in pieces with a pause between them; the split with those pauses,
// and without them (the pauses unseen). CRCs by pymodbus.
TEST(CliFrames, PausesInsideABurstSeparateFrames) {
    const TBytes Request = {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87};
    const TBytes Reply = {0x11, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64, 0xC8, 0xBA};
    const TBytes BadRequest = {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x88};
    // Write single register of unit 1: its last byte is the request's address.
    const TBytes Write = {0x01, 0x06, 0x00, 0x01, 0x00, 0x24, 0xD8, 0x11};
    // Write single register of unit 17, whose last four bytes are a read
    // exception status request of unit 17 with a good CRC of its own.
    const TBytes WriteHead = {0x11, 0x06, 0xDA, 0xF7};
    const TBytes ExceptionStatus = {0x11, 0x07, 0x4C, 0x22};
    auto Slice = [](const TBytes& Bytes, std::size_t From, std::size_t To) {
        return TBytes(Bytes.begin() + static_cast<std::ptrdiff_t>(From),
                      Bytes.begin() + static_cast<std::ptrdiff_t>(To));
    };
    auto Cat = [](std::initializer_list<TBytes> Pieces) {
        TBytes All;
        for (const TBytes& P : Pieces)
            All.insert(All.end(), P.begin(), P.end());
        return All;
    };
    const TBytes Junk = {0x00, 0x00};
    struct TCase {
        const char* Name;
        std::vector<TBytes> Pieces;
        std::vector<TBytes> WithPauses;
        std::vector<TBytes> WithoutPauses;
    };
    const TCase Cases[] = {
        {"a truncated request, then a reply",
         {Slice(Request, 0, 5), Reply},
         {Slice(Request, 0, 5), Reply},
         {Cat({Slice(Request, 0, 5), Reply})}},
        {"one byte, then a request", {{0x11}, Request}, {{0x11}, Request}, {Cat({{0x11}, Request})}},
        {"two bytes, then a request",
         {{0x11, 0x03}, Request},
         {{0x11, 0x03}, Request},
         {Cat({{0x11, 0x03}, Request})}},
        {"three bytes, then a request",
         {{0x11, 0x03, 0x00}, Request},
         {{0x11, 0x03, 0x00}, Request},
         {Cat({{0x11, 0x03, 0x00}, Request})}},
        {"a bad CRC, then a reply", {BadRequest, Reply}, {BadRequest, Reply}, {Cat({BadRequest, Reply})}},
        {"noise, then a write",
         {{0xFF, 0xFF, 0x00, 0xFF, 0x55}, Write},
         {{0xFF, 0xFF, 0x00, 0xFF, 0x55}, Write},
         {Cat({{0xFF, 0xFF, 0x00, 0xFF, 0x55}, Write})}},
        {"an unknown function with a bad CRC, then a request",
         {{0x11, 0x41, 0xDE, 0xAD, 0xCD, 0x12}, Request},
         {{0x11, 0x41, 0xDE, 0xAD, 0xCD, 0x12}, Request},
         {Cat({{0x11, 0x41, 0xDE, 0xAD, 0xCD, 0x12}, Request})}},
        {"two pieces of noise, then a request",
         {{0xFF, 0x00}, {0x11, 0x03, 0x00}, Request},
         {{0xFF, 0x00, 0x11, 0x03, 0x00}, Request},
         {Cat({{0xFF, 0x00, 0x11, 0x03, 0x00}, Request})}},
        {"a request and two bytes, then a reply",
         {Cat({Request, {0x11, 0x03}}), Reply},
         {Request, {0x11, 0x03}, Reply},
         {Request, Cat({{0x11, 0x03}, Reply})}},
        // The next frame's first byte would complete the truncated write with
        // a good CRC.
        {"a write cut before its last byte, then a request",
         {Slice(Write, 0, 7), Request},
         {Slice(Write, 0, 7), Request},
         {Write, Slice(Request, 1, 8)}},
        // A good frame after a pause is not swallowed even where the bytes
        // before it would make a good frame with it.
        {"the head of a write, then a frame that would complete it",
         {WriteHead, ExceptionStatus},
         {WriteHead, ExceptionStatus},
         {Cat({WriteHead, ExceptionStatus})}},
        // Stalls inside a frame: it is whole when silence ends it or a good
        // frame follows it, and no frame otherwise.
        {"a request with stalls, then the burst's end",
         {Slice(Request, 0, 3), Slice(Request, 3, 6), Slice(Request, 6, 8)},
         {Request},
         {Request}},
        {"a request with a stall, then a reply right behind it",
         {Slice(Request, 0, 4), Cat({Slice(Request, 4, 8), Reply})},
         {Request, Reply},
         {Request, Reply}},
        {"a request with a stall, then bytes that are no frame",
         {Slice(Request, 0, 4), Cat({Slice(Request, 4, 8), Junk})},
         {Cat({Request, Junk})},
         {Request, Junk}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TBytes Burst;
        std::vector<std::size_t> Pauses;
        for (const TBytes& Piece : C.Pieces) {
            if (!Burst.empty())
                Pauses.push_back(Burst.size());
            Burst.insert(Burst.end(), Piece.begin(), Piece.end());
        }
        EXPECT_EQ(SplitRtuBurst(Burst, Pauses), C.WithPauses);
        EXPECT_EQ(SplitRtuBurst(Burst), C.WithoutPauses);
    }
}

TEST(CliFrames, SummariesByRole) {
    struct TCase {
        TBytes Frame; // without the check
        TFrameRole Role;
        std::string Summary;
    };
    const TCase Cases[] = {
        {{0x11, 0x01, 0x00, 0x13, 0x00, 0x25}, frRequest, "request unit 17: read coils start 19 count 37"},
        {{0x11, 0x01, 0x01, 0xCD}, frReply, "reply unit 17: read coils 1 byte: 1 0 1 1 0 0 1 1"},
        {{0x11, 0x05, 0x00, 0xAC, 0xFF, 0x00}, frRequest, "request unit 17: write single coil 172 = on"},
        {{0x11, 0x05, 0x00, 0xAC, 0x12, 0x34},
         frRequest,
         "request unit 17: write single coil 172 = invalid value 0x1234"},
        {{0x11, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01},
         frRequest,
         "request unit 17: write multiple coils start 19 count 10: 1 0 1 1 0 0 1 1 1 0"},
        {{0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02},
         frRequest,
         "request unit 17: write multiple registers start 1 count 2: 10 258"},
        {{0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00},
         frRequest,
         "request unit 17: write multiple registers malformed (data 00 01 00 02 04 00)"},
        {{0x11, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25},
         frRequest,
         "request unit 17: mask write register 4 and 0x00F2 or 0x0025"},
        {{0x11, 0x07}, frRequest, "request unit 17: read exception status"},
        {{0x11, 0x07, 0x6D}, frReply, "reply unit 17: read exception status status 0x6D"},
        {{0x11, 0x14, 0x07, 0x06, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02},
         frRequest,
         "request unit 17: read file record file 4 record 1 length 2"},
        {{0x11, 0x83, 0x02},
         frException,
         "exception unit 17: read holding registers: exception 2 (Illegal data address)"},
        {{0x00, 0x06, 0x00, 0x46, 0x00, 0x07},
         frRequest,
         "request unit 0 (broadcast): write single register 70 = 7"},
        {{0x11, 0x41, 0xDE, 0xAD}, frRequest, "request unit 17: function 0x41 data DE AD"},
    };
    for (const TCase& C : Cases)
        EXPECT_EQ(Summarize(C.Frame, C.Role), C.Summary);
}

TEST(CliFrames, ClassifierPairsEchoesWithTheirRequests) {
    // Write single register: request and reply have the same shape; the one
    // after the request is its reply, the next one a new request.
    TFrameClassifier C;
    const TBytes Write = {0x11, 0x06, 0x00, 0x01, 0x00, 0x03};
    EXPECT_EQ(C.Classify(Write).Role, frRequest);
    EXPECT_EQ(C.Classify(Write).Role, frReply);
    EXPECT_EQ(C.Classify(Write).Role, frRequest);
    // A reply to another unit's request is no reply to it.
    EXPECT_EQ(C.Classify({0x12, 0x06, 0x00, 0x01, 0x00, 0x03}).Role, frRequest);
    // Read coils: a reply whose byte count makes it look like a request is
    // taken as the reply it follows, trimmed to the coils asked for.
    EXPECT_EQ(C.Classify({0x11, 0x01, 0x00, 0x00, 0x00, 0x12}).Role, frRequest);
    const auto Reply = C.Classify({0x11, 0x01, 0x03, 0xFF, 0x00, 0x01});
    EXPECT_EQ(Reply.Role, frReply);
    EXPECT_EQ(Reply.Summary, "reply unit 17: read coils 18 coils: 1 1 1 1 1 1 1 1 0 0 0 0 0 0 0 0 1 0");
}

TEST(CliArguments, OptionsAnywhereAndTheirMistakes) {
    const char* Argv[] = {"quorvel",     "-p",      "/dev/x",   "read-holding-registers",
                          "--baud=9600", "5",       "-a",       "0x11",
                          "-3",          "--ascii", "--format", "float"};
    const TCommandLine L = ParseCommandLine(12, Argv);
    EXPECT_EQ(L.Command, "read-holding-registers");
    EXPECT_EQ(L.Args, (std::vector<std::string>{"5", "-3"}));
    EXPECT_EQ(L.Options.Port, "/dev/x");
    EXPECT_EQ(L.Options.Baud, 9600u);
    EXPECT_EQ(L.Options.Address, 17);
    EXPECT_EQ(L.Options.Mode, Quorvel::tmASCII);
    EXPECT_EQ(L.Options.Format, vfFloat);
    const std::vector<std::vector<const char*>> Bad = {
        {"quorvel", "--address", "248"},
        {"quorvel", "--baud", "0"},
        {"quorvel", "--port"},
        {"quorvel", "--echo=1"},
        {"quorvel", "-x"},
        {"quorvel", "--attempts", "0"},
        {"quorvel", "--timeout", "-1"},
        {"quorvel", "--count", "1e3"},
    };
    for (const auto& B : Bad)
        EXPECT_THROW(ParseCommandLine(static_cast<int>(B.size()), B.data()), EUsageError) << B.back();
}

// Words as CLI11 reads them for the tool: values that look like options,
// the end of the options, and the last of repeated options.
TEST(CliArguments, ValuesRepeatsAndTheEndOfOptions) {
    const char* Float[] = {"quorvel", "write-registers", "-0x10", "-.5", "--format", "float"};
    EXPECT_EQ(ParseCommandLine(6, Float).Args, (std::vector<std::string>{"-0x10", "-0.5"}));
    const char* Ended[] = {"quorvel", "custom", "--", "-x", "--ascii"};
    const TCommandLine E = ParseCommandLine(5, Ended);
    EXPECT_EQ(E.Args, (std::vector<std::string>{"-x", "--ascii"}));
    EXPECT_EQ(E.Options.Mode, Quorvel::tmRTU);
    const char* Repeated[] = {"quorvel", "--ascii",  "-p",      "a",    "--mode",
                              "rtu",     "--port=b", "--ascii", "--rtu"};
    const TCommandLine R = ParseCommandLine(9, Repeated);
    EXPECT_EQ(R.Options.Port, "b");
    EXPECT_EQ(R.Options.Mode, Quorvel::tmRTU);
    EXPECT_EQ(R.Seen, (std::vector<std::string>{"ascii", "port", "mode", "port", "ascii", "rtu"}));
}

TEST(CliArguments, MistakesSayWhatWasTypedAndWhy) {
    const std::vector<std::pair<std::vector<const char*>, std::string>> Cases = {
        {{"quorvel", "--echo=1"}, "option '--echo' takes no value"},
        {{"quorvel", "read-coils", "--port"}, "option '--port' needs a value"},
        {{"quorvel", "-x"}, "unknown option '-x'"},
        {{"quorvel", "--frobnicate=3"}, "unknown option '--frobnicate'"},
        {{"quorvel", "--timeout", "-1"}, "bad timeout '-1': must not be negative"},
        {{"quorvel", "--count", "1e3"}, "bad count '1e3': not a number"},
        {{"quorvel", "--attempts", "99999999999999999999999"},
         "bad attempts '99999999999999999999999': must be between 1 and 4294967295"},
        {{"quorvel", "--address", "248"}, "bad server address '248': must be between 0 and 247"},
    };
    for (const auto& [Argv, Message] : Cases) {
        try {
            ParseCommandLine(static_cast<int>(Argv.size()), Argv.data());
            ADD_FAILURE() << "no error: " << Message;
        } catch (const EUsageError& E) {
            EXPECT_EQ(E.what(), Message);
        }
    }
}

// The help is written apart from the parser's table: every option the parser
// knows is described in the help of a command that takes it.
TEST(CliArguments, EveryOptionIsInTheHelp) {
    const std::pair<unsigned, const char*> CommandOf[] = {
        {ogLine, "read-coils"}, {ogConnection, "read-coils"}, {ogClient, "read-coils"},
        {ogCustom, "custom"},   {ogServe, "serve"},           {ogMonitor, "monitor"},
        {ogPair, "pair"},       {ogItems, "items"},           {ogHelp, "help"},
    };
    for (const TOptionName& O : OptionNames()) {
        if (O.Long == "help" || O.Long == "version")
            continue; // every command's, shown in the tool's own help
        for (const auto& [Group, Command] : CommandOf) {
            if ((O.Groups & Group) == 0)
                continue;
            const std::string Help = CommandHelp(Command).value_or("");
            bool Found = false;
            for (std::size_t At = Help.find("--" + O.Long); At != std::string::npos && !Found;
                 At = Help.find("--" + O.Long, At + 1)) {
                const char After = At + 2 + O.Long.size() < Help.size() ? Help[At + 2 + O.Long.size()] : '\n';
                Found = After == ' ' || After == ',' || After == '\n';
            }
            EXPECT_TRUE(Found) << "--" << O.Long << " in the help of " << Command;
        }
    }
}

} // namespace

namespace {

// RTU frames end by length unless --frame-end silence says otherwise.
TEST(CliArguments, FrameEndDefaultsToLength) {
    const char* Default[] = {"quorvel", "read-coils", "0"};
    EXPECT_EQ(ParseCommandLine(3, Default).Options.FrameEnd, Quorvel::feExpectedLength);
    const char* Silence[] = {"quorvel", "serve", "--frame-end", "silence"};
    EXPECT_EQ(ParseCommandLine(4, Silence).Options.FrameEnd, Quorvel::feSilence);
    const char* Bad[] = {"quorvel", "monitor", "--frame-end", "crlf"};
    EXPECT_THROW(ParseCommandLine(4, Bad), EUsageError);
}

} // namespace
