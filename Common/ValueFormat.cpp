/*
 * Converts between text and Modbus register and coil values: format and word order names, typed
 * numbers parsed into register lists, and register lists shown as text together with a form for
 * JSON. A 32-bit value takes two registers, which Join combines and PutSplit splits under one of
 * four word orders, so text parsed with one order shows back the same under that order. Every
 * parse error throws EValueError, carrying the text as typed and either the allowed range or the
 * names to choose from.
 */
#include "ValueFormat.h"

#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace QuorvelCommon {

using namespace Quorvel;

namespace {

struct TFormatName {
    const char* Name;
    TValueFormat Format;
};
// Searches go front to back and ValueFormatName returns the first match, so the names here are the
// ones shown; FormatFromName's error lists only these, not the aliases.
constexpr TFormatName FormatNames[] = {
    {"unsigned", vfUnsigned}, {"signed", vfSigned}, {"hex", vfHex},     {"binary", vfBinary},
    {"uint32", vfUInt32},     {"int32", vfInt32},   {"float", vfFloat},
};
// Other names users know the formats by (the demo's captions, C's types);
// what is shown is always the name above.
constexpr TFormatName FormatAliases[] = {
    {"uint16", vfUnsigned}, {"int16", vfSigned},  {"hexadecimal", vfHex},
    {"bin", vfBinary},      {"float32", vfFloat},
};

// Pairs a typed name with its word order for the table below.
struct TWordOrderName {
    const char* Name;
    TWordOrder Order;
};
// The first name of each order is the one shown.
constexpr TWordOrderName WordOrderNames[] = {
    {"high-first", woHighFirst}, {"low-first", woLowFirst},         {"ABCD", woHighFirst},
    {"CDAB", woLowFirst},        {"BADC", woHighFirstBytesSwapped}, {"DCBA", woLowFirstBytesSwapped},
};

// Compares whole texts without regard to case: "HEX" matches "hex", but "he" does not, because
// Name has not reached its end.
bool SameName(const std::string& Typed, const char* Name) {
    std::size_t I = 0;
    for (; I < Typed.size() && Name[I] != '\0'; ++I) {
        if (std::tolower(static_cast<unsigned char>(Typed[I])) !=
            std::tolower(static_cast<unsigned char>(Name[I])))
            return false;
    }
    return I == Typed.size() && Name[I] == '\0';
}

// 0x1234 becomes 0x3412; V promotes to int, so V << 8 keeps the low byte until the cast trims the
// result.
std::uint16_t SwapBytes(std::uint16_t V) {
    return static_cast<std::uint16_t>((V << 8) | (V >> 8));
}

// BADC and DCBA: the bytes inside each register are swapped.
bool BytesSwapped(TWordOrder Order) {
    return Order == woHighFirstBytesSwapped || Order == woLowFirstBytesSwapped;
}

// ABCD and BADC put the high word in the first register.
bool HighFirst(TWordOrder Order) {
    return Order == woHighFirst || Order == woHighFirstBytesSwapped;
}

// Eight chars fit "0x", four digits and the NUL; %04X pads, so 10 gives "0x000A".
std::string Hex16(std::uint16_t V) {
    char Text[8];
    std::snprintf(Text, sizeof Text, "0x%04X", V);
    return Text;
}

// Always 16 digits: 5 gives "0b0000000000000101".
std::string Binary16(std::uint16_t V) {
    std::string Text = "0b";
    for (int Bit = 15; Bit >= 0; --Bit)
        Text += ((V >> Bit) & 1u) != 0 ? '1' : '0';
    return Text;
}

// Hex and binary texts hold no quote marks, so no escaping is needed.
std::string Quoted(const std::string& Text) {
    return "\"" + Text + "\"";
}

// The two registers of a 32-bit value, in line order.
std::uint32_t Join(std::uint16_t First, std::uint16_t Second, TWordOrder Order) {
    // Registers 0x0000, 0x0001 give 0x00000001 in high-first and 0x00010000 in low-first; the
    // swapped orders first turn the bytes of each register around.
    if (BytesSwapped(Order)) {
        First = SwapBytes(First);
        Second = SwapBytes(Second);
    }
    return HighFirst(Order) ? (std::uint32_t{First} << 16) | Second : (std::uint32_t{Second} << 16) | First;
}

// The inverse of Join: 0x12345678 in low-first gives 0x5678, 0x1234, and in DCBA gives 0x7856,
// 0x3412.
void PutSplit(TRegValues& Out, std::uint32_t Value, TWordOrder Order) {
    auto High = static_cast<std::uint16_t>(Value >> 16);
    auto Low = static_cast<std::uint16_t>(Value & 0xFFFF);
    if (BytesSwapped(Order)) {
        High = SwapBytes(High);
        Low = SwapBytes(Low);
    }
    if (HighFirst(Order)) {
        Out.push_back(High);
        Out.push_back(Low);
    } else {
        Out.push_back(Low);
        Out.push_back(High);
    }
}

// Empty text is never all of the allowed characters.
bool AllOf(const std::string& Text, const char* Allowed) {
    return !Text.empty() && Text.find_first_not_of(Allowed) == std::string::npos;
}

// Decimal digits, or hex ones after 0x, and nothing else.
enum TDigits { tdNumber, tdNotANumber, tdTooLarge };
// "0x" counts as a prefix only when a digit may follow, so "0x" alone is read as decimal and fails
// at the x. from_chars takes no sign, space or "+", so "+5" is not a number. A value past 64 bits
// still consumes every digit and reports result_out_of_range, which becomes tdTooLarge.
TDigits ReadDigits(const std::string& Text, std::uint64_t& Value) {
    int Base = 10;
    std::size_t Skip = 0;
    if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
        Base = 16;
        Skip = 2;
    }
    const char* First = Text.data() + Skip;
    const char* Last = Text.data() + Text.size();
    const auto [End, Error] = std::from_chars(First, Last, Value, Base);
    // First == Last covers empty text and a sign with nothing after it.
    if (First == Last || End != Last || (Error != std::errc() && Error != std::errc::result_out_of_range))
        return tdNotANumber;
    return Error == std::errc() ? tdNumber : tdTooLarge;
}

