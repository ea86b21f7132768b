// quorvel as a black box on files that are not item maps, or not sound ones:
// such a file is never written over; one that holds no sound record is refused
// with one line and exit status 2 by every command that takes an item map.
// And a float value outside a float's finite range is refused before anything
// is sent.

#include "Cli/CliProcess.h"
#include "Support/PtyPair.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using QuorvelTest::TCliProcess;
using QuorvelTest::TCliResult;
using QuorvelTest::TScratchDir;
using TBytes = std::vector<std::uint8_t>;

void Write(const std::string& Path, const TBytes& Bytes) {
    std::ofstream(Path, std::ios::binary)
        .write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

TBytes Read(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(In), {});
}

// A record as the demo writes it: address, kind, value, min, max (16-bit
// fields low byte first), writeable.
TBytes Item(std::uint16_t Addr, std::uint8_t Kind, std::uint16_t Value, std::uint16_t Min, std::uint16_t Max,
            std::uint8_t Writeable) {
    auto Lo = [](std::uint16_t V) { return static_cast<std::uint8_t>(V & 0xFF); };
    auto Hi = [](std::uint16_t V) { return static_cast<std::uint8_t>(V >> 8); };
    return {Lo(Addr), Hi(Addr), Kind, Lo(Value), Hi(Value), Lo(Min), Hi(Min), Lo(Max), Hi(Max), Writeable};
}

// The file format's rule for a sound record (kind 0..3, writeable 0 or 1, a
// bit item's value 0 or 1), to check that the random file holds none.
bool Sound(const std::uint8_t* R) {
    const unsigned Value = R[3] | (R[4] << 8);
    return R[2] <= 3 && R[9] <= 1 && (R[2] >= 2 || Value <= 1);
}

TBytes RandomBytes(std::size_t Count, unsigned Seed) {
    std::mt19937 Random(Seed);
    TBytes B;
    for (std::size_t I = 0; I < Count; ++I)
        B.push_back(static_cast<std::uint8_t>(Random() & 0xFF));
    return B;
}

TCliResult Quorvel(const std::vector<std::string>& Args) {
    std::vector<std::string> Argv{QUORVEL_CLI};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    return TCliProcess::Run(Argv);
}

TEST(CliItemMapFiles, FilesThatAreNoItemMapAreRefusedWithOneLineAndKept) {
    TScratchDir Scratch;
    QuorvelTest::TPtyPair Pty;
    const std::string Notes = Scratch.File("notes.txt");
    const std::string Text = "Buy milk.\nCall the plant about the drive on line 3.\nPLC firmware 2.1\n";
    const std::string Random = Scratch.File("random.bin");
    const TBytes Noise = RandomBytes(4003, 11);
    for (std::size_t At = 0; At + 10 <= Noise.size(); At += 10)
        ASSERT_FALSE(Sound(Noise.data() + At)) << "the seed gives a sound record at " << At;
    const std::string OneByte = Scratch.File("one.dat");
    const std::vector<std::pair<std::string, TBytes>> Files = {
        {Notes, TBytes(Text.begin(), Text.end())},
        {Random, Noise},
        {OneByte, {0x42}},
    };
    for (const auto& [Path, Bytes] : Files) {
        Write(Path, Bytes);
        const std::vector<std::vector<std::string>> Commands = {
            {"items", Path},
            {"items", Path, "list"},
            {"items", Path, "add", "coil", "1"},
            {"items", Path, "remove", "coil", "1"},
            {"items", Path, "sample"},
            {"serve", "--items", Path, "-p", Pty.SlavePath(), "-a", "17"},
        };
        for (const auto& Args : Commands) {
            std::string Shown;
            for (const std::string& A : Args)
                Shown += A + " ";
            SCOPED_TRACE(Shown);
            const TCliResult R = Quorvel(Args);
            EXPECT_EQ(R.Exit, 2) << R;
            EXPECT_EQ(R.Err, "quorvel: '" + Path + "' is not an item map (no valid 10-byte record)\n") << R;
            EXPECT_EQ(R.Out, "") << R;
            EXPECT_EQ(Read(Path), Bytes);
        }
    }
    // serve never opened the port.
    EXPECT_TRUE(Pty.Read(1, std::chrono::milliseconds(50)).empty());
}

