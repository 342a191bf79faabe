#include <gtest/gtest.h>

#include "accounting/accounting.hpp"

namespace {

using accounting::ByteCount;

void add(accounting::OrgStreamBandwidth& sums, const char* user, const char* feed, std::uint64_t bytes) {
    accounting::SegmentAttributes attributes;
    attributes.user_id = user;
    attributes.feed_name = feed;
    attributes.bytes = bytes;
    accounting::add_request(sums, attributes);
}

// Records arrive oldest first; keys come out in the order a walk from the
// newest record meets them.
TEST(OrgStreamBandwidth, OrderIsThatOfTheNewestRecords) {
    accounting::OrgStreamBandwidth sums;
    add(sums, "1", "a", 1048576);
    add(sums, "2", "a", 1048576);
    add(sums, "1", "b", 524288);
    add(sums, "3", "a", 150);
    add(sums, "", "a", 150);  // no user: dropped
    add(sums, "2", "a", 1048576);
    add(sums, "1", "a", 1048576);
    EXPECT_EQ(accounting::render_bandwidth(accounting::ordered_pairs(sums)),
              "{'1': {'a.stream': 2.0, 'b.stream': 0.5}, '2': {'a.stream': 2.0}, "
              "'3': {'a.stream': 0.0001430511474609375}}");
}

// Thousands of users and pairs (the tables grow several times); user ids
// that differ only by leading zeros stay apart.
TEST(OrgStreamBandwidth, ManyPairsStayApart) {
    accounting::OrgStreamBandwidth sums;
    for (int round = 0; round < 2; ++round) {
        for (int user = 0; user < 3000; ++user) {
            for (int feed = 0; feed < 3; ++feed) {
                const std::string id = (user % 2 ? "0" : "") + std::to_string(user / 2);
                add(sums, id.c_str(), ("f" + std::to_string(feed)).c_str(), static_cast<std::uint64_t>(user * 3 + feed + 1));
            }
        }
    }
    const auto pairs = accounting::ordered_pairs(sums);
    ASSERT_EQ(pairs.size(), 9000u);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const int user = 2999 - static_cast<int>(i / 3), feed = 2 - static_cast<int>(i % 3);
        EXPECT_EQ(pairs[i].user_id, (user % 2 ? "0" : "") + std::to_string(user / 2)) << i;
        EXPECT_EQ(pairs[i].feed_name, "f" + std::to_string(feed) + ".stream") << i;
        EXPECT_TRUE(pairs[i].bytes == ByteCount(2 * (user * 3 + feed + 1))) << i;
    }
}

// A name met again is found again whatever its length: feed names are
// compared in words, which cover a name differently below four bytes, below
// eight and past each multiple of eight; user ids are kept as numbers of up
// to 19 digits, leading zeros apart.
TEST(OrgStreamBandwidth, NamesOfEveryLengthAreFoundAgain) {
    accounting::OrgStreamBandwidth sums;
    for (int round = 0; round < 2; ++round) {
        for (std::size_t size = 1; size <= 25; ++size) {
            const std::string user = std::string(std::min<std::size_t>(size, 19) - 1, '0') + std::to_string(size % 10);
            const std::string feed = std::string(size - 1, 'f') + static_cast<char>('a' + size);
            add(sums, user.c_str(), feed.c_str(), 1000 + size);
        }
    }
    const auto pairs = accounting::ordered_pairs(sums);
    ASSERT_EQ(pairs.size(), 25u);
    for (const auto& pair : pairs) {
        const std::size_t size = pair.feed_name.size() - 7;
        EXPECT_EQ(pair.user_id, std::string(std::min<std::size_t>(size, 19) - 1, '0') + std::to_string(size % 10));
        EXPECT_TRUE(pair.bytes == ByteCount(2 * (1000 + size))) << size;
    }
}

// A user id of more than 19 digits is billed to nobody and counted apart,
// whatever its digits: the largest id an SQLite integer holds still counts.
TEST(OrgStreamBandwidth, OverlongUserIdsAreBilledToNobody) {
    accounting::OrgStreamBandwidth sums;
    add(sums, "9223372036854775807", "a", 1000);
    add(sums, "9999999999999999999", "a", 1000);
    add(sums, "0000000000000000042", "a", 1000);
    add(sums, "00000000000000000042", "a", 2000);  // 20 digits
    add(sums, std::string(8000, '7').c_str(), "a", 3000);
    add(sums, "", "a", 150);
    EXPECT_EQ(sums.overlong_id_requests, 2u);
    EXPECT_TRUE(sums.overlong_id_bytes == 5000);
    EXPECT_EQ(sums.unbilled_requests, 1u);
    EXPECT_TRUE(sums.unbilled_bytes == 150);
    const auto pairs = accounting::ordered_pairs(sums);
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].user_id, "0000000000000000042");
    EXPECT_EQ(pairs[1].user_id, "9999999999999999999");
    EXPECT_EQ(pairs[2].user_id, "9223372036854775807");
}

// Sums past 2^64 bytes stay exact, also when a later part of the log is
// merged in; the later part's records are the newer ones.
TEST(OrgStreamBandwidth, HugeSumsAndMergedParts) {
    constexpr std::uint64_t largest = INT64_MAX;
    accounting::OrgStreamBandwidth first, later;
    for (int i = 0; i < 3; ++i) add(first, "1", "a", largest);
    add(first, "2", "b", 150);
    add(later, "1", "a", largest);
    add(later, "3", "c", 150);
    add(later, "1", "d", 150);
    accounting::merge_sums(first, later);
    const auto pairs = accounting::ordered_pairs(first);
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(std::string(pairs[0].user_id) + "/" + std::string(pairs[0].feed_name), "1/d.stream");
    EXPECT_EQ(std::string(pairs[1].user_id) + "/" + std::string(pairs[1].feed_name), "1/a.stream");
    EXPECT_TRUE(pairs[1].bytes == ByteCount{largest} * 4);
    EXPECT_EQ(std::string(pairs[2].user_id) + "/" + std::string(pairs[2].feed_name), "3/c.stream");
    EXPECT_EQ(std::string(pairs[3].user_id) + "/" + std::string(pairs[3].feed_name), "2/b.stream");
}

TEST(OrgStreamBandwidth, EmptyAndQuotedKeys) {
    EXPECT_EQ(accounting::render_bandwidth({}), "{}");
    accounting::OrgStreamBandwidth sums;
    add(sums, "7", "it's\\", 3 << 20);
    EXPECT_EQ(accounting::render_bandwidth(accounting::ordered_pairs(sums)), "{'7': {'it\\'s\\\\.stream': 3.0}}");
    // Control bytes between plain runs, as a JSON line can carry them.
    accounting::OrgStreamBandwidth controls;
    add(controls, "8", "\x01" "a\tb\x7f", 3 << 20);
    EXPECT_EQ(accounting::render_bandwidth(accounting::ordered_pairs(controls)), "{'8': {'\\x01a\\x09b\\x7f.stream': 3.0}}");
}

}  // namespace
