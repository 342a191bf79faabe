// Rotated logs that logrotate has compressed, with gzip or with another
// compresscmd, read exactly like plain ones.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "intake/file_read.hpp"
#include "intake/intake.hpp"
#include "intake/line_parser.hpp"
#include "intake/line_reader.hpp"
#include "intake/log_time.hpp"
#include "support/test_support.hpp"

namespace {

using intake::LineFormat;
using test_support::TempDir;
using test_support::write_file;

// One gzip member holding `text`, written by the gzip tool itself, as
// logrotate runs it.
std::string gzip(const std::string& text) {
    static const TempDir scratch;
    const std::string plain = scratch.file("member"), compressed = scratch.file("member.gz");
    write_file(plain, text);
    EXPECT_EQ(std::system(("gzip -n -c " + plain + " > " + compressed).c_str()), 0);
    return test_support::read_file(compressed);
}

// One xz stream, as `xz` writes it (CRC64 check).
std::string xz(const std::string& text) {
    std::string out(lzma_stream_buffer_bound(text.size()), '\0');
    std::size_t size = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size(), reinterpret_cast<std::uint8_t*>(out.data()), &size, out.size()),
              LZMA_OK);
    out.resize(size);
    return out;
}

// One zstd frame, with the content checksum that `zstd` writes by default.
std::string zstd(const std::string& text) {
    ZSTD_CCtx* const context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    std::string out(ZSTD_compressBound(text.size()), '\0');
    const std::size_t size = ZSTD_compress2(context, out.data(), out.size(), text.data(), text.size());
    ZSTD_freeCCtx(context);
    EXPECT_FALSE(ZSTD_isError(size));
    out.resize(size);
    return out;
}

// One bzip2 stream.
std::string bzip2(const std::string& text) {
    std::string out(text.size() + text.size() / 100 + 600, '\0');
    unsigned size = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(text.data()),
                                       static_cast<unsigned>(text.size()), 1, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
}

using Compressor = std::string (*)(const std::string&);
struct Format {
    const char* name;
    Compressor compress;
    std::size_t magic_bytes;
};
const Format COMPRESSED_FORMATS[] = {{"gzip", gzip, 2}, {"xz", xz, 6}, {"zstd", zstd, 4}, {"bzip2", bzip2, 3}};

std::string text_line(int i) { return test_support::text_line("15/Dec/2026:07:40:02 +0000", "R" + std::to_string(i), 300); }

