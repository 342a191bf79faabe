// The billing formula: bytes to MiB, the five-decimal amount a row receives,
// and an amount's text.
#include <charconv>
#include <string_view>

#include "accounting/accounting.hpp"

namespace accounting {
namespace {

constexpr unsigned MEBIBYTE_SHIFT = 20;

}  // namespace

double mebibytes(ByteCount bytes) {
    return static_cast<double>(bytes) / static_cast<double>(1u << MEBIBYTE_SHIFT);
}

double round_to_five_decimals(ByteCount bytes) {
    // bytes / 2^20 * 10^5 = quotient + remainder / 2^20, all in integers.
    const ByteCount scaled = bytes * 100000u;
    ByteCount quotient = scaled >> MEBIBYTE_SHIFT;
    const ByteCount remainder = scaled & ((ByteCount{1} << MEBIBYTE_SHIFT) - 1);
    const ByteCount half = ByteCount{1} << (MEBIBYTE_SHIFT - 1);
    if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++quotient;
    // Up to 2^53 the quotient converts exactly, and one correctly rounded
    // division gives the double nearest to the decimal. Past it, converting
    // would round once and dividing a second time; the decimal's text is
    // read instead, which rounds once.
    if (quotient <= (ByteCount{1} << 53)) return static_cast<double>(quotient) / 100000.0;
    char text[48];
    char* start = text + sizeof text;
    for (int digit = 0; quotient != 0 || digit <= 5; ++digit) {
        if (digit == 5) *--start = '.';
        *--start = static_cast<char>('0' + static_cast<int>(quotient % 10));
        quotient /= 10;
    }
    double amount = 0;
    std::from_chars(start, text + sizeof text, amount);
    return amount;
}

void append_amount(std::string& out, double amount) {
    char text[400];
    const auto result = std::to_chars(text, text + sizeof text, amount, std::chars_format::fixed);
    out.append(text, result.ptr);
    if (std::string_view(text, result.ptr - text).find('.') == std::string_view::npos) out += ".0";
}

std::string rounded_mebibytes_text(ByteCount bytes) {
    std::string text;
    append_amount(text, round_to_five_decimals(bytes));
    return text;
}

}  // namespace accounting
