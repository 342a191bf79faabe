// The line reader: any bytes, handed over in blocks whose sizes the input's
// first bytes choose; every vector path must cut the same lines as the plain
// one, with the same quotes, and those quotes must be the line's own.
#include "fuzz_support.hpp"
#include "intake/line_reader.hpp"

#include <string>
#include <vector>

namespace {

struct Seen {
    std::string text;
    std::uint64_t end;
    bool unterminated, too_long;
    std::vector<std::size_t> quotes;  // offsets in the text
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> read_lines(std::string_view stream, std::string_view cuts, bool after_cr, intake::VectorPath path) {
    std::size_t at = 0, cut = 0;
    intake::LineReader reader = intake::make_line_reader(
        [&](char* into, std::size_t size, std::string&) -> long {
            std::size_t count = cuts.empty() ? stream.size() - at : 1 + static_cast<unsigned char>(cuts[cut++ % cuts.size()]);
            count = std::min({count, size, stream.size() - at});
            stream.copy(into, count, at);
            at += count;
            return static_cast<long>(count);
        },
        {}, 0, after_cr, true, path);
    std::vector<Seen> seen;
    intake::Line line;
    while (intake::next_line(reader, line)) {
        Seen s{std::string(line.text), line.end, line.unterminated, line.too_long, {}};
        for (std::size_t i = 0; i < line.quotes.count; ++i) s.quotes.push_back(line.quotes.at[i] - line.text.data());
        const intake::LineQuotes own = intake::line_quotes_of(line.text);
        FUZZ_CHECK(own.count == line.quotes.count);
        for (std::size_t i = 0; i < own.count; ++i) FUZZ_CHECK(own.at[i] == line.quotes.at[i]);
        seen.push_back(std::move(s));
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte: how many cut sizes follow, and whether a CR came before.
    const std::size_t cut_count = std::min<std::size_t>(data[0] & 0x7F, size - 1);
    const bool after_cr = data[0] & 0x80;
    const std::string_view cuts(reinterpret_cast<const char*>(data + 1), cut_count);
    const std::string_view stream(reinterpret_cast<const char*>(data + 1 + cut_count), size - 1 - cut_count);
    const std::vector<Seen> plain = read_lines(stream, cuts, after_cr, intake::VectorPath::scalar);
    for (const auto path : {intake::VectorPath::sse2, intake::VectorPath::avx2}) {
        if (intake::vector_path_available(path)) FUZZ_CHECK(read_lines(stream, cuts, after_cr, path) == plain);
    }
    return 0;
}
