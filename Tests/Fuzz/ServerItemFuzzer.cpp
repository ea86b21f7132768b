// The item map records ("ServerItems.dat") on any bytes, through the codec the
// demo and the quorvel tool share (Common/ItemMap.h): a record either decodes
// to an item that encodes back to the same ten bytes, or is refused with a
// reason and the item left alone; a file's bytes are accounted for whole (sound
// records, damaged ones, a short tail), and a clean map written out reads back
// as the same map.
//
// Input: the file's bytes.

#include "Common/ItemMap.h"
#include "FuzzCheck.h"

#include <cstring>
#include <string>

using namespace QuorvelCommon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    std::size_t Sound = 0;
    for (std::size_t At = 0; At + ServerItemSize <= Size; At += ServerItemSize) {
        TServerItemRecord Record;
        std::memcpy(Record.data(), Data + At, ServerItemSize);
        const TServerItem Before{1, ikHoldingRegister, 2, 0, 10, true};
        TServerItem Item = Before;
        std::string Damage;
        if (DecodeServerItem(Record, Item, Damage)) {
            FUZZ_CHECK(EncodeServerItem(Item) == Record);
            ++Sound;
        } else {
            FUZZ_CHECK(Item == Before && !Damage.empty());
        }
    }

    const TItemMapFile File = ParseItemMap(Data, Size);
    FUZZ_CHECK(File.Items.size() == Sound);
    FUZZ_CHECK(File.Items.size() + File.Damaged.size() == Size / ServerItemSize);
    FUZZ_CHECK(File.TrailingBytes == Size % ServerItemSize);
    FUZZ_CHECK(File.Clean() == (File.Items.size() * ServerItemSize == Size));
    FUZZ_CHECK(File.IsItemMap() == (File.Clean() || Sound != 0));
    FUZZ_CHECK(ItemMapLoadNotes(File, "ServerItems.dat").size() ==
               File.Damaged.size() + (File.TrailingBytes != 0 ? 1 : 0));

    // The map's order holds every item, each found by its kind and address,
    // and its records read back as the same items.
    const TItemMap Map(File.Items);
    FUZZ_CHECK(Map.Items().size() == File.Items.size());
    std::vector<std::uint8_t> Bytes;
    for (std::size_t I = 0; I < Map.Items().size(); ++I) {
        const TServerItem& Item = Map.Items()[I];
        FUZZ_CHECK(I == 0 || CompareServerItems(Map.Items()[I - 1], Item) <= 0);
        const TServerItem* Found = Map.Find(Item.Kind, Item.Addr);
        FUZZ_CHECK(Found != nullptr && CompareServerItems(*Found, Item) == 0);
        const TServerItemRecord Record = EncodeServerItem(Item);
        Bytes.insert(Bytes.end(), Record.begin(), Record.end());
    }
    const TItemMapFile Again = ParseItemMap(Bytes);
    FUZZ_CHECK(Again.Clean() && Again.Items == Map.Items());
    return 0;
}
