// The built-in sample map that "serve --sample" answers from and "items FILE
// sample" writes; the item map itself is Common/ItemMap.h, shared with the demo.
#pragma once

#include "Common/ItemMap.h"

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

} // namespace QuorvelCli