std::string json_line(int i) {
    return test_support::json_line("15/Dec/2026:07:40:02 +0000", "R" + std::to_string(i), "300");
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

// Each format's streams, and what may and may not follow the last one, at
// the reader: small logs whose lines cross from one stream into the next.
TEST(CompressedLog, StreamsAndDamage) {
    TempDir dir;
    for (const Format& f : COMPRESSED_FORMATS) {
        const std::string path = dir.file("access.log.1");
        const std::string first = f.compress(text_line(1) + "\n" + text_line(2) + "\n");
        const std::string split = f.compress(text_line(3) + "\n10.0.0.1 - - [15/Dec");
        const std::string second = f.compress("/2026:07:40:02 +0000] \"R4\" 200 300 \"-\" \"ua\"\n" + text_line(5));
        const std::string prefix = std::string("the ") + f.name + "-compressed log '" + path + "' ";
        const std::string truncated = prefix + "is truncated: the compressed stream ends early";
        const bool gzip = f.compress == COMPRESSED_FORMATS[0].compress, xz = f.compress == COMPRESSED_FORMATS[1].compress;
        // liblzma judges what follows an xz stream itself.
        const std::string after_last =
            gzip ? prefix + "has data after its last gzip member that is neither another member nor zero padding"
            : xz ? prefix + "is corrupt: compressed data is corrupt"
                 : prefix + "has data after its last " + f.name + " stream that is not another stream";
        const struct {
            const char* name;
            std::string bytes;
            std::vector<std::string> requests;
            std::string error;  // the start of the error; empty when the read must succeed
        } cases[] = {
            {"one stream", first, {"R1", "R2"}, ""},
            {"several streams", first + split + second, {"R1", "R2", "R3", "R4", "R5"}, ""},
            {"empty stream first", f.compress("") + first, {"R1", "R2"}, ""},
            {"empty log", f.compress(""), {}, ""},
            {"last byte missing", first.substr(0, first.size() - 1), {}, truncated},
            {"cut in the second stream", first + split.substr(0, split.size() / 2), {}, truncated},
            {"only the magic bytes", first.substr(0, f.magic_bytes), {}, truncated},
            {"a byte changed", first.substr(0, first.size() / 2) + char(first[first.size() / 2] ^ 0x55) +
                                   first.substr(first.size() / 2 + 1),
             {}, prefix + "is corrupt: "},
            {"trailing text", first + "text after the log\n", {}, after_last},
            // gzip -t accepts zero bytes after the last member, as some copy
            // tools pad files; xz's own format allows four at a time.
            {"zero padding", first + std::string(gzip ? 1000 : 4, '\0'), {"R1", "R2"},
             gzip || xz ? "" : after_last},
            {"zero padding then text", first + std::string(8, '\0') + "text after the log\n", {},
             after_last},
        };
        for (const auto& c : cases) {
            write_file(path, c.bytes);
            const Read read = read_all(path, LineFormat::text);
            EXPECT_EQ(read.error.substr(0, c.error.size()), c.error) << f.name << ", " << c.name;
            EXPECT_EQ(read.error.empty(), c.error.empty()) << f.name << ", " << c.name << ": " << read.error;
            if (c.error.empty()) {
                EXPECT_EQ(read.requests, c.requests) << f.name << ", " << c.name;
            }
        }
    }
}

// A day of segment traffic from many pairs, with every kind of line end and
// lines that do not fit, larger than the reader's blocks and, compressed, than
// the compressed blocks.
std::string segment_log(std::string* last_time = nullptr) {
    std::string log;
    std::uint32_t random = 12345;
    const auto next = [&random] { return random = random * 1103515245u + 12345u, random >> 8; };
    for (int i = 0; log.size() < 3 * intake::NGINX_LOG_CHUNK_SIZE; ++i) {
        char time[32];
        std::snprintf(time, sizeof time, "15/Dec/2026:%02d:%02d:%02d +0000", i / 3600 % 24, i / 60 % 60, i % 60);
        if (last_time) *last_time = time;
        log += "10.0." + std::to_string(next() % 256) + ".1 - - [" + time + "] \"GET /live/segments/cam" +
               std::to_string(next() % 10) + ".stream/segments_index/i" + std::to_string(next()) +
               ".m3u8?user_id=" + std::to_string(next() % 50) + " HTTP/1.1\" 200 " + std::to_string(next() % 2000000) +
               " \"-\" \"ua " + std::to_string(next()) + "\"";
        log += i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r";
        if (i % 1000 == 0) log += "10.0.0.1 \xff broken\n";
    }
    return log;
}

struct Outcome {
    test_support::RunResult run;
    std::vector<std::string> rows;
    std::string checkpoint;
};

// The real binary on `log` with a fresh database, no checkpoint and no
// positions: every file is new to it, even one rewritten in place.
Outcome run_on(const TempDir& dir, const std::string& log) {
    const std::string db = dir.file("quimra.db"), checkpoint = dir.file("checkpoint.json");
    std::filesystem::remove(db);
    std::filesystem::remove(checkpoint);
    std::filesystem::remove(checkpoint + ".positions");
    test_support::make_database(db);
    Outcome outcome;
    outcome.run = test_support::run_binary({log}, {{"QUIMRA_DB_PATH", db}, {"LAST_RUN_TIME_PATH", checkpoint}});
    outcome.rows = test_support::consumption_rows(db);
    if (std::filesystem::exists(checkpoint)) outcome.checkpoint = test_support::read_file(checkpoint);
    return outcome;
}

// The same log in every form, also as two streams split inside a line (`cat
// a.zst b.zst`), and none named after its format, gives the plain file's
// rows and checkpoint.
TEST(CompressedLog, EveryFormatGivesThePlainRowsAndCheckpoint) {
    TempDir dir;
    std::string last_time;
    const std::string log = segment_log(&last_time);
    const std::string plain = dir.file("access.log.1");
    write_file(plain, log);
    const Outcome expected = run_on(dir, plain);
    ASSERT_EQ(expected.run.status, 0) << expected.run.standard_error;
    ASSERT_EQ(expected.rows.size(), 500u);
    EXPECT_EQ(expected.checkpoint, "{\"last_bandwidth_check\": \"" + last_time + "\"}");

    const std::size_t middle = log.find(" HTTP/1.1", log.size() / 2);  // inside a line
    for (const Format& f : COMPRESSED_FORMATS) {
        for (const bool two_streams : {false, true}) {
            const std::string bytes =
                two_streams ? f.compress(log.substr(0, middle)) + f.compress(log.substr(middle)) : f.compress(log);
            write_file(dir.file("access.log.2"), bytes);
            const Outcome outcome = run_on(dir, dir.file("access.log.2"));
            const std::string name = std::string(f.name) + (two_streams ? ", two streams" : ", one stream") +
                                     " of " + std::to_string(bytes.size()) + " bytes";
            EXPECT_EQ(outcome.run.status, 0) << name << ": " << outcome.run.standard_error;
            EXPECT_EQ(outcome.rows, expected.rows) << name;
            EXPECT_EQ(outcome.checkpoint, expected.checkpoint) << name;
        }
    }
}

// A truncated file of every format ends the run with one ERROR line naming
// it, status 1, and neither the database nor the checkpoint touched.
TEST(CompressedLog, TruncatedFileOfEveryFormatIsRefused) {
    TempDir dir;
    const std::string log = segment_log();
    const std::string db = dir.file("quimra.db"), checkpoint = dir.file("checkpoint.json"), path = dir.file("access.log.2");
    test_support::make_database(db);
    const std::string database_before = test_support::read_file(db);
    for (const Format& f : COMPRESSED_FORMATS) {
        const std::string whole = f.compress(log);
        for (const std::size_t keep : {whole.size() / 2, whole.size() - 1}) {
            write_file(path, whole.substr(0, keep));
            const test_support::RunResult run = test_support::run_binary(
                {path}, {{"QUIMRA_DB_PATH", db}, {"LAST_RUN_TIME_PATH", checkpoint}});
            const std::string name = std::string(f.name) + " cut to " + std::to_string(keep) + " bytes";
            EXPECT_EQ(run.status, 1) << name;
            std::vector<std::string> errors;
            for (const std::string& message : run.messages) {
                if (message.starts_with("ERROR - ")) errors.push_back(message);
            }
            EXPECT_EQ(errors, std::vector<std::string>{"ERROR - An error occurred: the " + std::string(f.name) +
                                                       "-compressed log '" + path +
                                                       "' is truncated: the compressed stream ends early"})
                << name;
            EXPECT_EQ(test_support::read_file(db), database_before) << name;
            EXPECT_FALSE(std::filesystem::exists(checkpoint)) << name;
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
