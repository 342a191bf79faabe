// Rotated logs that logrotate has compressed read exactly like plain ones.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "intake/intake.hpp"
#include "support/test_support.hpp"

namespace {

using intake::LineFormat;
using test_support::TempDir;
using test_support::write_file;

// One gzip member holding `text`.
std::string gzip(const std::string& text) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string text_line(int i) {
    return "10.0.0.1 - - [15/Dec/2026:07:40:02 +0000] \"R" + std::to_string(i) + "\" 200 300 \"-\" \"ua\"";
}

std::string json_line(int i) {
    return "{\"time_local\":\"15/Dec/2026:07:40:02 +0000\",\"request\":\"R" + std::to_string(i) +
           "\",\"body_bytes_sent\":300}";
}

struct Read {
    std::string error;
    std::vector<std::string> requests;
};

Read read_all(const std::string& path, LineFormat format) {
    Read read;
    read.error = intake::load_nginx_logs(path, format, [&](const intake::AccessRecord& record, intake::LogInstant) {
                     read.requests.emplace_back(record.request);
                     return true;
                 }).error;
    return read;
}

// A log of many lines with every kind of line end and a line that is not
// UTF-8; large enough to cross the reader's blocks several times.
std::string sample_log(LineFormat format, std::vector<std::string>& expected) {
    std::string content;
    for (int i = 0; content.size() < 3 * intake::NGINX_LOG_CHUNK_SIZE; ++i) {
        content += format == LineFormat::text ? text_line(i) : json_line(i);
        content += i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r";
        expected.push_back("R" + std::to_string(i));
        if (i % 1000 == 0) content += "10.0.0.1 \xff broken\n";
    }
    return content;
}

TEST(CompressedLog, ReadsLikeThePlainFile) {
    TempDir dir;
    for (const LineFormat format : {LineFormat::text, LineFormat::json}) {
        std::vector<std::string> expected;
        const std::string content = sample_log(format, expected);
        const std::string plain = dir.file("access.log"), compressed = dir.file("access.log.2");
        write_file(plain, content);
        write_file(compressed, gzip(content));  // no .gz ending: the bytes tell
        const Read from_plain = read_all(plain, format), from_gzip = read_all(compressed, format);
        EXPECT_EQ(from_gzip.error, "");
        EXPECT_EQ(from_gzip.requests.size(), expected.size());
        EXPECT_TRUE(from_plain.requests == expected);
        EXPECT_TRUE(from_gzip.requests == expected);
    }
}

TEST(CompressedLog, MembersAndDamage) {
    TempDir dir;
    const std::string path = dir.file("access.log.gz");
    const std::string first = gzip(text_line(1) + "\n" + text_line(2) + "\n");
    const std::string split = gzip(text_line(3) + "\n10.0.0.1 - - [15/Dec");  // a line across two members
    const std::string second = gzip("/2026:07:40:02 +0000] \"R4\" 200 300 \"-\" \"ua\"\n" + text_line(5));
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> requests;
        std::string error;
    } cases[] = {
        {"one member", first, {"R1", "R2"}, ""},
        {"several members", first + split + second, {"R1", "R2", "R3", "R4", "R5"}, ""},
        {"empty member", gzip("") + first, {"R1", "R2"}, ""},
        {"empty log", gzip(""), {}, ""},
        {"truncated", first.substr(0, first.size() - 5), {},
         "the compressed log '" + path + "' is truncated: the compressed stream ends early"},
        {"only the magic bytes", "\x1f\x8b", {},
         "the compressed log '" + path + "' is truncated: the compressed stream ends early"},
        {"corrupt", first.substr(0, 10) + std::string(first.size() - 10, '\x55'), {},
         "the compressed log '" + path + "' is corrupt: "},
        {"trailing garbage", first + "garbage", {},
         "the compressed log '" + path + "' has data after its compressed stream that is not a gzip member"},
    };
    for (const auto& c : cases) {
        write_file(path, c.bytes);
        const Read read = read_all(path, LineFormat::text);
        EXPECT_EQ(read.error.substr(0, c.error.size()), c.error) << c.name;
        EXPECT_EQ(read.error.empty(), c.error.empty()) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(read.requests, c.requests) << c.name;
        }
    }
}

// After missed runs, the older compressed log goes first, then the plain one:
// the checkpoint makes each line count once, the two files sharing a second
// at the rotation included.
TEST(CompressedLog, CatchUpOldestFirst) {
    TempDir dir;
    const std::string db = dir.file("quimra.db"), checkpoint = dir.file("checkpoint.json");
    test_support::make_database(db);
    const auto segment_line = [](const std::string& time, const std::string& user) {
        return "10.0.0.1 - - [" + time + "] \"GET /live/segments/cam.stream/segments_index/i?user_id=" + user +
               " HTTP/1.1\" 200 1048576 \"-\" \"ua\"\n";
    };
    // The day before yesterday's log, rotated and compressed, and yesterday's.
    write_file(dir.file("access.log.2.gz"), gzip(segment_line("13/Dec/2026:06:25:01 +0000", "1") +
                                                 segment_line("14/Dec/2026:06:25:00 +0000", "1")) +
                                                gzip(segment_line("14/Dec/2026:06:25:00 +0000", "2")));
    write_file(dir.file("access.log.1"), segment_line("14/Dec/2026:06:25:00 +0000", "2") +
                                             segment_line("15/Dec/2026:06:24:59 +0000", "1"));
    const std::map<std::string, std::string> env{{"QUIMRA_DB_PATH", db}, {"LAST_RUN_TIME_PATH", checkpoint}};
    for (const char* log : {"access.log.2.gz", "access.log.1"}) {
        const test_support::RunResult run = test_support::run_binary({dir.file(log)}, env);
        EXPECT_EQ(run.status, 0) << run.standard_error;
    }
    const std::string today = test_support::utc_today();
    EXPECT_EQ(test_support::consumption_rows(db),
              (std::vector<std::string>{"cam.stream|1|" + today + "|0.0|3.0|0.0", "cam.stream|2|" + today + "|0.0|2.0|0.0"}));
    EXPECT_EQ(test_support::read_file(checkpoint), "{\"last_bandwidth_check\": \"15/Dec/2026:06:24:59 +0000\"}");
}

}  // namespace
