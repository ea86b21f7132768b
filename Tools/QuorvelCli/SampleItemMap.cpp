/*
 * Builds the sample item map, moves its live items on with time, and supplies the sample's answers
 * beyond the map. SampleItemMap fills the map once and runs UpdateSampleItems at zero seconds, so
 * the live items never start at their placeholder values. The serve loop then calls
 * UpdateSampleItems again with the elapsed time. TSampleExtras keeps file 1 in its own vector and
 * reads coils through the shared map, so writes by clients show up in the exception status.
 */
#include "SampleItemMap.h"

#include <cmath>
#include <numbers>
#include <string>

namespace QuorvelCli {

using namespace QuorvelCommon;

TItemMap SampleItemMap() {
    TItemMap Map;
    // Coils 0, 3, 6 and 9 start on (I % 3 == 0), the rest off.
    for (std::uint16_t I = 0; I < 10; ++I)
        Map.Put({I, ikCoil, static_cast<std::uint16_t>(I % 3 == 0 ? 1 : 0), 0, 1, true});
    for (std::uint16_t I = 0; I < 8; ++I)
        Map.Put({I, ikDiscreteInput, 0, 0, 1, false});
    for (std::uint16_t I = 0; I < 16; ++I)
        Map.Put({I, ikHoldingRegister, static_cast<std::uint16_t>(1000 + I), 0, 0xFFFF, true});
    Map.Put({100, ikHoldingRegister, 1234, 0, 2000, true});
    for (std::uint16_t I = 0; I < 8; ++I)
        Map.Put({I, ikInputRegister, static_cast<std::uint16_t>(I < 3 ? 0 : 2000 + I), 0, 0xFFFF, false});
    // At zero seconds the sine gives 500, the triangle 0, and discrete input 0 is on.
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
        // At 5 s the phase is 5, giving 50; at 15 s it gives (20 - 15) * 10 = 50.
        const double Phase = std::fmod(Seconds, 20.0);
        Triangle->Value =
            static_cast<std::uint16_t>(std::lround(Phase < 10 ? Phase * 10 : (20 - Phase) * 10));
    }
    for (std::uint16_t I = 0; I < 8; ++I) {
        if (TServerItem* Input = Map.Find(ikDiscreteInput, I))
            Input->Value = Whole % 8 == I ? 1 : 0;
    }
}

TSampleExtras::TSampleExtras(TItemMap& Map) : FMap(Map), FFile(FileRecords) {
    for (std::uint16_t R = 0; R < FileRecords; ++R)
        FFile[R] = static_cast<std::uint16_t>(3000 + R);
}

void TSampleExtras::Attach(Quorvel::TModbusServer& Server) {
    using namespace Quorvel;
    // The lambdas capture this, so the extras object must outlive the server's use of these
    // events.
    Server.OnGetExceptionStatus = [this](TComponent*, TExceptionStatusValues& Bits) {
        Bits.assign(8, false);
        for (std::uint16_t I = 0; I < 8; ++I) {
            const TServerItem* Coil = FMap.Find(ikCoil, I);
            Bits[I] = Coil != nullptr && Coil->Value != 0;
        }
    };
    Server.OnGetServerIdentification = [](TComponent*, TServerIdentificationData& Id, bool& Running,
                                          TServerIdentificationData&) {
        const std::string Text = IdText;
        Id.assign(Text.begin(), Text.end());
        Running = true;
    };
    // A request reaches a record only within file 1's records 0..99; the
    // server refuses the rest with exception 02.
    auto Within = [](std::uint16_t File, std::uint16_t Record, std::size_t Length) {
        // Record < FileRecords keeps the subtraction positive: record 95 allows 5 values, not 6.
        return File == FileNumber && Record < FileRecords &&
               Length <= static_cast<std::size_t>(FileRecords - Record);
    };
    Server.OnCanReadFileRecord = [Within](TComponent*, std::uint16_t File, std::uint16_t Record,
                                          std::uint16_t Length,
                                          bool& Allow) { Allow = Within(File, Record, Length); };
    Server.OnGetFileRecord = [this](TComponent*, std::uint16_t, std::uint16_t Record, TRegValues& Values) {
        // Indexes FFile unchecked, so Record plus the count must stay within FileRecords, as
        // Within requires.
        for (std::size_t I = 0; I < Values.size(); ++I)
            Values[I] = FFile[Record + I];
    };
    Server.OnCanWriteFileRecord = [Within](TComponent*, std::uint16_t File, std::uint16_t Record,
                                           const TRegValues& Values, TItemWriteStatus& Status) {
        Status = Within(File, Record, Values.size()) ? iwsAllowWrite : iwsIllegalAddress;
    };
    Server.OnSetFileRecord = [this](TComponent*, std::uint16_t, std::uint16_t Record,
                                    const TRegValues& Values) {
        for (std::size_t I = 0; I < Values.size(); ++I)
            FFile[Record + I] = Values[I];
    };
    Server.SetExtraFunctions(TServerFunctions::All());
}

Quorvel::TServerFunctions ItemMapExtraFunctions() {
    using namespace Quorvel;
    // Only these three, since the map holds no status bits, identity or files.
    return {sfMaskWriteRegister, sfReadWriteMultipleRegisters, sfDiagnostics};
}

} // namespace QuorvelCli
