// How register values are shown and typed, shared by the quorvel tool and the
// demo: 16-bit unsigned, signed, hex and binary, and 32-bit integers and
// floats that span two registers in either word order. Pure text and number
// logic, callable from any thread.
#pragma once

#include <Quorvel.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace QuorvelCommon {

// A value or a name as typed that is refused; what() says which and why
// ("bad register value '65536': must be between 0 and 65535").
class EValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum TValueFormat { vfUnsigned, vfSigned, vfHex, vfBinary, vfUInt32, vfInt32, vfFloat };
// How a 32-bit value's bytes A (most significant) to D lie in its two
// registers on the line: the high word first ("big-endian", ABCD) or the low
// word first ("word-swapped", CDAB), and the same two with the bytes swapped
// within each register (BADC, DCBA).
enum TWordOrder { woHighFirst, woLowFirst, woHighFirstBytesSwapped, woLowFirstBytesSwapped };

// The format named Name ("unsigned", "signed", "hex", "binary", "uint32",
// "int32", "float"), in any case, or an alias ("uint16", "int16", "bin",
// "float32", ...); raises EValueError.
TValueFormat FormatFromName(const std::string& Name);
// "high-first" (or ABCD), "low-first" (CDAB), BADC or DCBA, in any case;
// raises EValueError.
TWordOrder WordOrderFromName(const std::string& Name);
// "high-first", "low-first", "BADC", "DCBA".
const char* WordOrderName(TWordOrder Order) noexcept;
const char* ValueFormatName(TValueFormat Format) noexcept;

// 1 for the 16-bit formats, 2 for the 32-bit ones.
int RegistersPerValue(TValueFormat Format) noexcept;

// One shown value: its text, and how it goes into JSON (a number, or a quoted
// string for hex and binary, and for a float that is not finite).
struct TShownValue {
    std::string Text;
    std::string Json;
};

// The values Registers hold in Format; a last value that lacks its second
// register is left out.
std::vector<TShownValue> ShowRegisters(const Quorvel::TRegValues& Registers, TValueFormat Format,
                                       TWordOrder Order);

// The registers that the typed values stand for, each value in Format: the
// 16-bit formats take decimal (negative down to -32768), 0x hex and 0b binary
// alike; a bare word of hex digits is hex under vfHex and a bare word of 0 and 1
// is binary under vfBinary; uint32 and int32 take their whole range; a float
// must be finite in 32 bits (1e40, nan and inf are refused; a value too small
// for a float becomes 0 or a denormal, as it rounds). Each argument may hold
// several values separated by commas. Raises EValueError naming the bad value.
Quorvel::TRegValues RegistersFromText(const std::vector<std::string>& Args, TValueFormat Format,
                                      TWordOrder Order);

// Coil values: 0, 1, on, off, true, false, or a string of 0 and 1 ("10110");
// comma-separated lists too. Raises EValueError.
Quorvel::TBitValues BitsFromText(const std::vector<std::string>& Args);

// The shortest text that reads back as the same float ("nan", "inf", "-inf"
// for those).
std::string FloatText(float Value);

// Text split at Separator; an empty Text gives one empty part.
std::vector<std::string> SplitText(const std::string& Text, char Separator);

// Whole numbers as typed: decimal or 0x hex, signed ones with a leading '-'.
// What names the value in messages ("bad What 'Text': not a number", "...:
// must be between Min and Max", for an unsigned one "...: must not be
// negative"); raise EValueError. (The tool's command line reads its options
// by the same rules.)
std::uint64_t UnsignedFromText(const std::string& Text, const std::string& What, std::uint64_t Min,
                               std::uint64_t Max);
std::int64_t SignedFromText(const std::string& Text, const std::string& What, std::int64_t Min,
                            std::int64_t Max);

} // namespace QuorvelCommon
