// The local server's item map, shared by the demo and the quorvel tool: the
// 10-byte item record, the defaults of a new item, the file "ServerItems.dat"
// (loading, what a load found damaged, saving without ever losing a file that
// did not load cleanly), and the answers a TModbusServer gets from a map.
// Plain C++ on the library's public API; the demo converts to QString at its
// edges. Everything here runs on the calling thread (the server's events on
// the main thread, as the library fires them).
#pragma once

#include <Quorvel.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace QuorvelCommon {

// The kinds of item, by their number on file.
enum TItemKind : std::uint8_t { ikCoil, ikDiscreteInput, ikHoldingRegister, ikInputRegister };

// One item of the map. MinValue and MaxValue bound what a remote client may
// write into a holding register; Writeable lets a remote client write a coil
// or a holding register; they are stored for every kind. Coils and discrete
// inputs hold 0 (OFF) or 1 (ON). A default-made item is the zero-filled
// record; a new item the user adds starts as DefaultItem gives it.
struct TServerItem {
    std::uint16_t Addr = 0;
    TItemKind Kind = ikCoil;
    std::uint16_t Value = 0;
    std::uint16_t MinValue = 0;
    std::uint16_t MaxValue = 0;
    bool Writeable = false;

    bool operator==(const TServerItem&) const = default;
};

// The item an add starts from: that kind at Addr, value 0, range 0..65535,
// writeable (the demo's add command; the tool's "items add" without options).
TServerItem DefaultItem(TItemKind Kind, std::uint16_t Addr = 0) noexcept;

// "Coil", "Discrete Input", "Holding Register", "Input Register".
const char* ItemKindName(TItemKind Kind) noexcept;
// "coil", "discrete input", "holding register", "input register".
const char* ItemKindWord(TItemKind Kind) noexcept;

// The map's order: by kind (coils, discrete inputs, holding registers, input
// registers), then by address; negative, 0 or positive.
int CompareServerItems(const TServerItem& A, const TServerItem& B) noexcept;

// --- The record ----------------------------------------------------------------------------

// On file: Addr (16 bits), Kind (8), Value (16), MinValue (16), MaxValue (16),
// Writeable (8, 0 or 1), 16-bit fields least significant byte first, with
// nothing between records. A holding register at 100 holding 1234, range
// 0..2000, writeable: 64 00 02 D2 04 00 00 D0 07 01.
inline constexpr int ServerItemSize = 10;
using TServerItemRecord = std::array<std::uint8_t, ServerItemSize>;

TServerItemRecord EncodeServerItem(const TServerItem& Item) noexcept;
// Decodes Record into Item. A record the programs never write (a kind above
// 3, a writeable flag other than 0 or 1, a coil or discrete input value above
// 1) leaves Item unchanged and returns false, with the reason in Damage
// ("unknown kind 4", "writeable flag 2", "bit value 2").
bool DecodeServerItem(const TServerItemRecord& Record, TServerItem& Item, std::string& Damage);

// --- The map in memory -----------------------------------------------------------------------

// The items of a map, kept in the map's order (CompareServerItems); items of
// equal kind and address keep the order they came in, and the first of them is
// the one found, replaced, removed and served (duplicates a file holds are kept
// and written back).
class TItemMap {
public:
    TItemMap() = default;
    explicit TItemMap(std::vector<TServerItem> Items);

    const std::vector<TServerItem>& Items() const noexcept { return FItems; }
    TServerItem* Find(TItemKind Kind, std::uint16_t Addr) noexcept;
    const TServerItem* Find(TItemKind Kind, std::uint16_t Addr) const noexcept;
    // Adds Item, or replaces the first item of the same kind and address.
    void Put(const TServerItem& Item);
    // Removes the first item of Kind at Addr; false when there is none.
    bool Remove(TItemKind Kind, std::uint16_t Addr);
    void Clear() noexcept { FItems.clear(); }

private:
    std::vector<TServerItem> FItems;
};

// --- The file -----------------------------------------------------------------------------------

// A record of a file that was skipped: its number (from 1) and its bytes.
struct TDamagedRecord {
    std::size_t Number = 0;
    TServerItemRecord Record{};
};

// What a file's bytes hold: the items of its sound records in file order, the
// records skipped as damaged, and a trailing part shorter than a record.
struct TItemMapFile {
    std::vector<TServerItem> Items;
    std::vector<TDamagedRecord> Damaged;
    std::size_t TrailingBytes = 0;

    // Every byte of the file is in Items: only such a file may be written over.
    bool Clean() const noexcept { return Damaged.empty() && TrailingBytes == 0; }
    // An item map at all: clean (an empty file is an empty map), or with at
    // least one sound record. Anything else is some other file.
    bool IsItemMap() const noexcept { return Clean() || !Items.empty(); }
};

TItemMapFile ParseItemMap(const std::uint8_t* Bytes, std::size_t Size);
TItemMapFile ParseItemMap(const std::vector<std::uint8_t>& Bytes);

// The messages of what a load of FileName skipped, one per damaged record and
// one for a trailing part, in file order:
//   Item map: record 4 of "FileName" is damaged (unknown kind 9) and was skipped.
//   Item map: the last 5 bytes of "FileName" are no whole record and were ignored.
std::vector<std::string> ItemMapLoadNotes(const TItemMapFile& File, const std::string& FileName);

