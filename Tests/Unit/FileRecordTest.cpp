// File records and their list: the range rule, resizing and ownership.

#include <Quorvel.h>

#include "Support/ErrorOf.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

using namespace Quorvel;
using QuorvelTest::ErrorOf;

// Start plus count may reach 10000 but not pass it: 9990 with 10 registers ends exactly at 10000
// and passes, 9990 with 11 does not, and 10000 with 0 passes. A negative count is refused with a
// message naming the count.
TEST(FileRecordTest, RecordNumbersEndAt9999) {
    EXPECT_EQ(ErrorOf([] { TModbusFileRecord R(1, 9990, 10); }), "");
    EXPECT_EQ(ErrorOf([] { TModbusFileRecord R(1, 9990, 11); }), "Starting register index is invalid (9990)");
    EXPECT_EQ(ErrorOf([] { TModbusFileRecord R(1, 10000, 0); }), "");
    EXPECT_EQ(ErrorOf([] { TModbusFileRecord R(1, 0, -1); }), "Register index is invalid (-1)");

    TModbusFileRecord R(4, 9000, 3);
    // 9998 plus the current count 3 gives 10001, past the limit. The message names the proposed
    // start, and the record keeps 9000.
    EXPECT_EQ(ErrorOf([&] { R.SetStartReg(9998); }), "Starting register index is invalid (9998)");
    EXPECT_EQ(R.StartReg(), 9000); // unchanged by the refusal
    // A count that overruns the range is reported by the starting-register message with the
    // current start 9000, not by the count. The count stays 3.
    EXPECT_EQ(ErrorOf([&] { R.SetRegCount(1001); }), "Starting register index is invalid (9000)");
    EXPECT_EQ(R.RegCount(), 3);
    EXPECT_EQ(ErrorOf([&] { R.SetRegCount(-2); }), "Register index is invalid (-2)");
    EXPECT_EQ(R.StartReg(), 9000);
}

TEST(FileRecordTest, ResizingKeepsTheValuesThatRemain) {
    TModbusFileRecord R(4, 0, 3);
    for (std::int32_t I = 0; I < 3; ++I)
        R.SetRegValues(I, static_cast<std::uint16_t>(10 + I));
    // Growing from 3 to 5 keeps the first three values and fills the new slots with zero.
    R.SetRegCount(5);
    EXPECT_EQ(R.RegValues(2), 12);
    EXPECT_EQ(R.RegValues(4), 0);
    // Shrinking drops values from the end, so index 2 is out of range afterwards for both reading
    // and writing.
    R.SetRegCount(2);
    EXPECT_EQ(R.RegCount(), 2);
    EXPECT_EQ(R.RegValues(1), 11);
    EXPECT_EQ(ErrorOf([&] { R.RegValues(2); }), "Register index is invalid (2)");
    EXPECT_EQ(ErrorOf([&] { R.SetRegValues(-1, 0); }), "Register index is invalid (-1)");
}

TEST(FileRecordListTest, OwnsItsRecords) {
    TModbusFileRecordList List, Other;
    // Add returns a reference to the record the list holds. Items(0) yields that same object, as
    // the address comparison checks.
    auto& A = List.Add(1, 0, 2);
    auto& B = List.Add(2, 5, TRegValues{7, 8, 9});
    auto& Foreign = Other.Add(3, 0, 1);
    EXPECT_EQ(List.Count(), 2);
    EXPECT_EQ(B.RegValues(2), 9);
    EXPECT_EQ(&List.Items(0), &A);
    EXPECT_EQ(ErrorOf([&] { List.Items(2); }), "List index out of bounds (2)");
    EXPECT_EQ(ErrorOf([&] { List.Add(1, 9999, 2); }), "Starting register index is invalid (9999)");
    // An empty value list counts as zero registers and is refused with the count 0 in the message.
    EXPECT_EQ(ErrorOf([&] { List.Add(1, 0, TRegValues{}); }), "Register index is invalid (0)");
    EXPECT_EQ(List.Count(), 2); // refused records are not added

    // Remove returns the record's index, or -1 for a record held by another list, and that other
    // list keeps it.
    EXPECT_EQ(List.Remove(&Foreign), -1);
    EXPECT_EQ(Other.Count(), 1);
    EXPECT_EQ(List.Remove(&B), 1);
    // Once B at index 1 is removed, A is the only record, at index 0.
    List.Delete(0);
    EXPECT_EQ(List.Count(), 0);
    EXPECT_EQ(ErrorOf([&] { List.Delete(0); }), "List index out of bounds (0)");
    Other.Clear();
    EXPECT_EQ(Other.Count(), 0);
}