std::uint16_t ParseRegister16(const std::string& Text, TValueFormat Format) {
    // Bare digits in hex format are hex, so "10" is 16 there; "0x10" fails this test on the x and
    // is read further down instead.
    if (Format == vfHex && AllOf(Text, "0123456789abcdefABCDEF"))
        return static_cast<std::uint16_t>(UnsignedFromText("0x" + Text, "register value", 0, 0xFFFF));
    const bool BinaryPrefix = Text.size() > 2 && (Text.rfind("0b", 0) == 0 || Text.rfind("0B", 0) == 0);
    // A 0b prefix counts in any format; bare 0 and 1 strings count as binary only in binary
    // format, so "10" is 2 there but 10 in unsigned.
    if (BinaryPrefix || (Format == vfBinary && AllOf(Text, "01"))) {
        const std::string Bits = BinaryPrefix ? Text.substr(2) : Text;
        if (!AllOf(Bits, "01") || Bits.size() > 16)
            throw EValueError("bad register value '" + Text + "': not a 16-bit binary number");
        // At most 16 binary digits, so strtoul cannot go past 0xFFFF.
        return static_cast<std::uint16_t>(std::strtoul(Bits.c_str(), nullptr, 2));
    }
    if (!Text.empty() && Text[0] == '-')
        return static_cast<std::uint16_t>(SignedFromText(Text, "register value", -32768, 32767));
    return static_cast<std::uint16_t>(UnsignedFromText(Text, "register value", 0, 0xFFFF));
}

// A float as typed: any text strtof reads whole, as long as the value is
// finite in 32 bits. Rounding to the nearest float is no error (0.1, or a
// value too small for a float, which becomes 0 or a denormal); a value beyond
// the largest float, and nan and inf as typed, are.
float ParseFloat(const std::string& Text) {
    char* End = nullptr;
    // Cleared first, so an ERANGE afterwards comes from this strtof.
    errno = 0;
    const float F = std::strtof(Text.c_str(), &End);
    const int Error = errno;
    // strtof must read the whole text: "1.5x" is refused.
    if (Text.empty() || End != Text.c_str() + Text.size())
        throw EValueError("bad float value '" + Text + "'");
    // An infinity with ERANGE is an overflow such as 1e39 and gets the range message below; nan,
    // or inf typed as such, is refused here.
    if (std::isnan(F) || (std::isinf(F) && Error != ERANGE))
        throw EValueError("bad float value '" + Text + "': not a finite number");
    if (std::isinf(F)) {
        const std::string Max = FloatText(std::numeric_limits<float>::max());
        throw EValueError("bad float value '" + Text + "': must be between -" + Max + " and " + Max);
    }
    return F;
}

} // namespace

