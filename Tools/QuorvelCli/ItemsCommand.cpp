#include "ItemsCommand.h"

#include "CliConnection.h"
#include "SampleItemMap.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

namespace QuorvelCli {

using namespace QuorvelCommon;

namespace {

// Kind names as typed.
TItemKind Kind(const std::string& Name) {
    if (Name == "coil")
        return ikCoil;
    if (Name == "discrete-input")
        return ikDiscreteInput;
    if (Name == "holding-register")
        return ikHoldingRegister;
    if (Name == "input-register")
        return ikInputRegister;
    throw EUsageError("bad item kind '" + Name +
                      "' (one of: coil, discrete-input, holding-register, input-register)");
}

bool Given(const TCommandLine& Line, const char* Option) {
    return std::find(Line.Seen.begin(), Line.Seen.end(), Option) != Line.Seen.end();
}

// Writes Items to Path; a file that did not load cleanly stays as it is.
void Save(const std::string& Path, const std::vector<TServerItem>& Items) {
    try {
        SaveItemMap(Path, Items);
    } catch (const EItemMapNotWritten& E) {
        throw EOpenError(std::string(E.what()) + "; nothing was changed");
    }
}

// A change to the file at Path starts from its items; a file that did not
// load cleanly is refused before anything is changed.
TItemMap LoadForChange(const std::string& Path, TMissingItemMap Missing) {
    TItemMapFile File = LoadItemMapFile(Path, Missing);
    if (!File.Clean())
        throw EOpenError(EItemMapNotWritten(Path).what() + std::string("; nothing was changed"));
    return TItemMap(std::move(File.Items));
}

} // namespace

TItemMapFile LoadItemMapFile(const std::string& Path, TMissingItemMap Missing) {
    TItemMapFile File;
    try {
        File = LoadItemMap(Path, Missing);
    } catch (const EItemMapFileError& E) {
        throw EOpenError(E.what());
    }
    // Some other file given by mistake: one line, not a note for each of its "records".
    if (!File.IsItemMap())
        throw EOpenError("'" + Path + "' is not an item map (no valid " + std::to_string(ServerItemSize) +
                         "-byte record)");
    for (const std::string& Note : ItemMapLoadNotes(File, Path))
        PrintError(Note);
    return File;
}

std::vector<std::string> ItemTable(const TItemMap& Map) {
    std::vector<std::string> Lines;
    char Line[128];
    std::snprintf(Line, sizeof Line, "%5s  %-16s  %5s  %5s  %5s  %s", "Addr", "Kind", "Value", "Min", "Max",
                  "Status");
    Lines.push_back(Line);
    for (const TServerItem& I : Map.Items()) {
        const bool Bit = I.Kind == ikCoil || I.Kind == ikDiscreteInput;
        const bool CanWrite = (I.Kind == ikCoil || I.Kind == ikHoldingRegister) && I.Writeable;
        const std::string Value = Bit ? (I.Value != 0 ? "On" : "Off") : std::to_string(I.Value);
        const std::string Min = Bit ? "N/A" : std::to_string(I.MinValue);
        const std::string Max = Bit ? "N/A" : std::to_string(I.MaxValue);
        std::snprintf(Line, sizeof Line, "%5u  %-16s  %5s  %5s  %5s  %s", unsigned{I.Addr},
                      ItemKindName(I.Kind), Value.c_str(), Min.c_str(), Max.c_str(),
                      CanWrite ? "Read/Write" : "Read-Only");
        Lines.push_back(Line);
    }
    return Lines;
}

int RunItemsCommand(const TCommandLine& Line) {
    CheckOptionGroups(Line, ogItems);
    CheckArgCount(Line, 1, -1);
    const std::string& Path = Line.Args[0];
    const std::string Action = Line.Args.size() > 1 ? Line.Args[1] : "list";
    const TOptions& O = Line.Options;
    if (Action == "list") {
        CheckArgCount(Line, 1, 2);
        for (const std::string& L : ItemTable(TItemMap(LoadItemMapFile(Path, mmError).Items)))
            PrintLine(L);
        return esOk;
    }
    if (Action == "sample") {
        CheckArgCount(Line, 2, 2);
        (void)LoadForChange(Path, mmEmpty); // replaced whole, but only if it is a clean item map
        // ... and only when asked to: a map someone made is not lost to a slip.
        struct stat St;
        if (!O.Force && lstat(Path.c_str(), &St) == 0)
            throw EOpenError("'" + Path + "' exists: use --force to overwrite it");
        Save(Path, SampleItemMap().Items());
        return esOk;
    }
    if (Action == "add") {
        CheckArgCount(Line, 4, 5);
        const TItemKind K = Kind(Line.Args[2]);
        const auto Addr = static_cast<std::uint16_t>(ParseUnsigned(Line.Args[3], "item address", 0, 0xFFFF));
        if (Given(Line, "read-only") && Given(Line, "writable"))
            throw EUsageError("--read-only and --writable exclude each other");
        const bool Bit = K == ikCoil || K == ikDiscreteInput;
        TItemMap Map = LoadForChange(Path, mmEmpty);
        // An item that is there already keeps what the command does not name:
        // its value, whether it is writeable, its range.
        const TServerItem* Old = Map.Find(K, Addr);
        TServerItem Item = Old != nullptr ? *Old : DefaultItem(K, Addr);
        if (Line.Args.size() > 4)
            Item.Value =
                static_cast<std::uint16_t>(ParseUnsigned(Line.Args[4], "value", 0, Bit ? 1 : 0xFFFF));
        if (Given(Line, "min"))
            Item.MinValue = O.MinValue;
        if (Given(Line, "max"))
            Item.MaxValue = O.MaxValue;
        if (Given(Line, "read-only"))
            Item.Writeable = false;
        if (Given(Line, "writable"))
            Item.Writeable = true;
        // As the demo's item editor keeps it for register items.
        if (!Bit && (Item.MinValue > Item.Value || Item.Value > Item.MaxValue)) {
            if (Old == nullptr || Given(Line, "min") || Given(Line, "max"))
                throw EUsageError("the value must lie between --min and --max");
            throw EUsageError("the value must lie in the item's range " + std::to_string(Item.MinValue) +
                              ".." + std::to_string(Item.MaxValue) +
                              " (or give a new one with --min and --max)");
        }
        Map.Put(Item);
        Save(Path, Map.Items());
        return esOk;
    }
    if (Action == "remove") {
        CheckArgCount(Line, 4, 4);
        const TItemKind K = Kind(Line.Args[2]);
        const auto Addr = static_cast<std::uint16_t>(ParseUnsigned(Line.Args[3], "item address", 0, 0xFFFF));
        TItemMap Map = LoadForChange(Path, mmError);
        if (!Map.Remove(K, Addr)) {
            PrintError(std::string("no ") + ItemKindWord(K) + " at address " + std::to_string(Addr) + " in " +
                       Path);
            return esFailed;
        }
        Save(Path, Map.Items());
        return esOk;
    }
    throw EUsageError("unknown items action '" + Action + "' (list, add, remove or sample)");
}

} // namespace QuorvelCli