TEST(CliItemMapFiles, AMapWithDamageIsListedAndServedButNeverWrittenOver) {
    TScratchDir Scratch;
    const std::string Path = Scratch.File("ServerItems.dat");
    TBytes Bytes = Item(100, 2, 1234, 0, 2000, 1);
    const TBytes Damaged = Item(6, 7, 0, 0, 0, 1);
    Bytes.insert(Bytes.end(), Damaged.begin(), Damaged.end());
    Write(Path, Bytes);
    const std::string Note =
        "quorvel: Item map: record 2 of \"" + Path + "\" is damaged (unknown kind 7) and was skipped.\n";

    const TCliResult List = Quorvel({"items", Path});
    EXPECT_EQ(List.Exit, 0) << List;
    EXPECT_EQ(List.Err, Note) << List;
    EXPECT_EQ(List.Out, " Addr  Kind              Value    Min    Max  Status\n"
                        "  100  Holding Register   1234      0   2000  Read/Write\n");

    const std::string Refusal = "quorvel: the item map '" + Path +
                                "' did not load cleanly, so it is not written over; nothing was changed\n";
    for (const std::vector<std::string>& Change : std::vector<std::vector<std::string>>{
             {"add", "coil", "1"}, {"remove", "holding-register", "100"}, {"sample"}}) {
        std::vector<std::string> Args{"items", Path};
        Args.insert(Args.end(), Change.begin(), Change.end());
        SCOPED_TRACE(Change[0]);
        const TCliResult R = Quorvel(Args);
        EXPECT_EQ(R.Exit, 2) << R;
        EXPECT_EQ(R.Err, Note + Refusal) << R;
        EXPECT_EQ(Read(Path), Bytes);
    }

    // A trailing part shorter than a record is kept the same way.
    TBytes Tail = Item(100, 2, 1234, 0, 2000, 1);
    Tail.insert(Tail.end(), {1, 2, 3});
    Write(Path, Tail);
    const TCliResult R = Quorvel({"items", Path, "add", "coil", "1"});
    EXPECT_EQ(R.Exit, 2) << R;
    EXPECT_EQ(R.Err, "quorvel: Item map: the last 3 bytes of \"" + Path +
                         "\" are no whole record and were ignored.\n" + Refusal)
        << R;
    EXPECT_EQ(Read(Path), Tail);
}

TEST(CliItemMapFiles, AnEmptyFileIsAnEmptyMap) {
    TScratchDir Scratch;
    const std::string Path = Scratch.File("ServerItems.dat");
    Write(Path, {});
    const TCliResult List = Quorvel({"items", Path});
    EXPECT_EQ(List.Exit, 0) << List;
    EXPECT_EQ(List.Out, " Addr  Kind              Value    Min    Max  Status\n");
    EXPECT_EQ(List.Err, "");
    // A new item as the demo's add makes it: range 0..65535, writeable.
    const TCliResult Add = Quorvel({"items", Path, "add", "holding-register", "7", "5"});
    EXPECT_EQ(Add.Exit, 0) << Add;
    EXPECT_EQ(Read(Path), Item(7, 2, 5, 0, 0xFFFF, 1));
    // Input registers keep the demo editor's rule too: min <= value <= max.
    const TCliResult Bad = Quorvel({"items", Path, "add", "input-register", "1", "300", "--max", "200"});
    EXPECT_EQ(Bad.Exit, 2) << Bad;
    EXPECT_EQ(Read(Path), Item(7, 2, 5, 0, 0xFFFF, 1));
}

// A float beyond float32's finite range would go out as +inf or -inf: it is
// refused as an out-of-range integer is, and nothing is sent.
TEST(CliFloatValues, OutOfRangeAndNonFiniteFloatsAreRefused) {
    QuorvelTest::TPtyPair Pty;
    const std::string Port = Pty.SlavePath();
    struct TCase {
        std::string Value;
        std::string Message;
    };
    const TCase Cases[] = {
        {"1e40", "quorvel: bad float value '1e40': must be between -3.4028235e+38 and 3.4028235e+38\n"},
        {"-1e39", "quorvel: bad float value '-1e39': must be between -3.4028235e+38 and 3.4028235e+38\n"},
        {"nan", "quorvel: bad float value 'nan': not a finite number\n"},
        {"inf", "quorvel: bad float value 'inf': not a finite number\n"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Value);
        const TCliResult R = Quorvel({"write-registers", "20", C.Value, "-p", Port, "--format", "float"});
        EXPECT_EQ(R.Exit, 2) << R;
        EXPECT_EQ(R.Err.substr(0, R.Err.find('\n') + 1), C.Message) << R;
    }
    EXPECT_TRUE(Pty.Read(1, std::chrono::milliseconds(50)).empty());
}

