// The line reader on streams handed over in chosen blocks: line ends split
// between blocks, lines too long to hold, and a last line without its end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intake/line_reader.hpp"
#include "support/vector_paths.hpp"

namespace {

using intake::Line;
using intake::MAX_LOG_LINE_BYTES;

struct Seen {
    std::string text;
    std::uint64_t end = 0;
    bool unterminated = false;
    bool too_long = false;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << "{\"" << (seen.text.size() > 20 ? seen.text.substr(0, 20) + "..." : seen.text) << "\", end "
               << seen.end << (seen.unterminated ? ", unterminated" : "") << (seen.too_long ? ", too long" : "")
               << "}";
}

// Reads `blocks` one per read (a block longer than a read is cut). Each
// line's quotes must be those a byte-by-byte search finds in its text.
std::vector<Seen> read_lines(std::vector<std::string> blocks, std::uint64_t base = 0, bool after_cr = false,
                             intake::VectorPath path = intake::best_vector_path()) {
    std::size_t next = 0, at = 0;
    intake::LineReader reader = intake::make_line_reader(
        [&](char* into, std::size_t size, std::string&) -> long {
            if (next == blocks.size()) return 0;
            const std::string& block = blocks[next];
            const std::size_t count = std::min(size, block.size() - at);
            block.copy(into, count, at);
            at += count;
            if (at == block.size()) ++next, at = 0;
            return static_cast<long>(count);
        },
        {}, base, after_cr, true, path);
    std::vector<Seen> seen;
    Line line;
    while (intake::next_line(reader, line)) {
        seen.push_back({std::string(line.text), line.end, line.unterminated, line.too_long});
        const intake::LineQuotes want = intake::line_quotes_of(line.text);
        EXPECT_EQ(line.quotes.count, want.count) << seen.back();
        for (std::size_t i = 0; i < std::min(want.count, line.quotes.count); ++i) {
            EXPECT_EQ(line.quotes.at[i], want.at[i]) << seen.back() << ", quote " << i;
        }
    }
    EXPECT_EQ(reader.error, "");
    return seen;
}

TEST(LineReader, LineEndsWhereverTheBlocksAreCut) {
    const struct {
        const char* name;
        std::vector<std::string> blocks;
        std::vector<Seen> lines;
    } cases[] = {
        {"CRLF in one block", {"a\r\nb\n"}, {{"a", 3}, {"b", 5}}},
        {"CR, then LF in the next block", {"a\r", "\nb\n"}, {{"a", 2}, {"b", 5}}},
        {"a lone CR ends a line", {"a\rb\r"}, {{"a", 2}, {"b", 4}}},
        {"CR, then a block without any line end", {"a\r", "bc", "d\n"}, {{"a", 2}, {"bcd", 6}}},
        {"a line over three blocks", {"ab", "cd", "ef\ng\n"}, {{"abcdef", 7}, {"g", 9}}},
        {"blank lines count", {"\n\r\n\r"}, {{"", 1}, {"", 3}, {"", 4}}},
        {"an unfinished last line", {"a\nb"}, {{"a", 2}, {"b", 3, true}}},
        {"an unfinished last line over blocks", {"a\nb", "c"}, {{"a", 2}, {"bc", 4, true}}},
    };
    for (const intake::VectorPath path : available_vector_paths()) {
        for (const auto& c : cases) {
            EXPECT_EQ(read_lines(c.blocks, 0, false, path), c.lines) << c.name << ", " << intake::vector_path_name(path);
        }
    }
}

// Streams of line ends, quotes and letters cut into blocks at random: every
// vector path cuts the same lines as the plain one, with the same quotes.
TEST(LineReader, EveryPathAsThePlainOne) {
    constexpr std::string_view MARKS = "\n\r\"";
    TestRandom random{11};
    for (int round = 0; round < 400; ++round) {
        // Lines from a few bytes to several 64-byte blocks long.
        const unsigned spread = 1 + random.below(150);
        std::string stream(random.below(1000), 'a');
        for (char& c : stream) {
            if (random.below(spread) == 0) c = MARKS[random.below(MARKS.size())];
        }
        // Some streams without a CR, where only LFs end lines.
        if (random.below(2) == 0) std::erase(stream, '\r');
        std::vector<std::string> blocks;
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t size = 1 + random.below(200);
            blocks.push_back(stream.substr(at, size));
            at += size;
        }
        const std::vector<Seen> plain = read_lines(blocks, 0, false, intake::VectorPath::scalar);
        for (const intake::VectorPath path : available_vector_paths()) {
            ASSERT_EQ(read_lines(blocks, 0, false, path), plain) << intake::vector_path_name(path) << ": " << stream;
        }
    }
}

