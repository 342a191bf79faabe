// The segment request classifier and the sums it feeds. The input is three
// fields separated by line feeds: time, request, body bytes.
#include "accounting/accounting.hpp"
#include "accounting/request_target.hpp"
#include "fuzz_support.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

bool inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::string_view fields[3];
    for (int i = 0; i < 2; ++i) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) return 0;
        fields[i] = rest.substr(0, end);
        rest.remove_prefix(end + 1);
    }
    fields[2] = rest;
    const intake::AccessRecord record{fields[0], fields[1], fields[2]};
    const std::string_view request = record.request;

    // A normalised path is in the form nginx matches, and normalising it
    // again changes nothing.
    std::string storage, again;
    const std::string_view after_method = request.substr(request.find(' ') + 1);
    const std::string_view target = after_method.substr(0, after_method.find(' '));
    const accounting::TargetParts parts = accounting::normalise_target(target, storage);
    if (!parts.refused) {
        FUZZ_CHECK(parts.path.starts_with("/"));
        FUZZ_CHECK(parts.path.find("//") == std::string_view::npos);
        FUZZ_CHECK(parts.path.find("/./") == std::string_view::npos && parts.path.find("/../") == std::string_view::npos);
        FUZZ_CHECK(parts.query.empty() || inside(parts.query, target));
        // Read again as a target (which holds no control byte, decoded ones
        // may), it stays as it is.
        const bool as_target = std::none_of(parts.path.begin(), parts.path.end(), [](char c) {
            return c == '%' || c == '?' || c == '#' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
        });
        if (as_target) {
            const accounting::TargetParts twice = accounting::normalise_target(parts.path, again);
            FUZZ_CHECK(!twice.refused && twice.path == parts.path);
        }
    }
    // Digits only, from the query or decoded from it.
    std::string user_storage;
    for (const char c : accounting::user_id_of_query(request, user_storage)) FUZZ_CHECK(c >= '0' && c <= '9');

    accounting::RequestScratch scratch;
    // A text log's reading differs only in refusing escaped control bytes.
    const bool in_text = !accounting::get_attributes_per_request(record, intake::LineFormat::text, scratch)
                              .feed_name.empty();
    const accounting::SegmentAttributes attributes =
        accounting::get_attributes_per_request(record, intake::LineFormat::json, scratch);
    FUZZ_CHECK(!in_text || !attributes.feed_name.empty());
    if (attributes.feed_name.empty()) {
        FUZZ_CHECK(attributes.user_id.empty() && attributes.bytes == 0);
        return 0;
    }
    FUZZ_CHECK(request.starts_with("GET ") || request.starts_with("PUT "));
    // Read in place when the request needs no decoding; the target begins
    // after every space that follows the method.
    const std::size_t target_at = std::min(request.find_first_not_of(' ', 4), request.size());
    const bool plain = accounting::scan_target(request.substr(target_at)).plain;
    FUZZ_CHECK(inside(attributes.feed_name, plain ? request : std::string_view(scratch.path)) ||
               inside(attributes.feed_name, scratch.feed));
    FUZZ_CHECK(attributes.feed_name.find('/') == std::string_view::npos);
    // A query with escapes is decoded whether or not the path needs it.
    FUZZ_CHECK(attributes.user_id.empty() || inside(attributes.user_id, request) ||
               inside(attributes.user_id, scratch.user_id));
    for (const char c : attributes.user_id) FUZZ_CHECK(c >= '0' && c <= '9');
    FUZZ_CHECK(attributes.bytes >= accounting::MINIMUM_BYTES);
    FUZZ_CHECK(attributes.bytes <= static_cast<std::uint64_t>(INT64_MAX));
    FUZZ_CHECK(attributes.body_bytes == record.body_bytes_sent && attributes.time == record.time);
    std::string digits(attributes.body_bytes);
    digits.erase(0, digits.find_first_not_of('0'));
    FUZZ_CHECK(digits == std::to_string(attributes.bytes));

    // Counted twice, the pair comes back whole with twice the bytes.
    accounting::OrgStreamBandwidth sums;
    accounting::add_request(sums, attributes);
    accounting::add_request(sums, attributes);
    const std::vector<accounting::BandwidthPair> pairs = accounting::ordered_pairs(sums);
    // Nobody is billed for a request without a user, or with an id longer than
    // any account's.
    if (attributes.user_id.empty() || attributes.user_id.size() > accounting::MAX_USER_ID_DIGITS) {
        FUZZ_CHECK(pairs.empty());
        return 0;
    }
    FUZZ_CHECK(pairs.size() == 1);
    FUZZ_CHECK(pairs[0].user_id == attributes.user_id);
    FUZZ_CHECK(pairs[0].feed_name == std::string(attributes.feed_name) + ".stream");
    FUZZ_CHECK(pairs[0].bytes == accounting::ByteCount{attributes.bytes} * 2);
    accounting::render_bandwidth(pairs);
    const double rounded = accounting::round_to_five_decimals(pairs[0].bytes);
    const double exact = accounting::mebibytes(pairs[0].bytes);
    FUZZ_CHECK(std::fabs(rounded - exact) <= 0.000005 + exact * 1e-15);
    return 0;
}
