// The item map the demo and the quorvel tool share (Common/ItemMap.h): the
// 10-byte record and its damage reasons, what a file's bytes hold, the map's
// order, loading and saving (a file that did not load cleanly is never
// written over), and a server's events answered from a map.

#include "Common/ItemMap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace QuorvelCommon;
using namespace Quorvel;
using TBytes = std::vector<std::uint8_t>;

// The record layout's worked example: a writeable holding register at 100 holding
// 1234, range 0..2000.
const TServerItem Hr100{100, ikHoldingRegister, 1234, 0, 2000, true};
// The exact bytes EncodeServerItem must give for Hr100. The damage cases below show how to read
// them: byte 2 is the kind, bytes 3 and 4 the value with the low byte first, and byte 9 the
// writeable flag.
const TBytes Hr100Bytes = {0x64, 0x00, 0x02, 0xD2, 0x04, 0x00, 0x00, 0xD0, 0x07, 0x01};

// Joins each item's encoded record in the given order, so tests can build file images and expected
// saves without spelling out raw bytes. An empty list gives an empty vector.
TBytes Bytes(std::initializer_list<TServerItem> Items) {
    TBytes Out;
    for (const TServerItem& I : Items) {
        const TServerItemRecord R = EncodeServerItem(I);
        Out.insert(Out.end(), R.begin(), R.end());
    }
    return Out;
}

// A scratch folder, removed with what is in it.
class TScratch {
public:
    // mkdtemp fills in the six X's in place, so Template must be a mutable string and FPath is set
    // only once that succeeds. An unset or empty TMPDIR falls back to /tmp. A failure throws, so
    // no test goes on without its own folder.
    TScratch() {
        const char* Dir = std::getenv("TMPDIR");
        std::string Template =
            std::string(Dir != nullptr && *Dir != 0 ? Dir : "/tmp") + "/quorvel-map-XXXXXX";
        if (::mkdtemp(Template.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        FPath = Template;
    }
    // The single quotes keep a TMPDIR holding spaces as one shell word. The command's exit status
    // is ignored.
    ~TScratch() {
        // Test teardown: what cannot be removed stays behind in /tmp.
        (void)std::system(("rm -rf '" + FPath + "'").c_str());
    }
    // Only joins the strings and checks nothing, so tests can name files that do not exist yet or
    // must stay missing.
    std::string File(const std::string& Name) const { return FPath + "/" + Name; }
    // The names in the folder.
    std::vector<std::string> Names() const {
        // readdir gives the names in no set order, so callers compare only one-name lists or
        // counts. A folder that cannot be opened yields an empty list.
        std::vector<std::string> List;
        if (DIR* D = ::opendir(FPath.c_str())) {
            while (const dirent* E = ::readdir(D)) {
                const std::string N = E->d_name;
                if (N != "." && N != "..")
                    List.push_back(N);
            }
            (void)::closedir(D); // a listing only read
        }
        return List;
    }

private:
    std::string FPath;
};

// Creates or truncates the file and writes the bytes raw. The stream is a temporary, so it is
// flushed and closed before the next step reads, saves or locks the file.
void Write(const std::string& Path, const TBytes& Data) {
    std::ofstream(Path, std::ios::binary)
        .write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
}

// Reads the whole file as bytes. A file that fails to open gives an empty vector, because the
// first iterator already equals the end one.
TBytes Read(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(In), {});
}

// Checks both directions: the encoded bytes match exactly, and decoding them returns true,
// rebuilds an equal item and leaves Damage empty.
TEST(CommonItemRecord, LayoutMatchesTheExample) {
    const TServerItemRecord R = EncodeServerItem(Hr100);
    EXPECT_EQ(TBytes(R.begin(), R.end()), Hr100Bytes);
    TServerItem Back;
    std::string Damage;
    ASSERT_TRUE(DecodeServerItem(R, Back, Damage));
    EXPECT_EQ(Back, Hr100);
    EXPECT_TRUE(Damage.empty());
}

TEST(CommonItemRecord, DamagedRecordsAreRefusedWithTheirReason) {
    struct TCase {
        TServerItemRecord Record;
        const char* Damage; // nullptr: sound
    };
    const TCase Cases[] = {
        {{0x05, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0}, "unknown kind 4"},
        {{0x05, 0x00, 0xFF, 0, 0, 0, 0, 0, 0, 0}, "unknown kind 255"},
        {{0x05, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 2}, "writeable flag 2"},
        {{0x05, 0x00, 0x00, 2, 0, 0, 0, 0, 0, 1}, "bit value 2"},
        {{0x05, 0x00, 0x01, 0, 1, 0, 0, 0, 0, 0}, "bit value 256"},
        {{0x05, 0x00, 0x03, 0xFF, 0xFF, 0, 0, 0, 0, 0}, nullptr}, // a register may hold anything
        {{0x05, 0x00, 0x01, 1, 0, 0, 0, 0, 0, 0}, nullptr},
    };
    // A refused decode must name its reason and leave the output item as it was. A sound one must
    // re-encode to the identical ten bytes, so decoding normalises nothing.
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Damage != nullptr ? C.Damage : "sound");
        // Starting from a known coil at 7 lets the Before check catch a decode that writes some
        // fields before refusing.
        TServerItem Item{7, ikCoil, 0, 0, 0, false};
        const TServerItem Before = Item;
        std::string Damage;
        // The return value is true exactly when the case expects no damage.
        EXPECT_EQ(DecodeServerItem(C.Record, Item, Damage), C.Damage == nullptr);
        if (C.Damage != nullptr) {
            EXPECT_EQ(Damage, C.Damage);
            EXPECT_EQ(Item, Before);
        } else {
            EXPECT_EQ(EncodeServerItem(Item), C.Record);
        }
    }
}