TEST(LineReader, StartsAtItsBaseAndSkipsTheLfOfACrBeforeIt) {
    EXPECT_EQ(read_lines({"\nx\n"}, 100, true), (std::vector<Seen>{{"x", 103}}));
    EXPECT_EQ(read_lines({"\nx\n"}, 100, false), (std::vector<Seen>{{"", 101}, {"x", 103}}));
}

TEST(LineReader, LinesTooLongAreHandedOutWithoutTheirText) {
    const std::string block(intake::NGINX_LOG_CHUNK_SIZE, 'x');
    // Just too long: still held whole when its end comes.
    std::vector<std::string> held(MAX_LOG_LINE_BYTES / block.size(), block);
    held.push_back("yy\nnext\n");
    const std::uint64_t held_end = MAX_LOG_LINE_BYTES + 3;
    auto lines = read_lines(held);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].too_long);
    EXPECT_EQ(lines[0].end, held_end);
    EXPECT_EQ(lines[1], (Seen{"next", held_end + 5}));

    // Far too long: dropped block by block until its end.
    std::vector<std::string> dropped(MAX_LOG_LINE_BYTES / block.size() + 3, block);
    dropped.push_back("z\r\nnext\n");
    const std::uint64_t dropped_end = (dropped.size() - 1) * block.size() + 2;
    lines = read_lines(dropped);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (Seen{"", dropped_end, false, true}));
    EXPECT_EQ(lines[1], (Seen{"next", dropped_end + 6}));  // the CR's LF ends no line of its own

    // Far too long and never ended: nothing.
    dropped.pop_back();
    EXPECT_TRUE(read_lines(dropped).empty());
}

TEST(LineReader, AFailedReadEndsTheLines) {
    int reads = 0;
    intake::LineReader reader = intake::make_line_reader(
        [&](char* into, std::size_t, std::string& error) -> long {
            if (reads++ == 0) {
                std::string("a\nb").copy(into, 3);
                return 3;
            }
            error = "Input/output error";
            return -1;
        },
        {}, 0, false, true);
    Line line;
    ASSERT_TRUE(intake::next_line(reader, line));
    EXPECT_EQ(line.text, "a");
    EXPECT_FALSE(intake::next_line(reader, line));  // the unfinished "b" is not handed out
    EXPECT_EQ(reader.error, "Input/output error");
}

// Lines are checked as UTF-8 a stretch at a time: a line is handed out as
// checked only when it is valid, and a bad line spares the other stretches
// their own checks. The lines run over several stretches and two blocks.
TEST(LineReader, OnlyValidLinesAreHandedOutAsCheckedUtf8) {
    std::string stream;
    std::vector<bool> valid;
    for (int i = 0; valid.size() < 12000; ++i) {
        const bool bad = i % 4000 == 1234;
        stream += bad ? std::string("bad \xC3( line") : "line " + std::to_string(i) + " \xC3\xA9t\xC3\xA9";
        stream += i % 7 == 0 ? "\r\n" : "\n";
        valid.push_back(!bad);
    }
    ASSERT_GT(stream.size(), intake::NGINX_LOG_CHUNK_SIZE / 8);
    const std::size_t cut = stream.size() / 2;  // a block's end within a stretch
    std::size_t next = 0;
    const std::vector<std::string> blocks = {stream.substr(0, cut), stream.substr(cut)};
    intake::LineReader reader = intake::make_line_reader(
        [&](char* into, std::size_t size, std::string&) -> long {
            if (next == blocks.size()) return 0;
            EXPECT_LE(blocks[next].size(), size);
            blocks[next].copy(into, blocks[next].size());
            return static_cast<long>(blocks[next++].size());
        },
        {}, 0, false, true);
    Line line;
    std::size_t count = 0, checked = 0;
    while (intake::next_line(reader, line)) {
        ASSERT_LT(count, valid.size());
        if (line.utf8_checked) {
            EXPECT_TRUE(valid[count]) << "line " << count;
            ++checked;
        }
        ++count;
    }
    EXPECT_EQ(count, valid.size());
    // Both blocks hold a bad line; only the stretches (some 450 lines each)
    // around the three bad lines are left to each line's own check.
    EXPECT_GT(checked, valid.size() * 3 / 4);
}

}  // namespace
