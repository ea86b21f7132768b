// The tool's side of the value formats (Common/ValueFormat.h holds them, for
// the demo as well): the same names in the tool's namespace, and the parsers
// raise the tool's EUsageError, so a bad value is a usage error (exit status 2).
#pragma once

#include "Common/ValueFormat.h"

#include <string>
#include <vector>

namespace QuorvelCli {

using QuorvelCommon::TShownValue;
using QuorvelCommon::TValueFormat;
using QuorvelCommon::TWordOrder;
using enum QuorvelCommon::TValueFormat;
using enum QuorvelCommon::TWordOrder;

using QuorvelCommon::FloatText;
using QuorvelCommon::RegistersPerValue;
using QuorvelCommon::ShowRegisters;
using QuorvelCommon::ValueFormatName;

// As FormatFromName, WordOrderFromName, RegistersFromText and BitsFromText;
// raise EUsageError.
TValueFormat ParseValueFormat(const std::string& Name);
TWordOrder ParseWordOrder(const std::string& Name);
Quorvel::TRegValues ParseRegisterValues(const std::vector<std::string>& Args, TValueFormat Format,
                                        TWordOrder Order);
Quorvel::TBitValues ParseBitValues(const std::vector<std::string>& Args);

} // namespace QuorvelCli