TEST(CommonItemRecord, ANewItemAndAZeroRecord) {
    // The demo's add and the tool's "items add" without options start here.
    EXPECT_EQ(DefaultItem(ikHoldingRegister), (TServerItem{0, ikHoldingRegister, 0, 0, 65535, true}));
    // The second argument only sets the address; every other field matches the one-argument
    // default.
    EXPECT_EQ(DefaultItem(ikCoil, 9), (TServerItem{9, ikCoil, 0, 0, 65535, true}));
    // A made record is zero-filled.
    const TServerItemRecord Zero{};
    EXPECT_EQ(EncodeServerItem(TServerItem{}), Zero);
    EXPECT_STREQ(ItemKindName(ikDiscreteInput), "Discrete Input");
    EXPECT_STREQ(ItemKindWord(ikInputRegister), "input register");
}

// Data is 10 + 10 + 10 + 5 = 35 bytes: three whole records and a 5-byte tail. Damaged numbers
// records from 1, so the kind-9 record is number 2. It is left out of Items while the two sound
// records keep file order. The damage and the tail each make Clean false, yet IsItemMap stays
// true.
TEST(CommonItemMapFile, EveryByteIsAccountedFor) {
    // Sound, damaged (kind 9), sound, then five stray bytes.
    TBytes Data = Bytes({Hr100});
    Data.insert(Data.end(), {0x01, 0x00, 0x09, 0, 0, 0, 0, 0xFF, 0, 1});
    const TBytes Coil = Bytes({{3, ikCoil, 1, 0, 65535, false}});
    Data.insert(Data.end(), Coil.begin(), Coil.end());
    Data.insert(Data.end(), {1, 2, 3, 4, 5});
    const TItemMapFile File = ParseItemMap(Data);
    EXPECT_EQ(File.Items, (std::vector<TServerItem>{Hr100, {3, ikCoil, 1, 0, 65535, false}}));
    ASSERT_EQ(File.Damaged.size(), 1u);
    EXPECT_EQ(File.Damaged[0].Number, 2u);
    EXPECT_EQ(File.TrailingBytes, 5u);
    EXPECT_FALSE(File.Clean());
    EXPECT_TRUE(File.IsItemMap());
    // The demo's log lines (its fixed texts), and the one for the tail.
    EXPECT_EQ(
        ItemMapLoadNotes(File, "/x/ServerItems.dat"),
        (std::vector<std::string>{
            "Item map: record 2 of \"/x/ServerItems.dat\" is damaged (unknown kind 9) and was skipped.",
            "Item map: the last 5 bytes of \"/x/ServerItems.dat\" are no whole record and were ignored.",
        }));
}

