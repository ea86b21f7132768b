/*
 * Each parser runs the shared parser unchanged and turns its EValueError into EUsageError with the
 * same message, so a bad value exits as a usage error; any other exception passes through.
 */
#include "ValueFormat.h"

#include "CliArguments.h"

namespace QuorvelCli {

namespace {

// Runs Parse; a value it refuses is a mistake on the command line.
template <typename TParse>
auto AsUsage(TParse Parse) -> decltype(Parse()) {
    try {
        return Parse();
    } catch (const QuorvelCommon::EValueError& E) {
        // Only the message is kept.
        throw EUsageError(E.what());
    }
}

} // namespace

TValueFormat ParseValueFormat(const std::string& Name) {
    return AsUsage([&] { return QuorvelCommon::FormatFromName(Name); });
}

TWordOrder ParseWordOrder(const std::string& Name) {
    return AsUsage([&] { return QuorvelCommon::WordOrderFromName(Name); });
}

Quorvel::TRegValues ParseRegisterValues(const std::vector<std::string>& Args, TValueFormat Format,
                                        TWordOrder Order) {
    return AsUsage([&] { return QuorvelCommon::RegistersFromText(Args, Format, Order); });
}

Quorvel::TBitValues ParseBitValues(const std::vector<std::string>& Args) {
    return AsUsage([&] { return QuorvelCommon::BitsFromText(Args); });
}

} // namespace QuorvelCli