// There is always at least one part: "a,,b" gives "a", "" and "b", and "" gives one empty part.
std::vector<std::string> SplitText(const std::string& Text, char Separator) {
    std::vector<std::string> Parts;
    std::size_t Start = 0;
    for (;;) {
        const std::size_t At = Text.find(Separator, Start);
        Parts.push_back(Text.substr(Start, At == std::string::npos ? std::string::npos : At - Start));
        if (At == std::string::npos)
            return Parts;
        Start = At + 1;
    }
}

std::uint64_t UnsignedFromText(const std::string& Text, const std::string& What, std::uint64_t Min,
                               std::uint64_t Max) {
    // "-5" gets the message about negatives; a lone "-" or "-x" is left to fail as not a number.
    if (Text.size() > 1 && Text[0] == '-' && std::isdigit(static_cast<unsigned char>(Text[1])) != 0)
        throw EValueError("bad " + What + " '" + Text + "': must not be negative");
    std::uint64_t Value = 0;
    const TDigits Read = ReadDigits(Text, Value);
    if (Read == tdNotANumber)
        throw EValueError("bad " + What + " '" + Text + "': not a number");
    // A number past 64 bits gets the same range message as one outside Min..Max.
    if (Read == tdTooLarge || Value < Min || Value > Max)
        throw EValueError("bad " + What + " '" + Text + "': must be between " + std::to_string(Min) +
                          " and " + std::to_string(Max));
    return Value;
}

std::int64_t SignedFromText(const std::string& Text, const std::string& What, std::int64_t Min,
                            std::int64_t Max) {
    // Only one minus sign is taken off: "--5" leaves "-5", which ReadDigits refuses.
    const bool Negative = !Text.empty() && Text[0] == '-';
    std::uint64_t Magnitude = 0;
    const TDigits Read = ReadDigits(Negative ? Text.substr(1) : Text, Magnitude);
    if (Read == tdNotANumber)
        throw EValueError("bad " + What + " '" + Text + "': not a number");
    const std::string Range = "bad " + What + " '" + Text + "': must be between " + std::to_string(Min) +
                              " and " + std::to_string(Max);
    // The magnitude of INT64_MIN is one more than INT64_MAX.
    const std::uint64_t Limit = Negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
    if (Read == tdTooLarge || Magnitude > Limit)
        throw EValueError(Range);
    // 0 - Magnitude wraps in unsigned arithmetic, and the conversion back gives the negative: a
    // magnitude of 5 becomes -5.
    const std::int64_t Value =
        Negative ? static_cast<std::int64_t>(0 - Magnitude) : static_cast<std::int64_t>(Magnitude);
    if (Value < Min || Value > Max)
        throw EValueError(Range);
    return Value;
}

// The primary names are gathered while they are searched, so the error lists all of them; aliases
// are tried only after none matched.
TValueFormat FormatFromName(const std::string& Name) {
    std::string Names;
    for (const auto& F : FormatNames) {
        if (SameName(Name, F.Name))
            return F.Format;
        Names += (Names.empty() ? "" : ", ") + std::string(F.Name);
    }
    for (const auto& F : FormatAliases) {
        if (SameName(Name, F.Name))
            return F.Format;
    }
    throw EValueError("bad format '" + Name + "' (one of: " + Names + ")");
}

// The error lists all six names, letter names included.
TWordOrder WordOrderFromName(const std::string& Name) {
    std::string Names;
    for (const auto& W : WordOrderNames) {
        if (SameName(Name, W.Name))
            return W.Order;
        Names += (Names.empty() ? "" : ", ") + std::string(W.Name);
    }
    throw EValueError("bad word order '" + Name + "' (one of: " + Names + ")");
}

// The first entry for an order wins: high-first shows as "high-first", never "ABCD"; the two
// swapped orders have only their letter names.
const char* WordOrderName(TWordOrder Order) noexcept {
    for (const auto& W : WordOrderNames) {
        if (W.Order == Order)
            return W.Name;
    }
    return "?";
}

const char* ValueFormatName(TValueFormat Format) noexcept {
    for (const auto& F : FormatNames) {
        if (F.Format == Format)
            return F.Name;
    }
    return "?";
}

