// The value formats the demo and the quorvel tool share (Common/ValueFormat.h):
// what each refuses, and the refusals' texts. (Tests/Cli/CliPartsTest.cpp
// checks every format through the tool's names.)

#include "Common/ValueFormat.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace QuorvelCommon;
using Quorvel::TRegValues;

// The message of the EValueError that Parse raises; empty when it raises none.
template <typename TParse>
std::string Refusal(TParse Parse) {
    try {
        Parse();
    } catch (const EValueError& E) {
        return E.what();
    }
    return {};
}

TEST(CommonValueFormat, FloatsMustBeFiniteInThirtyTwoBits) {
    const auto Float = [](const std::string& Text) {
        return Refusal([&] { RegistersFromText({Text}, vfFloat, woHighFirst); });
    };
    // Beyond the largest float: refused as out-of-range integers are, with the
    // range, instead of sending +inf.
    const std::string Range = ": must be between -3.4028235e+38 and 3.4028235e+38";
    EXPECT_EQ(Float("1e40"), "bad float value '1e40'" + Range);
    EXPECT_EQ(Float("-1e40"), "bad float value '-1e40'" + Range);
    EXPECT_EQ(Float("1e999999"), "bad float value '1e999999'" + Range);
    for (const char* Typed : {"nan", "-nan", "inf", "-inf", "infinity", "NAN"})
        EXPECT_EQ(Float(Typed), std::string("bad float value '") + Typed + "': not a finite number");
    EXPECT_EQ(Float("1.5x"), "bad float value '1.5x'");
    EXPECT_EQ(Float(""), "bad float value ''");

    // The largest float as shown reads back; so do values that round to a float.
    const auto Bits = [](float F) {
        const auto U = std::bit_cast<std::uint32_t>(F);
        return TRegValues{static_cast<std::uint16_t>(U >> 16), static_cast<std::uint16_t>(U & 0xFFFF)};
    };
    const float Max = std::numeric_limits<float>::max();
    EXPECT_EQ(RegistersFromText({FloatText(Max)}, vfFloat, woHighFirst), Bits(Max));
    EXPECT_EQ(RegistersFromText({"-" + FloatText(Max)}, vfFloat, woHighFirst), Bits(-Max));
    EXPECT_EQ(RegistersFromText({"1e-50"}, vfFloat, woHighFirst), Bits(0.0f));
    EXPECT_EQ(RegistersFromText({"0.1,3.14"}, vfFloat, woLowFirst),
              (TRegValues{0xCCCD, 0x3DCC, 0xF5C3, 0x4048}));
}

// The four byte orders of a 32-bit value by the names users know, each
// writing and reading 0x11223344 (A=11, B=22, C=33, D=44) as it says.
TEST(CommonValueFormat, WordOrdersPlaceTheBytesAsNamed) {
    const struct {
        const char* Name;
        TWordOrder Order;
        TRegValues Registers;
    } Cases[] = {
        {"ABCD", woHighFirst, {0x1122, 0x3344}},
        {"CDAB", woLowFirst, {0x3344, 0x1122}},
        {"BADC", woHighFirstBytesSwapped, {0x2211, 0x4433}},
        {"DCBA", woLowFirstBytesSwapped, {0x4433, 0x2211}},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(WordOrderFromName(C.Name), C.Order);
        EXPECT_EQ(RegistersFromText({"0x11223344"}, vfUInt32, C.Order), C.Registers);
        EXPECT_EQ(ShowRegisters(C.Registers, vfUInt32, C.Order)[0].Text, "287454020");
        // A float the same way: 1.5 is 0x3FC00000.
        EXPECT_EQ(ShowRegisters(RegistersFromText({"1.5"}, vfFloat, C.Order), vfFloat, C.Order)[0].Text,
                  "1.5");
    }
    // Names shown: the existing ones as before.
    EXPECT_STREQ(WordOrderName(woHighFirst), "high-first");
    EXPECT_STREQ(WordOrderName(woLowFirst), "low-first");
    EXPECT_STREQ(WordOrderName(woHighFirstBytesSwapped), "BADC");
    EXPECT_STREQ(WordOrderName(woLowFirstBytesSwapped), "DCBA");
    EXPECT_EQ(WordOrderFromName("dcba"), woLowFirstBytesSwapped);
    EXPECT_EQ(WordOrderFromName("High-First"), woHighFirst);
}

