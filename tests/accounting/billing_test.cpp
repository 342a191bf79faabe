// The billing formula: what a run bills and shows for a sum of bytes.
#include <gtest/gtest.h>

#include "accounting/accounting.hpp"

namespace {

using accounting::ByteCount;

// Each sum as the console line shows it (unrounded), the amount a row
// receives (five decimals, ties to even) and that amount's text.
TEST(Billing, SumsToAmounts) {
    const struct {
        ByteCount bytes;
        const char* shown;
        double billed;
        const char* billed_text;
    } cases[] = {
        {150, "0.0001430511474609375", 0.00014, "0.00014"},
        {100, "0.000095367431640625", 0.0001, "0.0001"},
        {1500, "0.001430511474609375", 0.00143, "0.00143"},  // ten requests of 150 bytes in one run
        {3u << 20, "3.0", 3.0, "3.0"},
        {1572864, "1.5", 1.5, "1.5"},
        {1048576, "1.0", 1.0, "1.0"},
        {1048575, "0.9999990463256836", 1.0, "1.0"},  // 0.99999904...
        {16384, "0.015625", 0.01562, "0.01562"},      // a tie, down to even
        {49152, "0.046875", 0.04688, "0.04688"},      // a tie, up to even
        {10, "0.0000095367431640625", 0.00001, "0.00001"},
        {5, "0.00000476837158203125", 0.0, "0.0"},
        {1, "0.00000095367431640625", 0.0, "0.0"},
        {0, "0.0", 0.0, "0.0"},
        {ByteCount{1} << 60, "1099511627776.0", 1099511627776.0, "1099511627776.0"},
        {ByteCount{1} << 62, "4398046511104.0", 4398046511104.0, "4398046511104.0"},
        // 7414209711387.89892 MiB: past 2^53 the quotient must not be
        // rounded to a double before the division.
        {ByteCount{7774362362328277504u}, "7414209711387.898", 7414209711387.899, "7414209711387.899"},
        // Past 2^64 bytes, as a sum of many requests of 2^63 - 1 bytes.
        {ByteCount{1} << 70, "1125899906842624.0", 1125899906842624.0, "1125899906842624.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<double>(c.bytes));
        std::string shown;
        accounting::append_amount(shown, accounting::mebibytes(c.bytes));
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(accounting::round_to_five_decimals(c.bytes), c.billed);
        EXPECT_EQ(accounting::rounded_mebibytes_text(c.bytes), c.billed_text);
    }
}

}  // namespace