// uint32, int32 and float each take two registers; the rest take one.
int RegistersPerValue(TValueFormat Format) noexcept {
    return Format == vfUInt32 || Format == vfInt32 || Format == vfFloat ? 2 : 1;
}

// nan and infinities get fixed spellings. to_chars gives the shortest text that reads back as the
// same float, so 0.1f shows as "0.1", and 32 chars are enough for any float.
std::string FloatText(float Value) {
    if (std::isnan(Value))
        return "nan";
    if (std::isinf(Value))
        return Value < 0 ? "-inf" : "inf";
    char Text[32];
    const auto Result = std::to_chars(Text, Text + sizeof Text, Value);
    return std::string(Text, Result.ptr);
}

// Registers are read in steps of one or two; a register left over at the end is dropped, so three
// registers shown as floats give one value. The second text of each pair is quoted where JSON
// needs a string.
std::vector<TShownValue> ShowRegisters(const TRegValues& Registers, TValueFormat Format, TWordOrder Order) {
    std::vector<TShownValue> Shown;
    const std::size_t Step = static_cast<std::size_t>(RegistersPerValue(Format));
    for (std::size_t I = 0; I + Step <= Registers.size(); I += Step) {
        const std::uint16_t R = Registers[I];
        switch (Format) {
        case vfUnsigned:
            Shown.push_back({std::to_string(R), std::to_string(R)});
            break;
        case vfSigned: {
            // Reinterprets the register as int16: 65535 shows as -1.
            const auto S = std::to_string(static_cast<std::int16_t>(R));
            Shown.push_back({S, S});
            break;
        }
        case vfHex:
            Shown.push_back({Hex16(R), Quoted(Hex16(R))});
            break;
        case vfBinary:
            Shown.push_back({Binary16(R), Quoted(Binary16(R))});
            break;
        case vfUInt32: {
            const auto S = std::to_string(Join(R, Registers[I + 1], Order));
            Shown.push_back({S, S});
            break;
        }
        case vfInt32: {
            const auto S = std::to_string(static_cast<std::int32_t>(Join(R, Registers[I + 1], Order)));
            Shown.push_back({S, S});
            break;
        }
        case vfFloat: {
            // The 32 bits are taken as a float's bits: 0x3F800000 shows as 1.
            const float F = std::bit_cast<float>(Join(R, Registers[I + 1], Order));
            const auto S = FloatText(F);
            // JSON has no NaN or infinity: those go as strings.
            Shown.push_back({S, std::isfinite(F) ? S : Quoted(S)});
            break;
        }
        }
    }
    return Shown;
}

// Each argument may hold several values separated by commas; 32-bit formats add two registers per
// value, in Order.
TRegValues RegistersFromText(const std::vector<std::string>& Args, TValueFormat Format, TWordOrder Order) {
    TRegValues Out;
    for (const std::string& Arg : Args) {
        for (const std::string& Text : SplitText(Arg, ',')) {
            switch (Format) {
            case vfUInt32:
                PutSplit(Out,
                         static_cast<std::uint32_t>(UnsignedFromText(Text, "uint32 value", 0, 0xFFFFFFFFu)),
                         Order);
                break;
            case vfInt32:
                PutSplit(
                    Out,
                    static_cast<std::uint32_t>(SignedFromText(Text, "int32 value", INT32_MIN, INT32_MAX)),
                    Order);
                break;
            case vfFloat:
                PutSplit(Out, std::bit_cast<std::uint32_t>(ParseFloat(Text)), Order);
                break;
            default:
                Out.push_back(ParseRegister16(Text, Format));
                break;
            }
        }
    }
    return Out;
}

// The words are matched case-sensitively; a run of 0 and 1 adds one bit per digit, so "101" gives
// three bits. An empty part, as in "1,,0", is refused.
TBitValues BitsFromText(const std::vector<std::string>& Args) {
    TBitValues Out;
    for (const std::string& Arg : Args) {
        for (const std::string& Text : SplitText(Arg, ',')) {
            if (Text == "on" || Text == "true") {
                Out.push_back(true);
            } else if (Text == "off" || Text == "false") {
                Out.push_back(false);
            } else if (AllOf(Text, "01")) {
                for (const char C : Text)
                    Out.push_back(C == '1');
            } else {
                throw EValueError("bad coil value '" + Text + "' (0, 1, on, off, or a string of 0 and 1)");
            }
        }
    }
    return Out;
}

} // namespace QuorvelCommon