TEST(CommonValueFormat, FormatNamesInAnyCaseAndTheirAliases) {
    const std::pair<const char*, TValueFormat> Cases[] = {
        {"FLOAT", vfFloat},  {"float32", vfFloat}, {"Float32", vfFloat}, {"uint16", vfUnsigned},
        {"int16", vfSigned}, {"Signed", vfSigned}, {"HEX", vfHex},       {"hexadecimal", vfHex},
        {"bin", vfBinary},   {"BINARY", vfBinary}, {"UInt32", vfUInt32}, {"INT32", vfInt32},
    };
    for (const auto& [Name, Format] : Cases)
        EXPECT_EQ(FormatFromName(Name), Format) << Name;
    // What is shown stays the format's own name.
    EXPECT_STREQ(ValueFormatName(FormatFromName("float32")), "float");
    for (const char* Bad : {"", "floa", "float64", "int", "uint16x"})
        EXPECT_FALSE(Refusal([&] { FormatFromName(Bad); }).empty()) << Bad;
}

TEST(CommonValueFormat, NamesAndNumbersAsTyped) {
    EXPECT_EQ(FormatFromName("int32"), vfInt32);
    EXPECT_EQ(WordOrderFromName("low-first"), woLowFirst);
    EXPECT_EQ(Refusal([] { FormatFromName("double"); }),
              "bad format 'double' (one of: unsigned, signed, hex, binary, uint32, int32, float)");
    EXPECT_EQ(Refusal([] { WordOrderFromName("middle"); }),
              "bad word order 'middle' (one of: high-first, low-first, ABCD, CDAB, BADC, DCBA)");
    EXPECT_EQ(Refusal([] { RegistersFromText({"65536"}, vfUnsigned, woHighFirst); }),
              "bad register value '65536': must be between 0 and 65535");
    EXPECT_EQ(Refusal([] { RegistersFromText({"0b10000000000000000"}, vfUnsigned, woHighFirst); }),
              "bad register value '0b10000000000000000': not a 16-bit binary number");
    EXPECT_EQ(Refusal([] { RegistersFromText({"-2147483649"}, vfInt32, woHighFirst); }),
              "bad int32 value '-2147483649': must be between -2147483648 and 2147483647");
    EXPECT_EQ(Refusal([] { BitsFromText({"2"}); }),
              "bad coil value '2' (0, 1, on, off, or a string of 0 and 1)");
    // Limits that hold for what was typed, as the tool's options give them.
    EXPECT_EQ(Refusal([] { RegistersFromText({"-1"}, vfUInt32, woHighFirst); }),
              "bad uint32 value '-1': must not be negative");
    EXPECT_EQ(Refusal([] { RegistersFromText({"99999999999999999999999"}, vfUInt32, woHighFirst); }),
              "bad uint32 value '99999999999999999999999': must be between 0 and 4294967295");
    EXPECT_EQ(Refusal([] { RegistersFromText({"-99999999999999999999"}, vfInt32, woHighFirst); }),
              "bad int32 value '-99999999999999999999': must be between -2147483648 and 2147483647");
    EXPECT_EQ(Refusal([] { RegistersFromText({"--5"}, vfSigned, woHighFirst); }),
              "bad register value '--5': not a number");
    EXPECT_EQ(SignedFromText("-9223372036854775808", "offset", INT64_MIN, 0), INT64_MIN);
    EXPECT_EQ(UnsignedFromText("0x10", "count", 0, 100), 16u);
    EXPECT_EQ(SignedFromText("-0x10", "offset", -100, 100), -16);
}

} // namespace
