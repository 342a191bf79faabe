// Logs that no web server writes, on the real binary: each gives records or
// one ERROR line, never a crash or a hang, and memory stays bounded whatever
// the file's size or its lines' length.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "reliability_support.hpp"

namespace {

using namespace reliability;
using test_support::json_line;
using test_support::read_file;
using test_support::write_file;

// The read buffer (5 MiB) and, for the longest JSON line kept (4 MiB), the
// parser's tape and index: about 60 MiB for a line of 2 million numbers.
#ifdef RELIABILITY_SANITIZED
// Shadow memory and the allocator's quarantine come on top.
constexpr long PEAK_RSS_BOUND_KIB = 768 * 1024;
#else
constexpr long PEAK_RSS_BOUND_KIB = 128 * 1024;
#endif

const std::string T1 = "15/Dec/2026:07:40:01 +0000";
const std::string T2 = "15/Dec/2026:07:40:02 +0000";
const std::string T3 = "15/Dec/2026:07:40:03 +0000";

std::string segment(const std::string& user) {
    return "GET /live/segments/cam7.stream/segments_index/seg.ts?user_id=" + user;
}


std::string garbage(std::size_t size) {
    std::mt19937_64 random(7);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t value = random();
        std::memcpy(bytes.data() + i, &value, std::min<std::size_t>(8, size - i));
    }
    return bytes;
}

// Writes `size` bytes of `fill` in blocks, without holding them in memory.
void append_fill(const std::string& path, std::size_t size, char fill) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 20, fill);
    for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min(left, block.size());
        ASSERT_EQ(::write(fd, block.data(), n), static_cast<ssize_t>(n));
        left -= n;
    }
    ::close(fd);
}

void append(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
}

struct BadInput {
    const char* name;
    bool json;
    std::function<void(const std::string& log)> make;
    // On success: the traffic counted, and the checkpoint's time (none: no checkpoint written).
    Traffic counted;
    std::optional<std::string> checkpoint;
    // On failure: the one ERROR line, with %LOG% for the log's path.
    std::string error = {};
};

const Traffic NOTHING;

Traffic mib(std::initializer_list<std::pair<const char*, accounting::ByteCount>> users) {
    Traffic traffic;
    for (const auto& [user, bytes] : users) traffic[{user, "cam7.stream"}] += bytes;
    return traffic;
}

#define NO_LINE_FITS(lines)                                                                               \
    "ERROR - An error occurred: no line of '%LOG%' (" lines ") is an access log record in the text format: " \
    "check JSON_LOGS (true reads JSON lines, anything else text lines)."

