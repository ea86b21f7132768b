#include "SampleItemMap.h"

#include <cmath>
#include <numbers>

namespace QuorvelCli {

using namespace QuorvelCommon;

TItemMap SampleItemMap() {
    TItemMap Map;
    for (std::uint16_t I = 0; I < 10; ++I)
        Map.Put({I, ikCoil, static_cast<std::uint16_t>(I % 3 == 0 ? 1 : 0), 0, 1, true});
    for (std::uint16_t I = 0; I < 8; ++I)
        Map.Put({I, ikDiscreteInput, 0, 0, 1, false});
    for (std::uint16_t I = 0; I < 16; ++I)
        Map.Put({I, ikHoldingRegister, static_cast<std::uint16_t>(1000 + I), 0, 0xFFFF, true});
    Map.Put({100, ikHoldingRegister, 1234, 0, 2000, true});
    for (std::uint16_t I = 0; I < 8; ++I)
        Map.Put({I, ikInputRegister, static_cast<std::uint16_t>(I < 3 ? 0 : 2000 + I), 0, 0xFFFF, false});
    UpdateSampleItems(Map, 0);
    return Map;
}

void UpdateSampleItems(TItemMap& Map, double Seconds) {
    const auto Whole = static_cast<std::uint64_t>(Seconds);
    if (TServerItem* Counter = Map.Find(ikInputRegister, 0))
        Counter->Value = static_cast<std::uint16_t>(Whole & 0xFFFF);
    if (TServerItem* Sine = Map.Find(ikInputRegister, 1))
        Sine->Value = static_cast<std::uint16_t>(
            std::lround(500.0 + 500.0 * std::sin(2 * std::numbers::pi * Seconds / 60.0)));
    if (TServerItem* Triangle = Map.Find(ikInputRegister, 2)) {
        const double Phase = std::fmod(Seconds, 20.0);
        Triangle->Value =
            static_cast<std::uint16_t>(std::lround(Phase < 10 ? Phase * 10 : (20 - Phase) * 10));
    }
    for (std::uint16_t I = 0; I < 8; ++I) {
        if (TServerItem* Input = Map.Find(ikDiscreteInput, I))
            Input->Value = Whole % 8 == I ? 1 : 0;
    }
}

} // namespace QuorvelCli