// A file operation on an item map that failed: the step, the path and the
// system's error (errno; 0 when the path holds something other than a
// regular file). what(): "cannot open item map 'PATH': REASON" (read, write).
class EItemMapFileError : public std::runtime_error {
public:
    enum TStep { fsOpen, fsRead, fsWrite };
    EItemMapFileError(TStep Step, const std::string& Path, int Error);
    TStep Step() const noexcept { return FStep; }
    const std::string& Path() const noexcept { return FPath; }
    int Error() const noexcept { return FError; }
    // The system's text for Error(), or "not a regular file".
    std::string Reason() const;

private:
    TStep FStep;
    std::string FPath;
    int FError;
};

// A save refused because the file in its place did not load cleanly (some of
// it is damaged, or it is no item map at all): writing the map would lose what
// the load skipped. what(): "the item map 'PATH' did not load cleanly, so it is
// not written over".
class EItemMapNotWritten : public std::runtime_error {
public:
    explicit EItemMapNotWritten(const std::string& Path);
    const std::string& Path() const noexcept { return FPath; }

private:
    std::string FPath;
};

enum TMissingItemMap { mmError, mmEmpty };

// Reads and parses the file at Path. A writer that locks the file (an older
// quorvel saved in place under an exclusive lock) is waited for up to two
// seconds under a shared lock, so a save half done is never read. A missing
// file (or a missing folder on its path) is an empty map with mmEmpty. Raises
// EItemMapFileError: the file cannot be opened, locked or read, or it is no
// regular file (reading a pipe or a device might never end).
TItemMapFile LoadItemMap(const std::string& Path, TMissingItemMap Missing = mmError);

// Writes Items, in their order, to a new file beside Path and puts it in
// Path's place only once every byte is on disk, so a failed save leaves the old
// file whole and a reader sees the old file or the new one, never a part. The
// new file keeps the old one's permissions; a symbolic link at Path stays and
// its target is replaced. Raises EItemMapNotWritten when the file at Path is
// not a clean item map (it is left as it is), EItemMapFileError when it cannot
// be read for that check or the new file cannot be written.
void SaveItemMap(const std::string& Path, const std::vector<TServerItem>& Items);

// --- Answering a server from a map ---------------------------------------------------------------

// The functions a map answers (Quorvel::Protocol::ServedFunctions): reads of
// coils, discrete inputs, holding and input registers, and the single and
// multiple writes of coils and holding registers.
bool AnswersFunction(std::uint8_t Function) noexcept;

// What a map needs to answer a server, and what it reports.
struct TItemMapAnswers {
    // The first item of Kind at Addr, or null. Required.
    std::function<TServerItem*(TItemKind Kind, std::uint16_t Addr)> Find;
    // A read refused: no item of Kind at Addr (exception 02 follows).
    std::function<void(TItemKind Kind, std::uint16_t Addr)> OnReadRefused;
    // A write refused: Status is iwsIllegalAddress (no such item, or not
    // writeable: exception 02) or iwsIllegalValue (a holding register value
    // outside the item's range: exception 03); Item is the item, or null.
    std::function<void(TItemKind Kind, std::uint16_t Addr, Quorvel::TItemWriteStatus Status,
                       std::uint16_t Value, const TServerItem* Item)>
        OnWriteRefused;
    // A remote client wrote Item's Value (in memory only: the file follows
    // with the next save the user makes).
    std::function<void(const TServerItem& Item)> OnWritten;
};

// A server's answers from a map, one operation per item event: a read of an
// item the map does not hold, or a write of one it does not hold or that is
// not writeable, is refused (exception 02); a holding register value below
// MinValue or above MaxValue too (exception 03); a coil value is never
// refused. Reads give the item's Value; writes set it. Refusals and writes are
// reported through the answers' callbacks. The server stops at the first
// refused item, so at most one refusal is reported per query.
class TItemMapAnswerer {
public:
    explicit TItemMapAnswerer(TItemMapAnswers Answers);

    bool CanRead(TItemKind Kind, std::uint16_t Addr) const;
    Quorvel::TItemWriteStatus CanWriteCoil(std::uint16_t Addr, bool Value) const;
    Quorvel::TItemWriteStatus CanWriteHoldingRegister(std::uint16_t Addr, std::uint16_t Value) const;
    // An item the map does not hold leaves Value as it is (the server's
    // default); the server asks for values only after the read was allowed.
    void GetBit(TItemKind Kind, std::uint16_t Addr, bool& Value) const;
    void GetRegister(TItemKind Kind, std::uint16_t Addr, std::uint16_t& Value) const;
    void Set(TItemKind Kind, std::uint16_t Addr, std::uint16_t Value) const;

private:
    void Refused(TItemKind Kind, std::uint16_t Addr, Quorvel::TItemWriteStatus Status, std::uint16_t Value,
                 const TServerItem* Item) const;

    TItemMapAnswers FAnswers;
};

// Sets Server's OnAcceptCommand (AnswersFunction; others are refused with
// exception 01) and every item event to a TItemMapAnswerer of Answers.
void AnswerFromItemMap(Quorvel::TModbusServer& Server, TItemMapAnswers Answers);

} // namespace QuorvelCommon