TEST(BadInput, WholeFiles) {
    const std::string long_user(100000, '7');
    const std::string request_padding(3 << 20, 'a');
    const BadInput cases[] = {
        // Not one line fits: not the log it was said to be. Its lines end at
        // LF, CRLF or a lone CR; the last has no line end and may still be
        // being written, so it is left for the next run and not counted.
        {"binary garbage", false, [](const std::string& log) { write_file(log, garbage(16 << 20)); }, NOTHING,
         std::nullopt, NO_LINE_FITS("130308 lines")},
        // Some line of the garbage is a lone JSON number: not the log it was said to be.
        {"binary garbage read as JSON", true, [](const std::string& log) { write_file(log, garbage(16 << 20)); },
         NOTHING, std::nullopt,
         "ERROR - An error occurred: line 4578 of '%LOG%' (at byte 585184) is not a JSON object with the members \"time_local\" and "
         "\"request\" as strings and \"body_bytes_sent\" as a string or a non-negative integer"},
        {"NUL bytes inside lines", false,
         [](const std::string& log) {
             std::string content = text_line(T1, segment("1"), 1048576);
             content.insert(content.size() - 5, 1, '\0');  // inside the user agent
             // A NUL in the request target: nginx answers 400, and serves nothing.
             content += "\n" + text_line(T2, segment("2") + std::string(1, '\0') + "9", 1048576) + "\n";
             content += std::string(4096, '\0') + "\n";
             content += text_line("15/Dec/2026:07:40:0" + std::string(1, '\0') + " +0000", segment("3"), 1048576) + "\n";
             write_file(log, content);
         },
         mib({{"1", 1048576}}), T2},
        {"NUL bytes inside JSON lines", true,
         [](const std::string& log) {
             write_file(log, json_line(T1, segment("1") + std::string(1, '\0'), "1048576") + "\n" +
                                 json_line(T2, segment("2") + "\\u0000", "1048576") + "\n" +
                                 std::string(4096, '\0') + "\n");
         },
         NOTHING, T2},
        {"one line of 512 MiB without a line end", false,
         [](const std::string& log) {
             // Sparse: NUL bytes that cost no disk, with a whole log line at the very end.
             const std::string tail = text_line(T1, segment("1"), 1048576);
             write_file(log, "");
             std::filesystem::resize_file(log, (512u << 20) - tail.size());
             append(log, tail);
         },
         // Without a line end it may still be being written: left for the next run.
         NOTHING, std::nullopt},
        {"a line of 256 MiB, then a good line", false,
         [](const std::string& log) {
             write_file(log, text_line(T1, segment("1"), 1048576) + "\n127.0.0.1 - - [" + T2 + "] \"");
             append_fill(log, 256u << 20, 'x');
             append(log, "\n" + text_line(T3, segment("3"), 1048576) + "\n");
         },
         mib({{"1", 1048576}, {"3", 1048576}}), T3},
        {"very long fields", false,
         [&](const std::string& log) {
             write_file(log, text_line(T1, segment("1") + "&pad=" + request_padding, 1048576) + "\n" +
                                 text_line(T2, segment(long_user), 1048576) + "\n");
         },
         // An id longer than any account's is billed to nobody.
         mib({{"1", 1048576}}), T2},
        {"deeply nested JSON", true,
         [](const std::string& log) {
             const std::string depth(100000, '['), undepth(100000, ']');
             write_file(log, json_line(T1, segment("1"), "1048576", ",\"x\":" + depth + undepth) + "\n" +
                                 std::string(1 << 20, '[') + "\n" + std::string(1 << 20, '{') + "\n" +
                                 json_line(T2, segment("2"), "1048576") + "\n");
         },
         mib({{"2", 1048576}}), T2},
        {"JSON lines of almost 4 MiB", true,
         [](const std::string& log) {
             std::string numbers = "[0";
             while (numbers.size() < (4u << 20) - 200) numbers += ",0";
             write_file(log, json_line(T1, segment("1"), "1048576", ",\"x\":\"" + std::string((4u << 20) - 200, 'y') +
                                                                        "\"") + "\n" +
                                 json_line(T2, segment("2"), "1048576", ",\"x\":" + numbers + "]") + "\n");
         },
         mib({{"1", 1048576}, {"2", 1048576}}), T2},
        {"JSON with thousands of members", true,
         [](const std::string& log) {
             std::string members;
             for (int i = 0; i < 20000; ++i) members += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
             write_file(log, json_line(T1, segment("1"), "1048576", members) + "\n");
         },
         mib({{"1", 1048576}}), T1},
        {"numbers out of range", false,
         [](const std::string& log) {
             write_file(log, "127.0.0.1 - - [" + T1 + "] \"" + segment("1") +
                                 " HTTP/1.1\" 200 99999999999999999999 \"-\" \"ua\"\n"
                                 "127.0.0.1 - - [" + T1 + "] \"" + segment("1") +
                                 " HTTP/1.1\" 200 9223372036854775808 \"-\" \"ua\"\n"
                                 "127.0.0.1 - - [" + T1 + "] \"" + segment("2") +
                                 " HTTP/1.1\" 200 9223372036854775807 \"-\" \"ua\"\n"
                                 "127.0.0.1 - - [" + T1 + "] \"" + segment("3") + " HTTP/1.1\" " +
                                 std::string(1000, '9') + " 1048576 \"-\" \"ua\"\n"
                                 "99999999999.0.0.1 - - [" + T2 + "] \"" + segment("4") +
                                 " HTTP/1.1\" 200 1048576 \"-\" \"ua\"\n"
                                 "127.0.0.1 - - [32/Dec/2026:07:40:03 +0000] \"" + segment("5") +
                                 " HTTP/1.1\" 200 1048576 \"-\" \"ua\"\n"
                                 "127.0.0.1 - - [15/Dec/2026:07:40:03 +9900] \"" + segment("6") +
                                 " HTTP/1.1\" 200 1048576 \"-\" \"ua\"\n");
         },
         mib({{"2", 9223372036854775807u}, {"3", 1048576}, {"4", 1048576}}), T2},
        {"numbers out of range in JSON", true,
         [](const std::string& log) {
             write_file(log, json_line(T1, segment("1"), "18446744073709551616") + "\n" +
                                 json_line(T1, segment("1"), "1e400") + "\n" +
                                 json_line(T1, segment("1"), "\"99999999999999999999\"") + "\n" +
                                 json_line(T2, segment("2"), "9223372036854775807") + "\n");
         },
         mib({{"2", 9223372036854775807u}}), T2},
        {"negative byte count in JSON", true,
         [](const std::string& log) { write_file(log, json_line(T1, segment("1"), "-1048576") + "\n"); }, NOTHING,
         std::nullopt,
         "ERROR - An error occurred: line 1 of '%LOG%' (at byte 0) is not a JSON object with the members \"time_local\" and "
         "\"request\" as strings and \"body_bytes_sent\" as a string or a non-negative integer"},
        {"the log is a directory", false, [](const std::string& log) { std::filesystem::create_directory(log); },
         NOTHING, std::nullopt, "ERROR - An error occurred: Is a directory: '%LOG%'"},
        // It would be read until the run is killed.
        {"the log is /dev/zero", false,
         [](const std::string& log) { std::filesystem::create_symlink("/dev/zero", log); }, NOTHING, std::nullopt,
         "ERROR - An error occurred: Not a log file but a character device: '%LOG%'"},
        {"the log is a FIFO without a writer", false,
         [](const std::string& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0); }, NOTHING, std::nullopt},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        c.make(host.log);
        const std::string database = read_file(host.db);
        Environment env = host.environment();
        if (c.json) env["JSON_LOGS"] = "true";
        const std::string peak_file = host.dir.file("peak");
        Child child = start({PEAK_RSS_BINARY, peak_file, SEGMENT_ACCOUNTING_BINARY}, env);
        const Finished run = finish(child);
        EXPECT_FALSE(run.timed_out);
        const long peak_kib = std::stol(read_file(peak_file));
        std::cout << c.name << ": status " << run.status << ", peak RSS " << peak_kib << " KiB, " << run.seconds
                  << " s\n";
        EXPECT_LT(peak_kib, PEAK_RSS_BOUND_KIB);
        if (!c.error.empty()) {
            std::string error = c.error;
            error.replace(error.find("%LOG%"), 5, host.log);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.messages, (std::vector<std::string>{"INFO - File '" + host.checkpoint + "' does not exist.",
                                                              "INFO - Reading Nginx Logs in chunks...", error}));
            EXPECT_TRUE(read_file(host.db) == database) << "the database file changed";
            EXPECT_FALSE(std::filesystem::exists(host.checkpoint));
            continue;
        }
        EXPECT_EQ(run.status, 0) << run.standard_error.substr(0, 2000);
        ASSERT_FALSE(run.messages.empty());
        EXPECT_EQ(run.messages.back(), "INFO - Data write  successfully.");
        Totals expected;
        add_run(expected, c.counted);
        EXPECT_EQ(read_totals(host.db), expected);
        if (c.checkpoint) {
            EXPECT_EQ(read_file(host.checkpoint), checkpoint_content(*c.checkpoint));
        } else {
            EXPECT_FALSE(std::filesystem::exists(host.checkpoint));
        }
    }
}

