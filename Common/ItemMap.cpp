/*
 * Encodes and decodes the 10-byte item record, keeps a map's items sorted in a vector for binary
 * search, reads and writes the map file, and wires a TModbusServer's item events to one shared
 * answerer. A load goes stat, then a non-blocking open, then a shared flock with retries, then
 * reads in 64 KiB chunks, and parses the bytes into sound items, damaged records and a trailing
 * byte count. A save resolves symbolic links to the real target and refuses unless the file there
 * loads cleanly. It then writes a randomly named sibling, fsyncs and closes it, and renames it
 * over the target. The answerer reaches items only through the Find callback it is given, so the
 * caller's map holds the items and takes every write.
 */
#include "ItemMap.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace QuorvelCommon {

using namespace Quorvel;

namespace {

// Least significant byte first: 0x04D2 at offset 3 puts D2 in byte 3 and 04 in byte 4.
void PutWord(TServerItemRecord& Record, int Offset, std::uint16_t Value) noexcept {
    Record[static_cast<std::size_t>(Offset)] = static_cast<std::uint8_t>(Value & 0xFF);
    Record[static_cast<std::size_t>(Offset) + 1] = static_cast<std::uint8_t>(Value >> 8);
}

// The inverse of PutWord; the bytes promote to int before the shift, so the high byte keeps its
// bits until the cast back to 16 bits.
std::uint16_t Word(const TServerItemRecord& Record, int Offset) noexcept {
    return static_cast<std::uint16_t>(Record[static_cast<std::size_t>(Offset)] |
                                      (Record[static_cast<std::size_t>(Offset) + 1] << 8));
}

// A strict weak order for sorting and the bound searches: true only for a lower kind, or the same
// kind and a lower address, so duplicates are never before one another.
bool Before(const TServerItem& A, const TServerItem& B) noexcept {
    return CompareServerItems(A, B) < 0;
}

// A descriptor that is closed on every way out.
class TFile {
public:
    // Takes ownership of Fd; a negative value, as a failed open or CreateBeside gives, means there
    // is nothing to close.
    explicit TFile(int Fd) noexcept : FFd(Fd) {}
    ~TFile() {
        // Only read, or already fsynced and closed by Close(): closing loses nothing.
        if (FFd >= 0)
            (void)::close(FFd);
    }
    // A copy would close the same descriptor twice.
    TFile(const TFile&) = delete;
    TFile& operator=(const TFile&) = delete;
    int Fd() const noexcept { return FFd; }
    // Closes now; the result is that of close().
    int Close() noexcept { return ::close(std::exchange(FFd, -1)); }

private:
    // -1 once Close has run or when the open failed; the destructor checks for it.
    int FFd;
};

// Takes a shared lock, waiting up to two seconds for a writer that holds the
// file locked. False with errno set when it cannot be had.
bool LockForReading(int Fd) {
    // 200 tries 10 ms apart make the two-second wait; LOCK_NB keeps a writer's exclusive lock from
    // blocking this thread without limit.
    for (int Try = 0; Try < 200; ++Try) {
        if (::flock(Fd, LOCK_SH | LOCK_NB) == 0)
            return true;
        // An interrupted try is retried like a held lock; any other error gives up at once and
        // leaves errno for the caller's exception.
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After the last try errno holds a defined code for the EItemMapFileError the caller raises.
    errno = EWOULDBLOCK;
    return false;
}

// The file's bytes, or none when nothing is at Path and Missing allows it.
bool ReadWhole(const std::string& Path, TMissingItemMap Missing, std::vector<std::uint8_t>& Bytes) {
    // stat before open: opening a pipe for reading would wait for a writer.
    struct stat Info {};
    // stat follows links. ENOENT, or ENOTDIR when a part of the path is a file, counts as missing
    // under mmEmpty: false leaves Bytes empty and LoadItemMap returns an empty TItemMapFile.
    if (::stat(Path.c_str(), &Info) != 0) {
        if (Missing == mmEmpty && (errno == ENOENT || errno == ENOTDIR))
            return false;
        throw EItemMapFileError(EItemMapFileError::fsOpen, Path, errno);
    }
    // Error 0 makes EItemMapFileError say "not a regular file".
    if (!S_ISREG(Info.st_mode))
        throw EItemMapFileError(EItemMapFileError::fsOpen, Path, 0);
    // Not blocking: should a pipe have taken the file's place since, its read ends at once.
    TFile File(::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (File.Fd() < 0)
        throw EItemMapFileError(EItemMapFileError::fsOpen, Path, errno);
    // Checked again on the descriptor, since the stat above went by path and something else may
    // now be at Path.
    if (::fstat(File.Fd(), &Info) != 0)
        throw EItemMapFileError(EItemMapFileError::fsOpen, Path, errno);
    if (!S_ISREG(Info.st_mode))
        throw EItemMapFileError(EItemMapFileError::fsOpen, Path, 0);
    // The lock is held until File closes on return, so the read never overlaps a save done in
    // place under an exclusive lock.
    if (!LockForReading(File.Fd()))
        throw EItemMapFileError(EItemMapFileError::fsOpen, Path, errno);
    // 64 KiB on the stack; each read appends only the N bytes it got.
    std::uint8_t Chunk[65536];
    for (;;) {
        const ssize_t N = ::read(File.Fd(), Chunk, sizeof Chunk);
        // End of file; the lock is released as File closes.
        if (N == 0)
            return true;
        if (N < 0) {
            // A signal cut the read short before any data: read again.
            if (errno == EINTR)
                continue;
            throw EItemMapFileError(EItemMapFileError::fsRead, Path, errno);
        }
        // Bytes is appended to, never cleared here.
        Bytes.insert(Bytes.end(), Chunk, Chunk + N);
    }
}

// The file a save replaces: Path, or the file a symbolic link at Path leads
// to (even a link to nothing yet), so the link stays a link.
std::string SaveTarget(const std::string& Path) {
    std::string Target = Path;
    // At most 40 hops, so a loop of links ends; after the last hop the path reached is returned
    // even if it is still a link.
    for (int Hop = 0; Hop < 40; ++Hop) {
        struct stat Info {};
        // lstat does not follow links: anything that is no link, or nothing at all (the target of
        // a dangling link), ends the walk there.
        if (::lstat(Target.c_str(), &Info) != 0 || !S_ISLNK(Info.st_mode))
            return Target;
        // readlink writes no terminating NUL, so N is the length of the link text.
        std::string Link(static_cast<std::size_t>(PATH_MAX), '\0');
        const ssize_t N = ::readlink(Target.c_str(), Link.data(), Link.size());
        // A result that fills the whole buffer may be cut short, so it is treated like a failure.
        if (N < 0 || static_cast<std::size_t>(N) >= Link.size())
            return Target; // the rename then replaces the link itself
        Link.resize(static_cast<std::size_t>(N));
        // An absolute link replaces the whole path; a relative one is resolved against the link's
        // folder: "dir/map.dat" linking to "real.dat" gives "dir/real.dat", and a Target with no
        // slash gives the link text itself.
        if (Link.front() == '/') {
            Target = Link;
        } else {
            const std::size_t Slash = Target.rfind('/');
            Target = (Slash == std::string::npos ? std::string() : Target.substr(0, Slash + 1)) + Link;
        }
    }
    return Target;
}

// Makes a new, empty file beside Target (its name is Target's with a random
// suffix) for writing; the umask applies to it as to any new file. The
// descriptor, or -1 with errno set.
int CreateBeside(const std::string& Target, std::string& TempPath) {
    // Seeded once, on the first call, from the clock mixed with the process id shifted left 16
    // bits.
    static std::mt19937 Random(
        static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                   (static_cast<long long>(::getpid()) << 16)));
    for (int Try = 0; Try < 100; ++Try) {
        char Suffix[16];
        // "." and eight hex digits: the file sits in Target's folder, so the later rename stays on
        // one file system.
        std::snprintf(Suffix, sizeof Suffix, ".%08X", static_cast<unsigned>(Random()));
        TempPath = Target + Suffix;
        // O_EXCL makes a taken name fail with EEXIST rather than open someone else's file; 0666 is
        // then reduced by the umask.
        const int Fd = ::open(TempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        // Only a name clash draws another suffix; success or any other error returns at once.
        if (Fd >= 0 || errno != EEXIST)
            return Fd;
    }
    // Reached only after 100 clashes in a row.
    return -1; // errno is EEXIST
}

// Writes Bytes to a new file beside Target and renames it into Target's place
// once every byte is on disk. FileName names the map in errors.
void ReplaceFile(const std::string& FileName, const std::string& Target,
                 const std::vector<std::uint8_t>& Bytes) {
    std::string TempPath;
    // File closes the descriptor on every way out, including the throw in Fail.
    TFile File(CreateBeside(Target, TempPath));
    if (File.Fd() < 0)
        throw EItemMapFileError(EItemMapFileError::fsWrite, FileName, errno);
    // Every failure after the create removes the new file before throwing, so Target is left
    // untouched.
    const auto Fail = [&](int Error) {
        (void)::unlink(TempPath.c_str()); // the new file is abandoned; nothing more to do if even this fails
        throw EItemMapFileError(EItemMapFileError::fsWrite, FileName, Error);
    };
    // The new file keeps the old one's permissions.
    struct stat Old {};
    // When no file is at Target yet, stat fails and the umask-given mode stays. The mask 07777
    // keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
    if (::stat(Target.c_str(), &Old) == 0 && ::fchmod(File.Fd(), Old.st_mode & 07777) != 0)
        Fail(errno);
    std::size_t Done = 0;
    // write may take fewer bytes than asked, so the loop continues from Done until every byte is
    // written.
    while (Done < Bytes.size()) {
        const ssize_t N = ::write(File.Fd(), Bytes.data() + Done, Bytes.size() - Done);
        if (N < 0 && errno == EINTR)
            continue;
        // A short write is a full disk or a size limit: an error like any other.
        if (N <= 0)
            Fail(N < 0 ? errno : EIO);
        Done += static_cast<std::size_t>(N);
    }
    // The data must be on disk before the rename makes it Target, or a crash could leave Target
    // naming a file without its contents.
    if (::fsync(File.Fd()) != 0)
        Fail(errno);
    // close can report a write error of its own; after it the destructor has nothing to close.
    if (File.Close() != 0)
        Fail(errno);
    // rename replaces Target in one step on the same file system, so a reader opens the old file
    // or the new one.
    if (::rename(TempPath.c_str(), Target.c_str()) != 0)
        Fail(errno);
}

} // namespace

// Fields in declaration order: Addr, Kind, Value 0, MinValue 0, MaxValue 0xFFFF, writeable.
TServerItem DefaultItem(TItemKind Kind, std::uint16_t Addr) noexcept {
    return {Addr, Kind, 0, 0, 0xFFFF, true};
}

// A Kind outside the four values falls out of the switch to an empty string; ItemKindWord does the
// same.
const char* ItemKindName(TItemKind Kind) noexcept {
    switch (Kind) {
    case ikCoil:
        return "Coil";
    case ikDiscreteInput:
        return "Discrete Input";
    case ikHoldingRegister:
        return "Holding Register";
    case ikInputRegister:
        return "Input Register";
    }
    return "";
}

const char* ItemKindWord(TItemKind Kind) noexcept {
    switch (Kind) {
    case ikCoil:
        return "coil";
    case ikDiscreteInput:
        return "discrete input";
    case ikHoldingRegister:
        return "holding register";
    case ikInputRegister:
        return "input register";
    }
    return "";
}

// Kind decides first, so every coil sorts before every discrete input whatever the addresses: coil
// 500 comes before discrete input 0.
int CompareServerItems(const TServerItem& A, const TServerItem& B) noexcept {
    if (A.Kind != B.Kind)
        return A.Kind < B.Kind ? -1 : 1;
    if (A.Addr != B.Addr)
        return A.Addr < B.Addr ? -1 : 1;
    return 0;
}

// --- The record ----------------------------------------------------------------------------

TServerItemRecord EncodeServerItem(const TServerItem& Item) noexcept {
    // Zero-filled, then all ten bytes are set below.
    TServerItemRecord Record{};
    PutWord(Record, 0, Item.Addr);
    // The kind goes on file as its enum number, in one byte.
    Record[2] = Item.Kind;
    PutWord(Record, 3, Item.Value);
    PutWord(Record, 5, Item.MinValue);
    PutWord(Record, 7, Item.MaxValue);
    Record[9] = Item.Writeable ? 1 : 0;
    return Record;
}

// Every check runs before Item is touched, so a damaged record leaves Item as it was. MinValue and
// MaxValue are not checked against each other or against Value.
bool DecodeServerItem(const TServerItemRecord& Record, TServerItem& Item, std::string& Damage) {
    const std::uint8_t Kind = Record[2];
    const std::uint16_t Value = Word(Record, 3);
    if (Kind > ikInputRegister) {
        Damage = "unknown kind " + std::to_string(Kind);
        return false;
    }
    if (Record[9] > 1) {
        Damage = "writeable flag " + std::to_string(Record[9]);
        return false;
    }
    // Only the two bit kinds limit Value; a register's Value may be any 16 bits.
    if ((Kind == ikCoil || Kind == ikDiscreteInput) && Value > 1) {
        Damage = "bit value " + std::to_string(Value);
        return false;
    }
    Item.Addr = Word(Record, 0);
    Item.Kind = static_cast<TItemKind>(Kind);
    Item.Value = Value;
    Item.MinValue = Word(Record, 5);
    Item.MaxValue = Word(Record, 7);
    Item.Writeable = Record[9] == 1;
    return true;
}

// --- The map in memory -----------------------------------------------------------------------

TItemMap::TItemMap(std::vector<TServerItem> Items) : FItems(std::move(Items)) {
    // stable_sort keeps file order among duplicates, so the first in the file is the one Find
    // returns.
    std::stable_sort(FItems.begin(), FItems.end(), Before);
}

TServerItem* TItemMap::Find(TItemKind Kind, std::uint16_t Addr) noexcept {
    // The const overload does the search; casting the constness away is valid because this object
    // is not const here.
    return const_cast<TServerItem*>(std::as_const(*this).Find(Kind, Addr));
}

const TServerItem* TItemMap::Find(TItemKind Kind, std::uint16_t Addr) const noexcept {
    // Before reads only Kind and Addr, so the other fields of Key are never used.
    TServerItem Key;
    Key.Kind = Kind;
    Key.Addr = Addr;
    // lower_bound gives the first item not before Key, which is the first duplicate when there are
    // several; the compare then tells found from not found.
    const auto It = std::lower_bound(FItems.begin(), FItems.end(), Key, Before);
    return It != FItems.end() && CompareServerItems(*It, Key) == 0 ? &*It : nullptr;
}

void TItemMap::Put(const TServerItem& Item) {
    // Only the first duplicate is replaced; any others keep their values.
    if (TServerItem* Old = Find(Item.Kind, Item.Addr)) {
        *Old = Item;
        return;
    }
    // Find found no equal item here, so upper_bound lands where lower_bound would, and the vector
    // stays sorted.
    FItems.insert(std::upper_bound(FItems.begin(), FItems.end(), Item, Before), Item);
}

bool TItemMap::Remove(TItemKind Kind, std::uint16_t Addr) {
    const TServerItem* Item = Find(Kind, Addr);
    if (Item == nullptr)
        return false;
    // The vector's storage is contiguous, so the pointer difference is the item's index.
    FItems.erase(FItems.begin() + (Item - FItems.data()));
    return true;
}

// --- The file -----------------------------------------------------------------------------------

TItemMapFile ParseItemMap(const std::uint8_t* Bytes, std::size_t Size) {
    TItemMapFile File;
    // Whole records only: 25 bytes give 2 records and 5 trailing bytes.
    const std::size_t Count = Size / ServerItemSize;
    std::string Damage;
    for (std::size_t I = 0; I < Count; ++I) {
        TServerItemRecord Record;
        // Copied out of the raw bytes, which need no alignment.
        std::memcpy(Record.data(), Bytes + I * ServerItemSize, ServerItemSize);
        TServerItem Item;
        if (DecodeServerItem(Record, Item, Damage))
            File.Items.push_back(Item);
        else
            File.Damaged.push_back({I + 1, Record});
    }
    File.TrailingBytes = Size % ServerItemSize;
    return File;
}

TItemMapFile ParseItemMap(const std::vector<std::uint8_t>& Bytes) {
    return ParseItemMap(Bytes.data(), Bytes.size());
}

std::vector<std::string> ItemMapLoadNotes(const TItemMapFile& File, const std::string& FileName) {
    std::vector<std::string> Notes;
    // One note per damaged record, plus one for a trailing part.
    Notes.reserve(File.Damaged.size() + 1);
    for (const TDamagedRecord& D : File.Damaged) {
        TServerItem Unused;
        std::string Damage;
        (void)DecodeServerItem(D.Record, Unused, Damage); // false: it is why the record was skipped
        Notes.push_back("Item map: record " + std::to_string(D.Number) + " of \"" + FileName +
                        "\" is damaged (" + Damage + ") and was skipped.");
    }
    if (File.TrailingBytes != 0)
        Notes.push_back("Item map: the last " + std::to_string(File.TrailingBytes) + " bytes of \"" +
                        FileName + "\" are no whole record and were ignored.");
    return Notes;
}

EItemMapFileError::EItemMapFileError(TStep Step, const std::string& Path, int Error)
    : std::runtime_error(
          std::string(Step == fsOpen   ? "cannot open"
                      : Step == fsRead ? "cannot read"
                                       : "cannot write") +
          " item map '" + Path +
          "': " + (Error == 0 ? std::string("not a regular file") : std::string(std::strerror(Error)))),
      FStep(Step), FPath(Path), FError(Error) {}

// Gives the same reason text that the constructor puts into what().
std::string EItemMapFileError::Reason() const {
    return FError == 0 ? std::string("not a regular file") : std::string(std::strerror(FError));
}

EItemMapNotWritten::EItemMapNotWritten(const std::string& Path)
    : std::runtime_error("the item map '" + Path + "' did not load cleanly, so it is not written over"),
      FPath(Path) {}

TItemMapFile LoadItemMap(const std::string& Path, TMissingItemMap Missing) {
    std::vector<std::uint8_t> Bytes;
    // False only for a missing file under mmEmpty; every other failure throws.
    if (!ReadWhole(Path, Missing, Bytes))
        return {};
    return ParseItemMap(Bytes);
}

void SaveItemMap(const std::string& Path, const std::vector<TServerItem>& Items) {
    // The check and the write both go to the resolved target, so a link at Path stays; errors
    // still name Path as the caller gave it.
    const std::string Target = SaveTarget(Path);
    // What is in the file's place must have loaded cleanly: else the items
    // the load skipped (or a file that is no item map) would be lost.
    if (!LoadItemMap(Target, mmEmpty).Clean())
        throw EItemMapNotWritten(Path);
    std::vector<std::uint8_t> Bytes;
    // Exactly ten bytes per item, so the inserts never reallocate.
    Bytes.reserve(Items.size() * ServerItemSize);
    // Items are written in the order given, duplicates included; nothing is sorted here.
    for (const TServerItem& Item : Items) {
        const TServerItemRecord Record = EncodeServerItem(Item);
        Bytes.insert(Bytes.end(), Record.begin(), Record.end());
    }
    ReplaceFile(Path, Target, Bytes);
}

// --- Answering a server from a map ---------------------------------------------------------------

bool AnswersFunction(std::uint8_t Function) noexcept {
    // A linear scan of the library's list of served function codes.
    return std::find(std::begin(Protocol::ServedFunctions), std::end(Protocol::ServedFunctions), Function) !=
           std::end(Protocol::ServedFunctions);
}

TItemMapAnswerer::TItemMapAnswerer(TItemMapAnswers Answers) : FAnswers(std::move(Answers)) {}

// A found item allows the read; a refusal is reported before false is returned.
bool TItemMapAnswerer::CanRead(TItemKind Kind, std::uint16_t Addr) const {
    if (FAnswers.Find(Kind, Addr) != nullptr)
        return true;
    if (FAnswers.OnReadRefused)
        FAnswers.OnReadRefused(Kind, Addr);
    return false;
}

TItemWriteStatus TItemMapAnswerer::CanWriteCoil(std::uint16_t Addr, bool Value) const {
    // The item is looked up once and handed to Refused, so the callback sees the same item the
    // status came from.
    const TServerItem* Item = FAnswers.Find(ikCoil, Addr);
    // A coil value is never refused: a coil is on or off.
    const TItemWriteStatus Status = Item != nullptr && Item->Writeable ? iwsAllowWrite : iwsIllegalAddress;
    // Refused reports nothing for iwsAllowWrite; the coil value reaches the callback as 0 or 1.
    Refused(ikCoil, Addr, Status, Value ? 1 : 0, Item);
    return Status;
}

TItemWriteStatus TItemMapAnswerer::CanWriteHoldingRegister(std::uint16_t Addr, std::uint16_t Value) const {
    const TServerItem* Item = FAnswers.Find(ikHoldingRegister, Addr);
    TItemWriteStatus Status = iwsAllowWrite;
    // The address check comes first, so a register that is not writeable reports iwsIllegalAddress
    // whatever the value. The range is inclusive: with 0..2000, 2000 is allowed and 2001 gives
    // iwsIllegalValue.
    if (Item == nullptr || !Item->Writeable)
        Status = iwsIllegalAddress;
    else if (Value < Item->MinValue || Value > Item->MaxValue)
        Status = iwsIllegalValue;
    Refused(ikHoldingRegister, Addr, Status, Value, Item);
    return Status;
}

void TItemMapAnswerer::GetBit(TItemKind Kind, std::uint16_t Addr, bool& Value) const {
    // Any nonzero value reads as ON.
    if (const TServerItem* Item = FAnswers.Find(Kind, Addr))
        Value = Item->Value != 0;
}

void TItemMapAnswerer::GetRegister(TItemKind Kind, std::uint16_t Addr, std::uint16_t& Value) const {
    if (const TServerItem* Item = FAnswers.Find(Kind, Addr))
        Value = Item->Value;
}

void TItemMapAnswerer::Set(TItemKind Kind, std::uint16_t Addr, std::uint16_t Value) const {
    // Writes through the pointer Find returned, so the change lands in the caller's map; an
    // address the map does not hold changes nothing and reports nothing.
    if (TServerItem* Item = FAnswers.Find(Kind, Addr)) {
        Item->Value = Value;
        if (FAnswers.OnWritten)
            FAnswers.OnWritten(*Item);
    }
}

void TItemMapAnswerer::Refused(TItemKind Kind, std::uint16_t Addr, TItemWriteStatus Status,
                               std::uint16_t Value, const TServerItem* Item) const {
    // Called after every write check; only a refusal reaches OnWriteRefused.
    if (Status != iwsAllowWrite && FAnswers.OnWriteRefused)
        FAnswers.OnWriteRefused(Kind, Addr, Status, Value, Item);
}

void AnswerFromItemMap(TModbusServer& Server, TItemMapAnswers Answers) {
    // Every event shares the one answerer.
    const auto A = std::make_shared<const TItemMapAnswerer>(std::move(Answers));
    // Needs no answerer: only the function code decides.
    Server.OnAcceptCommand = [](TComponent*, std::uint8_t Command, bool& Accept) {
        Accept = AnswersFunction(Command);
    };
    Server.OnCanReadCoil = [A](TComponent*, std::uint16_t Addr, bool& Allow) {
        Allow = A->CanRead(ikCoil, Addr);
    };
    Server.OnCanReadDiscreteInput = [A](TComponent*, std::uint16_t Addr, bool& Allow) {
        Allow = A->CanRead(ikDiscreteInput, Addr);
    };
    Server.OnCanReadHoldingRegister = [A](TComponent*, std::uint16_t Addr, bool& Allow) {
        Allow = A->CanRead(ikHoldingRegister, Addr);
    };
    Server.OnCanReadInputRegister = [A](TComponent*, std::uint16_t Addr, bool& Allow) {
        Allow = A->CanRead(ikInputRegister, Addr);
    };
    Server.OnCanWriteCoil = [A](TComponent*, std::uint16_t Addr, bool Value, TItemWriteStatus& Status) {
        Status = A->CanWriteCoil(Addr, Value);
    };
    Server.OnCanWriteHoldingRegister = [A](TComponent*, std::uint16_t Addr, std::uint16_t Value,
                                           TItemWriteStatus& Status) {
        Status = A->CanWriteHoldingRegister(Addr, Value);
    };
    Server.OnGetCoilValue = [A](TComponent*, std::uint16_t Addr, bool& Value) {
        A->GetBit(ikCoil, Addr, Value);
    };
    Server.OnGetDiscreteInputValue = [A](TComponent*, std::uint16_t Addr, bool& Value) {
        A->GetBit(ikDiscreteInput, Addr, Value);
    };
    Server.OnGetHoldingRegisterValue = [A](TComponent*, std::uint16_t Addr, std::uint16_t& Value) {
        A->GetRegister(ikHoldingRegister, Addr, Value);
    };
    Server.OnGetInputRegisterValue = [A](TComponent*, std::uint16_t Addr, std::uint16_t& Value) {
        A->GetRegister(ikInputRegister, Addr, Value);
    };
    Server.OnSetCoilValue = [A](TComponent*, std::uint16_t Addr, bool Value) {
        // The server's bool is stored as 0 or 1, the only values a coil item holds.
        A->Set(ikCoil, Addr, Value ? 1 : 0);
    };
    Server.OnSetHoldingRegisterValue = [A](TComponent*, std::uint16_t Addr, std::uint16_t Value) {
        A->Set(ikHoldingRegister, Addr, Value);
    };
}

} // namespace QuorvelCommon