// An empty file is a clean, empty map. The text (40 bytes) and the 0xFF run (100 bytes) split into
// whole records, yet neither counts as an item map. One sound record plus a stray byte is an item
// map that is not clean.
TEST(CommonItemMapFile, WhatIsAnItemMapAndWhatIsClean) {
    struct TCase {
        const char* Name;
        TBytes Data;
        bool Clean;
        bool IsItemMap;
    };
    const std::string Text = "Some notes.\nNothing here is an item map, but its length is 40 bytes.\n";
    const TCase Cases[] = {
        {"empty: an empty map", {}, true, true},
        {"two records", Bytes({Hr100, {1, ikCoil, 0, 0, 0, false}}), true, true},
        {"text", TBytes(Text.begin(), Text.end()), false, false},
        {"one stray byte", {0x42}, false, false},
        {"all ones", TBytes(100, 0xFF), false, false},
        {"a record and a tail",
         [] {
             TBytes B = Bytes({Hr100});
             B.push_back(0);
             return B;
         }(),
         false, true},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const TItemMapFile File = ParseItemMap(C.Data);
        EXPECT_EQ(File.Clean(), C.Clean);
        EXPECT_EQ(File.IsItemMap(), C.IsItemMap);
        // Every whole record lands in exactly one of Items or Damaged. For example, 100 bytes of
        // 0xFF give 100 / 10 = 10 records, while the single stray byte gives 0.
        EXPECT_EQ(File.Items.size() + File.Damaged.size(), C.Data.size() / ServerItemSize);
    }
}

// The constructor sorts by kind, then address, and keeps duplicates in their input order. Find
// matches kind and address together and returns the first duplicate.
TEST(CommonItemMap, KindThenAddressOrderAndTheFirstOfDuplicates) {
    // As a file may hold them: unsorted, with two coils at 7.
    TItemMap Map({{5, ikHoldingRegister, 1, 0, 65535, true},
                  {7, ikCoil, 1, 0, 65535, true},
                  {2, ikCoil, 0, 0, 65535, true},
                  {7, ikCoil, 0, 0, 65535, false}});
    ASSERT_EQ(Map.Items().size(), 4u);
    EXPECT_EQ(Map.Items()[0].Addr, 2);
    EXPECT_EQ(Map.Items()[1], (TServerItem{7, ikCoil, 1, 0, 65535, true})); // file order kept
    EXPECT_EQ(Map.Items()[2], (TServerItem{7, ikCoil, 0, 0, 65535, false}));
    EXPECT_EQ(Map.Items()[3].Kind, ikHoldingRegister);
    EXPECT_EQ(Map.Find(ikCoil, 7), &Map.Items()[1]);
    EXPECT_EQ(Map.Find(ikCoil, 5), nullptr);
    EXPECT_EQ(Map.Find(ikHoldingRegister, 7), nullptr);

    // Put replaces the first; a new one goes in its place in the order.
    Map.Put({7, ikCoil, 0, 0, 10, true});
    EXPECT_EQ(Map.Items()[1], (TServerItem{7, ikCoil, 0, 0, 10, true}));
    // After these two puts the order is coils 2, 3, 7, 7, then holding register 5, then input
    // register 1. So coil 3 lands at index 1 and the input register last, at index 5.
    Map.Put({1, ikInputRegister, 9, 0, 0, false});
    Map.Put({3, ikCoil, 1, 0, 0, true});
    ASSERT_EQ(Map.Items().size(), 6u);
    EXPECT_EQ(Map.Items()[1].Addr, 3);
    EXPECT_EQ(Map.Items()[5].Kind, ikInputRegister);
    // Remove takes the first; the duplicate is then found.
    EXPECT_TRUE(Map.Remove(ikCoil, 7));
    EXPECT_EQ(*Map.Find(ikCoil, 7), (TServerItem{7, ikCoil, 0, 0, 65535, false}));
    EXPECT_TRUE(Map.Remove(ikCoil, 7));
    // Once both duplicates are gone, Remove reports false rather than failing.
    EXPECT_FALSE(Map.Remove(ikCoil, 7));
}

// Unsorted items and duplicates are saved as given. The file equals their records in list order,
// and loading returns the same list. The file loaded cleanly, so the later empty save may write
// over it.
TEST(CommonItemMapFile, SavedAndLoadedBack) {
    TScratch Dir;
    const std::string Path = Dir.File("ServerItems.dat");
    const std::vector<TServerItem> Items = {
        {1, ikCoil, 1, 0, 65535, true}, {1, ikCoil, 0, 0, 65535, false}, Hr100};
    SaveItemMap(Path, Items);
    EXPECT_EQ(Read(Path), Bytes({Items[0], Items[1], Items[2]}));
    const TItemMapFile File = LoadItemMap(Path);
    EXPECT_EQ(File.Items, Items);
    EXPECT_TRUE(File.Clean());
    // An empty map is an empty file.
    SaveItemMap(Path, {});
    EXPECT_TRUE(Read(Path).empty());
    EXPECT_TRUE(LoadItemMap(Path).Items.empty());
    EXPECT_EQ(Dir.Names(), std::vector<std::string>{"ServerItems.dat"}); // no temporary file left
}

