// The text line parser: any bytes, then checks on what it accepts; the
// parse from the line's quotes, as the reader finds them, against the
// parse that looks for them itself.
#include "accounting/accounting.hpp"
#include "fuzz_support.hpp"

#include <simdjson.h>

namespace {

bool all_digits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return !text.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const intake::LineParserHandle reused = intake::make_line_parser(intake::LineFormat::text);
    const PaddedLine input(data, size);
    intake::AccessRecord record;
    const intake::LineVerdict verdict = intake::parse_log_line(*reused, input.line, record);
    FUZZ_CHECK(verdict != intake::LineVerdict::invalid);  // only JSON lines can be "invalid"
    // The fields taken from the quotes the reader found give the same record.
    const intake::LineQuotes quotes = intake::line_quotes_of(input.line);
    intake::AccessRecord from_quotes;
    FUZZ_CHECK(intake::parse_log_line(*reused, input.line, from_quotes, false, &quotes) == verdict);
    if (verdict == intake::LineVerdict::record) {
        FUZZ_CHECK(from_quotes.time == record.time && from_quotes.request == record.request &&
                   from_quotes.body_bytes_sent == record.body_bytes_sent);
    }
    if (verdict != intake::LineVerdict::record) return 0;
    // The record's views lie inside the line, never in the padding; a line
    // that is not UTF-8 is parsed from its repaired copy, which is.
    if (simdjson::validate_utf8(input.line.data(), input.line.size())) {
        FUZZ_CHECK(input.holds(record.time) && input.holds(record.request) && input.holds(record.body_bytes_sent));
        // The time ends just before the `] "` that opens the request line.
        FUZZ_CHECK(record.time.data() + record.time.size() + 3 == record.request.data());
    }
    FUZZ_CHECK(simdjson::validate_utf8(record.request.data(), record.request.size()));
    FUZZ_CHECK(!record.time.empty());
    FUZZ_CHECK(all_digits(record.body_bytes_sent));
    FUZZ_CHECK(record.time.find('"') == std::string_view::npos && record.time.find(" [") == std::string_view::npos);
    FUZZ_CHECK(record.request.find('"') == std::string_view::npos);
    // What the reader does next with a record.
    intake::parse_log_time(record.time);
    accounting::RequestScratch scratch;
    accounting::get_attributes_per_request(record, intake::LineFormat::text, scratch);
    return 0;
}
