/*
 * Checks the reading of request targets in three steps: splitting a target into path and query as
 * nginx does, finding the user id in the query, and the quick scan that tells whether a target can
 * be used as it stands. The first two work from tables, with a string handed in as storage for the
 * call. The scan runs on each vector path the machine has: on cases worked out by hand, on marks
 * moved through a long target, and on random targets compared with the scalar path.
 */
#include <gtest/gtest.h>

#include <string>

#include "accounting/accounting.hpp"
#include "accounting/request_target.hpp"
#include "support/vector_paths.hpp"

namespace {

// A null pointer, compared by address, so it cannot be confused with a path, not even an empty
// one.
constexpr const char* REFUSED = nullptr;
// The one path that the different spellings of the same target have to come out as.
constexpr const char* INDEX = "/live/segments/hall.stream/segments_index/a";

// What nginx 1.22 made of each target: its $uri and $args, or a 400.
TEST(NormaliseTarget, AsNginxReadsIt) {
    // A path is decoded before its dot segments are resolved: "/a/..%2F..%2F.." climbs above the
    // root and is refused. A broken escape refuses the target when it is in the path, as in
    // "/a%zz", but not in the query, which comes back undecoded, as "u=%zz&user_id=%2E/.." shows.
    const struct {
        const char* target;
        const char* path;  // REFUSED: nginx answers 400
        const char* query;
    } cases[] = {
        {"/live/segments/hall.stream/segments_index/a?user_id=1", INDEX, "user_id=1"},
        // The absolute form.
        {"http://h/live/segments/hall.stream/segments_index/a?user_id=2", INDEX, "user_id=2"},
        {"HTTP://H.X:80/live/segments/hall.stream/segments_index/a", INDEX, ""},
        {"ftp+x.y-z://h:/live/segments/hall.stream/segments_index/a", INDEX, ""},
        {"http://[::1]:8/live/segments/hall.stream/segments_index/a", INDEX, ""},
        {"http://[]/live/segments/hall.stream/segments_index/a", INDEX, ""},
        {"http://.h./live/segments/hall.stream/segments_index/a", INDEX, ""},
        {"http://h//live/segments/hall.stream/segments_index/a", INDEX, ""},
        {"http://h?user_id=6", "/", "user_id=6"},
        {"http://h", "/", ""},
        {"http://u@h/live/segments/hall.stream/segments_index/a", REFUSED, ""},
        {"http://h_x/live/segments/hall.stream/segments_index/a", REFUSED, ""},
        {"http://a..b/live/segments/hall.stream/segments_index/a", REFUSED, ""},
        {"http:///live/segments/hall.stream/segments_index/a", REFUSED, ""},
        {"http://h:ab/live", REFUSED, ""},
        {"http://h:80:90/live", REFUSED, ""},
        {"http://[::1/live", REFUSED, ""},
        {"http://h#x/live", REFUSED, ""},
        {"http://h%41/live", REFUSED, ""},
        {"http:/h/live", REFUSED, ""},
        {"1http://h/live", REFUSED, ""},
        {"live/segments/hall.stream/segments_index/a", REFUSED, ""},
        {"*", REFUSED, ""},
        {"", REFUSED, ""},
        // Slashes merged, dot segments resolved.
        {"//live/segments/hall.stream/segments_index/a", INDEX, ""},
        {"/live//segments///hall.stream/segments_index//a", INDEX, ""},
        {"/live/./segments/x/../hall.stream/segments_index/a", INDEX, ""},
        {"/live/segments/hall.stream/segments_index/a/..", "/live/segments/hall.stream/segments_index/", ""},
        {"/live/segments/hall.stream/segments_index/a/.", "/live/segments/hall.stream/segments_index/a/", ""},
        {"/live/segments/..", "/live/", ""},
        {"/a/...", "/a/...", ""},
        {"/a/..x/.x", "/a/..x/.x", ""},
        {"/.", "/", ""},
        {"/", "/", ""},
        {"/..", REFUSED, ""},
        {"/./../x", REFUSED, ""},
        {"/live/../../live/segments/hall.stream/segments_index/a", REFUSED, ""},
        // Percent-decoding: any hex case; a decoded '/' or '.' counts as one.
        {"/live%2Fsegments/%68all.stream/segments_index/a", INDEX, ""},
        {"/live%2fsegments/hall.stream/segments_index/a", INDEX, ""},
        {"/%6Cive/segments/hall%2Estream/segments%5Findex/a", INDEX, ""},
        {"/live/segments/%2e%2e/segments/hall.stream/segments_index/a", INDEX, ""},
        {"/live/segments/hall.stream/segments_index/a%2F%2Fb", "/live/segments/hall.stream/segments_index/a/b", ""},
        {"/live/segments/hall.stream/segments_index/a/%2e.", "/live/segments/hall.stream/segments_index/", ""},
        {"/a/..%2F..%2F..", REFUSED, ""},
        {"/%2e%2e/live", REFUSED, ""},
        {"/a%00", REFUSED, ""},
        {"/a%zz", REFUSED, ""},
        {"/a%4", REFUSED, ""},
        {"/a%", REFUSED, ""},
        {"/a%01%7F%FF", "/a\x01\x7F\xFF", ""},
        {"/a%25%2B+", "/a%++", ""},
        {"/a\x7F", REFUSED, ""},
        // The query: from the first literal '?', up to a literal '#'.
        {"/a%3Fuser_id=7", "/a?user_id=7", ""},
        {"/a%3f?user_id=3", "/a?", "user_id=3"},
        {"/a%23x?user_id=8", "/a#x", "user_id=8"},
        {"/a#frag?user_id=9", "/a", ""},
        {"/a?user_id=10#frag&user_id=2", "/a", "user_id=10"},
        {"/a?x=1?user_id=12", "/a", "x=1?user_id=12"},
        {"/a?u=%zz&user_id=%2E/..", "/a", "u=%zz&user_id=%2E/.."},
        {"/a?", "/a", ""},
    };
    for (const auto& c : cases) {
        std::string storage;
        const accounting::TargetParts got = accounting::normalise_target(c.target, storage);
        // A refused target has no path or query to compare, and going on would hand the null
        // pointer to the string comparison below.
        if (c.path == REFUSED) {
            EXPECT_TRUE(got.refused) << c.target;
            continue;
        }
        EXPECT_FALSE(got.refused) << c.target;
        EXPECT_EQ(got.path, c.path) << c.target;
        EXPECT_EQ(got.query, c.query) << c.target;
    }
}

// The first parameter whose decoded name is user_id and whose decoded value begins with a digit
// gives the user, cut at the first byte that is not a digit: "user_id=4%32%33a5" decodes to 423a5
// and gives 423. A value without a leading digit is passed over, so "user_id=abc&user_id=0042z"
// gives 0042. Leading zeros stay, and an empty result means that no user was found.
TEST(UserIdOfQuery, DecodedNameAndValue) {
    // The query is split at the literal '&' and '=' before it is decoded. In
    // "p=%26user_id%3D5&user_id=3" the escaped ones belong to the value of p, so the user is 3 and
    // not 5.
    const struct {
        const char* query;
        const char* user;
    } cases[] = {
        {"user_id=42", "42"},
        {"user%5fid=21&user_id=99x", "21"},
        {"user%5Fid=21", "21"},
        {"%75%73%65%72%5F%69%64=%34%32x", "42"},
        {"user_id=4%32%33a5", "423"},
        {"user_id=%2B42&user_id=7", "7"},
        {"user_id=+42", ""},
        {"user_id=%3042", "042"},
        {"user_id=%", ""},
        {"user_id=%4", ""},
        {"user_id=4%zz2", "4"},
        {"user%id=1&user_id=2", "2"},
        {"user%5fid%3D5=6", ""},
        {"user_id%3D5", ""},
        {"p=%26user_id%3D5&user_id=3", "3"},
        {"user%5fi=1&user%5fidx=2&%5fuser_id=3", ""},
        {"USER_ID=1", ""},
        {"user_id=abc&user_id=0042z", "0042"},
        {"xuser_id=1&viewer_user_id=5", ""},
        {"user_id", ""},
        {"&&user_id=5&", "5"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string storage;
        EXPECT_EQ(accounting::user_id_of_query(c.query, storage), c.user) << c.query;
    }
}

// The one-pass scan decides which lines are read in place; it works in
// blocks of sixteen or thirty-two bytes, so the marks that end plainness are
// tried on both sides of a block's end, on every path the machine has.
TEST(ScanTarget, PlainOnlyWithoutMarks) {
    const std::string pad(13, 'x');  // "/" + pad puts the next two bytes at 14 and 15
    // `end` is the offset of the space or control byte that ends the target, or else the text's
    // size: "/" + pad + "//x HTTP/1.1" ends at 1 + 13 + 3 = 17. A control byte also sets
    // `refused`, while DEL only ends plainness. A dot counts as a mark only behind a slash, so
    // "x/x." stays plain.
    const struct {
        std::string text;
        std::size_t end;
        bool plain;
        bool refused;
    } cases[] = {
        {"/live/segments/hall.stream/segments_index/a?user_id=1 HTTP/1.1", 53, true, false},
        {"/live/segments/hall.stream/segments_index/a?user_id=1", 53, true, false},
        {"/" + pad + "//x HTTP/1.1", 17, false, false},
        {"/" + pad + "x//x", 18, false, false},
        {"/" + pad + "x/.", 17, false, false},
        {"/" + pad + "x/x.", 18, true, false},
        {"/" + pad + "xx/" + pad + "x%41", 34, false, false},
        {"/" + pad + pad + "x#", 29, false, false},
        {"/a HTTP/1.1 /./%", 2, true, false},
        {"/" + pad + pad + pad + "\x01 HTTP/1.1", 40, false, true},
        {"/a\tb", 2, false, true},
        {"/a\x7F" + pad + pad, 29, false, false},
        {"/" + pad + pad + "\\x22", 31, false, false},
        {"http://h/a", 10, false, false},
        {" /a", 0, false, false},
        {"", 0, false, false},
    };
    // Marks behind the end must not count even if they share its block: "/a HTTP/1.1 /./%" is
    // sixteen bytes long, ends at 2 and is plain.
    for (const intake::VectorPath vectors : available_vector_paths()) {
        SCOPED_TRACE(intake::vector_path_name(vectors));
        for (const auto& c : cases) {
            const accounting::TargetScan got = accounting::scan_target(c.text, vectors);
            EXPECT_EQ(got.end, c.end) << c.text;
            EXPECT_EQ(got.plain, c.plain) << c.text;
            EXPECT_EQ(got.refused, c.refused) << c.text;
        }
    }
}

// Every mark, end and '?' at every place of a target long enough for
// several blocks, so that each block's edges are crossed: in the path the
// marks end plainness; in the query only '#', '\\' and DEL do, since an
// escape or a dot segment there changes nothing read in place.
class ScanTargetPaths : public testing::TestWithParam<intake::VectorPath> {};

TEST_P(ScanTargetPaths, MarksEndAndQueryAtEveryPlace) {
    const auto scan_target = [](std::string_view text) { return accounting::scan_target(text, GetParam()); };
    // Seventy bytes are four blocks of 16 or two of 32, with six bytes left over, so the handling
    // of a last, partial block is tried as well.
    constexpr std::size_t SIZE = 70;
    const std::string protocol = " HTTP/1.1";
    // Starts at 1 to keep the leading '/', without which a target is not plain. The last place is
    // 67, where the three bytes of "%41" just fill 67 to 69.
    for (std::size_t at = 1; at + 2 < SIZE; ++at) {
        // Overwrites as many bytes as the mark has, so the target stays SIZE bytes long wherever
        // the mark goes.
        const auto target = [&](std::string_view mark, std::size_t where) {
            std::string text = "/" + std::string(SIZE - 1, 'a');
            text.replace(where, mark.size(), mark);
            return text + protocol;
        };
        for (const std::string_view mark : {"%41", "//", "/.", "#", "\\", "\x7F"}) {
            const accounting::TargetScan path = scan_target(target(mark, at));
            EXPECT_EQ(path.end, SIZE) << mark << " at " << at;
            EXPECT_FALSE(path.plain) << mark << " at " << at;
            EXPECT_EQ(path.query_at, std::string_view::npos) << mark << " at " << at;

            // The same mark after a '?' earlier in the target.
            std::string text = target(mark, at);
            // The '?' goes right before the mark. With the mark at 1 it would overwrite the
            // leading '/', so there it goes right behind the mark, at 4 for "%41", and the mark
            // counts as part of the path.
            text[at - 1 == 0 ? at + mark.size() : at - 1] = '?';
            const std::size_t query_at = text.find('?');
            const bool in_path = at + mark.size() <= query_at;
            const bool breaks_anywhere = mark == "#" || mark == "\\" || mark == "\x7F";
            const accounting::TargetScan query = scan_target(text);
            EXPECT_EQ(query.query_at, query_at) << mark << " at " << at;
            EXPECT_EQ(query.plain, !(in_path || breaks_anywhere)) << mark << " at " << at;
        }
        const accounting::TargetScan space = scan_target(target(" ", at));
        EXPECT_EQ(space.end, at);
        EXPECT_TRUE(space.plain) << at;
        // The '?' stands one byte before the end and still has to be reported, and a control byte
        // refuses the target in the query too.
        const accounting::TargetScan control = scan_target(target("?\x01", at));
        EXPECT_EQ(control.end, at + 1);
        EXPECT_EQ(control.query_at, at);
        EXPECT_TRUE(control.refused) << at;
    }
}

// Targets of every length up to several blocks, drawn from the bytes the
// scan looks for, each scanned by this path and by the plain one.
TEST_P(ScanTargetPaths, SameAsThePlainScan) {
    // '/' and '.' stand here twice, which makes the pairs "//" and "/." come up more often.
    constexpr std::string_view BYTES = "/./.%?#\\\x7F \x01";
    TestRandom random{7};
    for (int round = 0; round < 40000; ++round) {
        // Sparse enough that most targets run over several blocks.
        std::string text(random.below(100), 'a');
        for (char& c : text) {
            if (random.below(12) == 0) c = BYTES[random.below(BYTES.size())];
        }
        // A target that does not begin with '/' is not plain whatever follows, so without this
        // step few rounds would test what the marks do.
        if (!text.empty() && random.below(2) == 0) text[0] = '/';
        const accounting::TargetScan want = accounting::scan_target(text, intake::VectorPath::scalar);
        const accounting::TargetScan got = accounting::scan_target(text, GetParam());
        // ASSERT stops at the first target that differs, where EXPECT could print thousands of
        // them.
        ASSERT_EQ(got.end, want.end) << text;
        ASSERT_EQ(got.query_at, want.query_at) << text;
        ASSERT_EQ(got.plain, want.plain) << text;
        ASSERT_EQ(got.refused, want.refused) << text;
    }
}

// gtest wants the names from this function to be unique and made of letters, digits and
// underscores only, which binds what vector_path_name may return.
INSTANTIATE_TEST_SUITE_P(EveryPath, ScanTargetPaths, testing::ValuesIn(available_vector_paths()),
                         [](const auto& info) { return intake::vector_path_name(info.param); });

}  // namespace