// Step tells the open step from the write step, Error carries the errno, and what() joins the path
// with the system's text for that errno.
TEST(CommonItemMapFile, MissingFoldersAndOtherFiles) {
    TScratch Dir;
    // Missing: an error, or an empty map when asked.
    try {
        LoadItemMap(Dir.File("missing.dat"));
        ADD_FAILURE() << "a missing file loaded";
    } catch (const EItemMapFileError& E) {
        EXPECT_EQ(E.Step(), EItemMapFileError::fsOpen);
        EXPECT_EQ(E.Error(), ENOENT);
        EXPECT_EQ(std::string(E.what()),
                  "cannot open item map '" + Dir.File("missing.dat") + "': No such file or directory");
    }
    // mmEmpty turns a missing file, even one under a missing folder, into a clean empty map
    // instead of the error.
    EXPECT_TRUE(LoadItemMap(Dir.File("missing.dat"), mmEmpty).Clean());
    EXPECT_TRUE(LoadItemMap(Dir.File("missing/ServerItems.dat"), mmEmpty).Items.empty());
    // A folder (or a pipe: reading it could wait for ever) is no file to read.
    ASSERT_EQ(::mkdir(Dir.File("folder").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(Dir.File("pipe").c_str(), 0644), 0);
    // mmEmpty does not cover these: they exist, so loading still throws. Error is 0 rather than an
    // errno, and Reason names what the path is.
    for (const char* Name : {"folder", "pipe"}) {
        try {
            LoadItemMap(Dir.File(Name), mmEmpty);
            ADD_FAILURE() << Name << " loaded";
        } catch (const EItemMapFileError& E) {
            EXPECT_EQ(E.Error(), 0) << Name;
            EXPECT_EQ(E.Reason(), "not a regular file");
        }
    }
    // Saving into a folder that is not there fails as a write.
    try {
        SaveItemMap(Dir.File("missing/ServerItems.dat"), {Hr100});
        ADD_FAILURE() << "saved into a missing folder";
    } catch (const EItemMapFileError& E) {
        // The missing folder is reported at the write step, not as fsOpen, with ENOENT.
        EXPECT_EQ(E.Step(), EItemMapFileError::fsWrite);
        EXPECT_EQ(E.Error(), ENOENT);
    }
}

// Three existing files that do not load cleanly: plain text, a sound record followed by a kind-7
// record, and a sound record plus one stray byte. Each save must throw EItemMapNotWritten and
// leave the bytes unchanged. The final count of 3 shows no temporary file was left behind.
TEST(CommonItemMapFile, AFileThatDidNotLoadCleanlyIsNeverWrittenOver) {
    TScratch Dir;
    const std::string Text = "shopping list\nmilk\n";
    TBytes Damaged = Bytes({Hr100});
    Damaged.insert(Damaged.end(), {0x01, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0});
    TBytes Tail = Bytes({Hr100});
    Tail.push_back(0x01);
    const std::pair<const char*, TBytes> Files[] = {
        {"notes.txt", TBytes(Text.begin(), Text.end())},
        {"damaged.dat", Damaged},
        {"tail.dat", Tail},
    };
    for (const auto& [Name, Data] : Files) {
        SCOPED_TRACE(Name);
        Write(Dir.File(Name), Data);
        EXPECT_THROW(SaveItemMap(Dir.File(Name), {{1, ikCoil, 1, 0, 65535, true}}), EItemMapNotWritten);
        EXPECT_EQ(Read(Dir.File(Name)), Data);
    }
    EXPECT_EQ(Dir.Names().size(), 3u);
}

// The original file holds one sound record, so saving over it is allowed. The save goes through a
// relative symlink. Afterwards the link must still be a link (lstat), and the target must keep
// mode 0640, masked to its permission bits with 07777, while holding the two new records.
TEST(CommonItemMapFile, ASaveKeepsPermissionsAndLinks) {
    TScratch Dir;
    const std::string Path = Dir.File("ServerItems.dat");
    Write(Path, Bytes({Hr100}));
    ASSERT_EQ(::chmod(Path.c_str(), 0640), 0);
    ASSERT_EQ(::symlink("ServerItems.dat", Dir.File("link.dat").c_str()), 0);
    SaveItemMap(Dir.File("link.dat"), {Hr100, Hr100});
    struct stat Link {};
    ASSERT_EQ(::lstat(Dir.File("link.dat").c_str(), &Link), 0);
    EXPECT_TRUE(S_ISLNK(Link.st_mode));
    struct stat Target {};
    ASSERT_EQ(::stat(Path.c_str(), &Target), 0);
    EXPECT_EQ(Target.st_mode & 07777, 0640u);
    EXPECT_EQ(Read(Path), Bytes({Hr100, Hr100}));
}

// A second open file description holds an exclusive flock that conflicts with any flock the load
// takes on its own descriptor. The first load must wait until the thread unlocks after 300 ms,
// then read the record. The second must throw, and no sooner than 1.5 s, a margin below the
// roughly two seconds it waits.
TEST(CommonItemMapFile, AWriterHoldingTheLockIsWaitedFor) {
    TScratch Dir;
    const std::string Path = Dir.File("ServerItems.dat");
    Write(Path, Bytes({Hr100}));
    const int Holder = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(Holder, 0);
    ASSERT_EQ(::flock(Holder, LOCK_EX), 0);
    // Released after a moment: the load waits and reads the file.
    std::thread Releaser([Holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)::flock(Holder, LOCK_UN); // a failure shows as the load's error below
    });
    EXPECT_EQ(LoadItemMap(Path).Items, std::vector<TServerItem>{Hr100});
    Releaser.join();
    // Held on: the load gives up after about two seconds.
    ASSERT_EQ(::flock(Holder, LOCK_EX), 0);
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_THROW(LoadItemMap(Path), EItemMapFileError);
    EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(1500));
    (void)::close(Holder); // releases the lock; nothing left to check
}