// Ids as long as a request line lets a client send (8,000 digits, 153-byte
// 404 pages) are billed to nobody and said so, and memory stays at what a
// run of one pair takes: neither the sums nor the database hold them.
TEST(BadInput, AbsurdUserIdsAreBilledToNobody) {
#ifdef RELIABILITY_SANITIZED
    GTEST_SKIP() << "shadow memory and the allocator's quarantine would be measured too";
#endif
    constexpr int REQUESTS = 30000;
    Host host;
    {
        const int fd = ::open(host.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::mt19937_64 random(5);
        std::string block;
        for (int i = 0; i < REQUESTS; ++i) {
            std::string id(8000, '0');
            for (char& digit : id) digit = static_cast<char>('0' + random() % 10);
            block += text_line(T1, segment(id), 153) + "\n";
            if (block.size() > (1 << 20) || i + 1 == REQUESTS) {
                ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
                block.clear();
            }
        }
        const std::string last = text_line(T2, segment("42"), 1048576) + "\n";
        ASSERT_EQ(::write(fd, last.data(), last.size()), static_cast<ssize_t>(last.size()));
        ::close(fd);
    }
    const std::string peak_file = host.dir.file("peak");
    Child child = start({PEAK_RSS_BINARY, peak_file, SEGMENT_ACCOUNTING_BINARY}, host.environment());
    const Finished run = finish(child, std::chrono::minutes(2));
    ASSERT_EQ(run.status, 0) << run.standard_error.substr(0, 2000);
    EXPECT_NE(std::find(run.messages.begin(), run.messages.end(),
                        "INFO - 30000 segment requests (4.37737 MiB) name a user id of more than 19 digits, which no "
                        "account has, and are billed to nobody."),
              run.messages.end())
        << run.standard_error.substr(0, 2000);
    Totals expected;
    add_run(expected, mib({{"42", 1048576}}));
    EXPECT_EQ(read_totals(host.db), expected);
    const long peak_kib = std::stol(read_file(peak_file));
    std::cout << "peak RSS " << peak_kib << " KiB\n";
    EXPECT_LE(peak_kib, 16l << 10);
}

// The job reads a FIFO to its end: what a writer puts in is counted once the
// writer closes it, and a writer that stays quiet only delays the run.
TEST(BadInput, FifoWithAWriter) {
    Host host;
    ASSERT_EQ(::mkfifo(host.log.c_str(), 0644), 0);
    // Read and write, so that opening does not wait for the job; not passed
    // on to the job, which would otherwise hold a writer itself.
    const int fd = ::open(host.log.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string lines = text_line(T1, segment("1"), 1048576) + "\n" + text_line(T2, segment("2"), 524288) + "\n";
    ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    Child child = start_job(host.environment());
    // Once the job holds the FIFO open, the test's descriptor can go.
    bool opened = false;
    for (int wait = 0; wait < 1000 && !opened; ++wait) {
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid) + "/fd", ignored)) {
            if (std::filesystem::read_symlink(entry.path(), ignored) == host.log) opened = true;
        }
        if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(opened);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(fd);
    const Finished run = finish(child, std::chrono::seconds(30));
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.standard_error;
    EXPECT_GE(run.seconds, 0.3);
    Totals expected;
    add_run(expected, {{{"1", "cam7.stream"}, 1048576}, {{"2", "cam7.stream"}, 524288}});
    EXPECT_EQ(read_totals(host.db), expected);
    EXPECT_EQ(read_file(host.checkpoint), checkpoint_content(T2));
}

}  // namespace
