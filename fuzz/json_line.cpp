// The JSON line parser: any bytes; a parser reused across lines must give
// what a fresh one gives, and a line read in place (nginx's usual shape)
// must give, on every vector path, what the JSON parser reads from it.
#include "accounting/accounting.hpp"
#include "fuzz_support.hpp"
#include "intake/usual_json_line.hpp"

#include <simdjson.h>
#include <string>

namespace {

// The scalar result is the reference: each other path must match it, and it alone is then held
// against simdjson, which covers them all.
void check_read_in_place(const PaddedLine& input) {
    intake::AccessRecord plain;
    const bool in_place = intake::read_usual_json_line(input.line, plain, intake::VectorPath::scalar);
    for (const auto path : {intake::VectorPath::sse2, intake::VectorPath::avx2}) {
        if (!intake::vector_path_available(path)) continue;
        intake::AccessRecord got;
        FUZZ_CHECK(intake::read_usual_json_line(input.line, got, path) == in_place);
        if (in_place) {
            FUZZ_CHECK(got.time == plain.time && got.request == plain.request &&
                       got.body_bytes_sent == plain.body_bytes_sent);
        }
    }
    // A refusal is no finding, as long as the paths agree on it; the checks below bind only
    // accepted lines.
    if (!in_place) return;
    FUZZ_CHECK(input.holds(plain.time) && input.holds(plain.request) && input.holds(plain.body_bytes_sent));
    simdjson::dom::parser parser;
    simdjson::dom::object object;
    // The `false` keeps simdjson from copying the line into a padded buffer of its own, so it
    // relies on the padding that PaddedLine puts after the line.
    FUZZ_CHECK(parser.parse(input.line.data(), input.line.size(), false).get_object().get(object) == simdjson::SUCCESS);
    std::string_view time, request, bytes;
    FUZZ_CHECK(object["time_local"].get_string().get(time) == simdjson::SUCCESS && time == plain.time);
    FUZZ_CHECK(object["request"].get_string().get(request) == simdjson::SUCCESS && request == plain.request);
    FUZZ_CHECK(object["body_bytes_sent"].get_string().get(bytes) == simdjson::SUCCESS &&
               bytes == plain.body_bytes_sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so that state left by one input meets the next; a failure may therefore need the
    // earlier inputs to show again.
    static const intake::LineParserHandle reused = intake::make_line_parser(intake::LineFormat::json);
    const PaddedLine input(data, size);
    check_read_in_place(input);
    intake::AccessRecord record;
    const intake::LineVerdict verdict = intake::parse_log_line(*reused, input.line, record);
    // Owned copies, so that the comparison at the end does not depend on how long the record's
    // views last.
    std::string time, request, bytes;
    if (verdict == intake::LineVerdict::record) {
        time.assign(record.time);
        request.assign(record.request);
        bytes.assign(record.body_bytes_sent);
        // The results are dropped: these calls only have to survive whatever fields the parser
        // accepts.
        intake::parse_log_time(record.time);
        accounting::RequestScratch scratch;
        accounting::get_attributes_per_request(record, intake::LineFormat::json, scratch);
    }

    const intake::LineParserHandle fresh = intake::make_line_parser(intake::LineFormat::json);
    intake::AccessRecord again;
    // Verdicts must agree on refused lines too; fields are compared only for a record.
    FUZZ_CHECK(intake::parse_log_line(*fresh, input.line, again) == verdict);
    if (verdict == intake::LineVerdict::record) {
        FUZZ_CHECK(again.time == time && again.request == request && again.body_bytes_sent == bytes);
    }
    return 0;
}