// The server's events, fired by hand as the server fires them while it
// processes a query (Tests/Line and the demo's and tool's suites run them on a
// line).
class CommonItemMapAnswers : public ::testing::Test {
protected:
    // Find looks items up in the live Map, so the server's writes change Map itself. Each refusal
    // or write adds one line to Log for the tests to compare. The lambdas capture this; Map,
    // Server and Log are all members of the same fixture.
    void SetUp() override {
        TItemMapAnswers A;
        A.Find = [this](TItemKind Kind, std::uint16_t Addr) { return Map.Find(Kind, Addr); };
        A.OnReadRefused = [this](TItemKind Kind, std::uint16_t Addr) {
            Log.push_back(std::string("read ") + ItemKindWord(Kind) + " " + std::to_string(Addr));
        };
        A.OnWriteRefused = [this](TItemKind Kind, std::uint16_t Addr, TItemWriteStatus Status,
                                  std::uint16_t Value, const TServerItem* Item) {
            // The line tells an illegal value apart from any other refusal and adds " (item)" when
            // the server passed an item. For example, a coil absent from the map logs "address
            // coil 5=1".
            Log.push_back(std::string(Status == iwsIllegalValue ? "value " : "address ") +
                          ItemKindWord(Kind) + " " + std::to_string(Addr) + "=" + std::to_string(Value) +
                          (Item ? " (item)" : ""));
        };
        A.OnWritten = [this](const TServerItem& Item) {
            Log.push_back(std::string("wrote ") + ItemKindWord(Item.Kind) + " " + std::to_string(Item.Addr));
        };
        AnswerFromItemMap(Server, std::move(A));
    }

    // A second holding register at 100 follows Hr100. Sorting keeps Hr100 first, so reads and
    // range checks at 100 use Hr100, while the duplicate sits at index 5 of Items.
    TItemMap Map{{{3, ikCoil, 1, 0, 65535, false},
                  {4, ikCoil, 0, 0, 65535, true},
                  {0, ikDiscreteInput, 1, 0, 0, false},
                  Hr100,
                  {100, ikHoldingRegister, 7, 0, 10, true}, // a duplicate: never served
                  {12, ikHoldingRegister, 333, 0, 65535, false},
                  {7, ikInputRegister, 4242, 0, 0, false}}};
    TModbusServer Server;
    std::vector<std::string> Log;
};

