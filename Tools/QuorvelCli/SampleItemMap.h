// The built-in sample map that "serve --sample" answers from and "items FILE
// sample" writes; the item map itself is Common/ItemMap.h, shared with the demo.
#pragma once

#include "Common/ItemMap.h"

#include <Quorvel.h>

#include <cstdint>
#include <vector>

namespace QuorvelCli {

// Ten coils and sixteen holding registers to write, discrete inputs and input
// registers that change over time, and a holding register at 100 with the
// range 0..2000.
QuorvelCommon::TItemMap SampleItemMap();
// Moves the sample map's live items on to Seconds after the start: input
// register 0 counts seconds, 1 follows a sine wave (0..1000, one period a
// minute), 2 a triangle (0..100..0 every 20 s); one discrete input of 0..7 is
// on at a time, walking once a second. Only items the map holds change.
void UpdateSampleItems(QuorvelCommon::TItemMap& Map, double Seconds);

// What the sample answers beyond its item map, so that every function a client
// sends gets a normal reply: the exception status (the eight bits are coils
// 0..7 of the map), the server's identity, file 1 of 100 records (record r
// starts as 3000 + r; every record takes any value), diagnostics from the
// connection's counters, mask write and read/write on the map's holding
// registers.
class TSampleExtras {
public:
    // The text the sample reports as its server ID, with the run indicator ON.
    static constexpr const char* IdText = "Quorvel-Sample-Server";
    static constexpr std::uint16_t FileNumber = 1;
    static constexpr std::uint16_t FileRecords = 100;

    explicit TSampleExtras(QuorvelCommon::TItemMap& Map);
    // Assigns the server's extra events and turns every extra function on.
    // The item events stay the map's (Common/ItemMap.h).
    void Attach(Quorvel::TModbusServer& Server);

private:
    QuorvelCommon::TItemMap& FMap;
    std::vector<std::uint16_t> FFile;
};

// The extra functions an item map alone answers ("serve --items"): mask write
// and read/write on its holding registers, and diagnostics from the
// connection's counters. The map holds no status bits, identity or files.
Quorvel::TServerFunctions ItemMapExtraFunctions();

} // namespace QuorvelCli