// 'sample' never writes over a map that is there without --force; a missing
// file is made.
TEST(CliItemMapFiles, SampleKeepsAnExistingMapUnlessForced) {
    TScratchDir Scratch;
    const std::string Path = Scratch.File("ServerItems.dat");
    const TBytes Mine = Item(100, 2, 1234, 0, 2000, 0);
    for (const TBytes& Existing : {Mine, TBytes{}}) {
        SCOPED_TRACE(Existing.size());
        Write(Path, Existing);
        const TCliResult R = Quorvel({"items", Path, "sample"});
        EXPECT_EQ(R.Exit, 2) << R;
        EXPECT_EQ(R.Err, "quorvel: '" + Path + "' exists: use --force to overwrite it\n") << R;
        EXPECT_EQ(Read(Path), Existing);
    }
    const TCliResult Forced = Quorvel({"items", Path, "sample", "--force"});
    EXPECT_EQ(Forced.Exit, 0) << Forced;
    EXPECT_GT(Read(Path).size(), 10u);
    const std::string Fresh = Scratch.File("new.dat");
    EXPECT_EQ(Quorvel({"items", Fresh, "sample"}).Exit, 0);
    EXPECT_EQ(Read(Fresh), Read(Path));
}

// An add over an item that is there keeps what the command does not name:
// its value, read-only and its range; --writable makes it writeable again.
TEST(CliItemMapFiles, AddOverAnItemKeepsWhatItDoesNotName) {
    TScratchDir Scratch;
    const std::string Path = Scratch.File("ServerItems.dat");
    struct TStep {
        std::vector<std::string> Add;
        int Exit;
        TBytes After; // the holding register 100 record
    };
    const TStep Steps[] = {
        {{"500"}, 0, Item(100, 2, 500, 0, 2000, 0)},
        {{}, 0, Item(100, 2, 500, 0, 2000, 0)},
        {{"1500", "--min", "1000"}, 0, Item(100, 2, 1500, 1000, 2000, 0)},
        // Outside the kept range: refused, nothing changed.
        {{"3000"}, 2, Item(100, 2, 1500, 1000, 2000, 0)},
        {{"700", "--read-only", "--writable"}, 2, Item(100, 2, 1500, 1000, 2000, 0)},
        {{"--writable"}, 0, Item(100, 2, 1500, 1000, 2000, 1)},
        {{"--read-only", "--max", "1600"}, 0, Item(100, 2, 1500, 1000, 1600, 0)},
    };
    Write(Path, Item(100, 2, 1234, 0, 2000, 0));
    for (const TStep& S : Steps) {
        std::vector<std::string> Args{"items", Path, "add", "holding-register", "100"};
        Args.insert(Args.end(), S.Add.begin(), S.Add.end());
        std::string Shown;
        for (const std::string& A : S.Add)
            Shown += A + " ";
        SCOPED_TRACE(Shown);
        const TCliResult R = Quorvel(Args);
        EXPECT_EQ(R.Exit, S.Exit) << R;
        EXPECT_EQ(Read(Path), S.After);
    }
    // A coil likewise; a new item still starts as the demo's add makes it.
    Write(Path, Item(3, 0, 1, 0, 0xFFFF, 0));
    EXPECT_EQ(Quorvel({"items", Path, "add", "coil", "3", "0"}).Exit, 0);
    EXPECT_EQ(Quorvel({"items", Path, "add", "coil", "4"}).Exit, 0);
    TBytes Both = Item(3, 0, 0, 0, 0xFFFF, 0);
    const TBytes New = Item(4, 0, 0, 0, 0xFFFF, 1);
    Both.insert(Both.end(), New.begin(), New.end());
    EXPECT_EQ(Read(Path), Both);
}

} // namespace