// For each of the 256 codes, Accept starts as the opposite of the expected answer, so the handler
// must set it both ways. The accepted set must equal Protocol::ServedFunctions, and
// AnswersFunction must agree with it. Codes 1 to 6, 15 and 16 must then be among them.
TEST_F(CommonItemMapAnswers, TheServedFunctionsAreTheProtocols) {
    for (int Function = 0; Function < 256; ++Function) {
        bool Served = false;
        for (const std::uint8_t F : Protocol::ServedFunctions)
            Served = Served || F == Function;
        bool Accept = !Served;
        Server.OnAcceptCommand(&Server, static_cast<std::uint8_t>(Function), Accept);
        EXPECT_EQ(Accept, Served) << Function;
        EXPECT_EQ(AnswersFunction(static_cast<std::uint8_t>(Function)), Served) << Function;
    }
    for (const int Function : {1, 2, 3, 4, 5, 6, 15, 16})
        EXPECT_TRUE(AnswersFunction(static_cast<std::uint8_t>(Function))) << Function;
}

// A read is allowed only when the map holds that kind at that address, and each refusal is logged.
// Holding register 11 is missing, and 100 exists only as a holding register, which gives the two
// log lines.
TEST_F(CommonItemMapAnswers, ReadsOfItemsTheMapHolds) {
    bool Allow = false;
    Server.OnCanReadCoil(&Server, 3, Allow);
    EXPECT_TRUE(Allow);
    Server.OnCanReadDiscreteInput(&Server, 0, Allow);
    EXPECT_TRUE(Allow);
    Server.OnCanReadInputRegister(&Server, 7, Allow);
    EXPECT_TRUE(Allow);
    Server.OnCanReadHoldingRegister(&Server, 11, Allow);
    EXPECT_FALSE(Allow);
    Server.OnCanReadInputRegister(&Server, 100, Allow); // a holding register is no input register
    EXPECT_FALSE(Allow);
    EXPECT_EQ(Log, (std::vector<std::string>{"read holding register 11", "read input register 100"}));

    bool Bit = false;
    Server.OnGetCoilValue(&Server, 3, Bit);
    EXPECT_TRUE(Bit);
    Server.OnGetDiscreteInputValue(&Server, 0, Bit);
    EXPECT_TRUE(Bit);
    std::uint16_t Value = 0;
    Server.OnGetHoldingRegisterValue(&Server, 100, Value);
    EXPECT_EQ(Value, 1234); // the first of the two
    Server.OnGetInputRegisterValue(&Server, 7, Value);
    EXPECT_EQ(Value, 4242);
    // An item that is not there leaves the server's default.
    Value = 0;
    Server.OnGetInputRegisterValue(&Server, 8, Value);
    EXPECT_EQ(Value, 0);
}

// A read-only or missing item is refused as iwsIllegalAddress. A value outside the item's range is
// refused as iwsIllegalValue: 2001 against Hr100's 0..2000, while 2000 passes. Only the range
// refusal logs as "value".
TEST_F(CommonItemMapAnswers, WritesRefusedByAddressAndRangeAndDoneInMemory) {
    TItemWriteStatus Status = iwsAllowWrite;
    Server.OnCanWriteCoil(&Server, 3, false, Status); // read-only
    EXPECT_EQ(Status, iwsIllegalAddress);
    Server.OnCanWriteCoil(&Server, 5, true, Status); // not there
    EXPECT_EQ(Status, iwsIllegalAddress);
    Server.OnCanWriteCoil(&Server, 4, true, Status);
    EXPECT_EQ(Status, iwsAllowWrite);
    Server.OnCanWriteHoldingRegister(&Server, 100, 2001, Status);
    EXPECT_EQ(Status, iwsIllegalValue);
    Server.OnCanWriteHoldingRegister(&Server, 100, 2000, Status);
    EXPECT_EQ(Status, iwsAllowWrite);
    Server.OnCanWriteHoldingRegister(&Server, 12, 1, Status); // read-only
    EXPECT_EQ(Status, iwsIllegalAddress);
    EXPECT_EQ(Log, (std::vector<std::string>{"address coil 3=0 (item)", "address coil 5=1",
                                             "value holding register 100=2001 (item)",
                                             "address holding register 12=1 (item)"}));
    Log.clear();

    // The set events write straight into Map. Coil 4 becomes 1, and the first holding register at
    // 100 becomes 2000. Each write logs one "wrote" line.
    Server.OnSetCoilValue(&Server, 4, true);
    Server.OnSetHoldingRegisterValue(&Server, 100, 2000);
    EXPECT_EQ(Map.Find(ikCoil, 4)->Value, 1);
    EXPECT_EQ(Map.Find(ikHoldingRegister, 100)->Value, 2000);
    EXPECT_EQ(Map.Items()[5].Value, 7); // the duplicate is left alone
    EXPECT_EQ(Log, (std::vector<std::string>{"wrote coil 4", "wrote holding register 100"}));
}

} // namespace
