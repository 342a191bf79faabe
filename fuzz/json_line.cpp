// The JSON line parser: any bytes; a parser reused across lines must give
// what a fresh one gives.
#include "accounting/accounting.hpp"
#include "fuzz_support.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Lives across calls, so it carries state from earlier inputs; a mismatch below may therefore
    // not recur when one input is replayed alone.
    static const intake::LineParserHandle reused = intake::make_line_parser(intake::LineFormat::json);
    const PaddedLine input(data, size);
    intake::AccessRecord record;
    const intake::LineVerdict verdict = intake::parse_log_line(*reused, input.line, record);
    // Owned copies, because the record holds only views: the comparison below uses the bytes as
    // they were before the second parse.
    std::string time, request, bytes;
    if (verdict == intake::LineVerdict::record) {
        time.assign(record.time);
        request.assign(record.request);
        bytes.assign(record.body_bytes_sent);
        // The result is dropped: an accepted line may still carry a time that does not parse.
        intake::parse_log_time(record.time);
        accounting::RequestScratch scratch;
        accounting::get_attributes_per_request(record, intake::LineFormat::json, scratch);
    }

    const intake::LineParserHandle fresh = intake::make_line_parser(intake::LineFormat::json);
    intake::AccessRecord again;
    FUZZ_CHECK(intake::parse_log_line(*fresh, input.line, again) == verdict);
    // The verdicts are equal by now, so both records are filled here.
    if (verdict == intake::LineVerdict::record) {
        FUZZ_CHECK(again.time == time && again.request == request && again.body_bytes_sent == bytes);
    }
    return 0;
}
