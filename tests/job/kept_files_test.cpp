// The files the job keeps beside its work, on the real binary: a positions
// file edited past what the job writes, an xz log that asks for too much
// memory, a metrics path that names one of the job's own files, temporary
// metrics files of killed runs, and a positions file that is a link.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "intake/line_reader.hpp"
#include "support/test_support.hpp"

namespace {

using test_support::consumption_rows;
using test_support::Host;
using test_support::read_file;
using test_support::RunResult;
using test_support::write_file;
using Messages = std::vector<std::string>;

// The request is for 1048576 bytes, exactly 1 MiB, which is where the "1.0" in the expected rows
// comes from.
const std::string LINE = test_support::text_line(
    "15/Dec/2026:07:40:01 +0000", "GET /live/segments/cam7.stream/segments_index/index.m3u8?user_id=1 HTTP/1.1", 1048576) + "\n";

// Builds a well-formed positions file with a single entry. Everything except the offset and the
// line length is fixed, so these two are all a test can put out of order.
std::string positions_entry(std::uint64_t offset, std::uint64_t line_bytes) {
    return "{\"version\": 1, \"files\": [\n{\"device\": 1, \"inode\": 1, \"offset\": " + std::to_string(offset) +
           ", \"line_bytes\": " + std::to_string(line_bytes) +
           ", \"line_crc32\": \"00000000\", \"line_time\": \"\", \"read_at\": \"2026-12-15T07:45:00Z\"}\n]}\n";
}

TEST(KeptFiles, LineBytesPastTheLongestLineRecordedDamageThePositionsFile) {
    // The limit is the reader's own constant, so the cases stay on both sides of the boundary if
    // it changes.
    const std::uint64_t longest = intake::MAX_HELD_LINE_BYTES;
    const struct {
        std::uint64_t line_bytes;
        bool damaged;
    } cases[] = {{longest, false}, {longest + 1, true}, {std::uint64_t{15} << 40, true}};
    for (const auto& c : cases) {
        // Each case gets a host of its own, since a run that succeeds changes the database and the
        // files beside it.
        Host host;
        write_file(host.log, LINE);
        const std::string positions = host.checkpoint + ".positions";
        // The offset, 1024 << 40, is larger than the longest line length tried, 15 << 40. The
        // recorded line therefore fits before the offset in every case, and its length alone can
        // be the reason for a refusal.
        write_file(positions, positions_entry(std::uint64_t{1} << 50, c.line_bytes));
        const RunResult result = host.run();
        if (!c.damaged) {
            EXPECT_EQ(result.status, 0) << result.standard_error;
            continue;
        }
        EXPECT_EQ(result.status, 1) << c.line_bytes;
        // Entries are counted from 1 in the message, so the only entry is "entry 1".
        EXPECT_EQ(result.messages.back(),
                  "ERROR - The positions file '" + positions + "' is damaged: it has an entry 1 that has a "
                  "\"line_bytes\" of " + std::to_string(c.line_bytes) + ", longer than any line the job records (" +
                  std::to_string(longest) + " bytes). Fix or remove it (without it, every log is read with the time "
                  "window).");
        // A damaged file ends the run with nothing billed and no checkpoint, so a later run can
        // still account for the log.
        EXPECT_TRUE(consumption_rows(host.db).empty());
        EXPECT_FALSE(std::filesystem::exists(host.checkpoint));
    }
}

// An xz file of `text` whose one block declares a dictionary of `2 | (code &
// 1)) << (code / 2 + 11)` bytes; the data itself needs far less.
std::string xz_declaring_dictionary(const std::string& text, unsigned char code) {
    // The extra 1024 bytes leave room for the headers, index and footer that xz adds, which matter
    // most when the text is short. The encoder counts up from size, so it starts at 0 and ends as
    // the length of the file.
    std::string out(text.size() + 1024, '\0');
    std::size_t size = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(0, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size(), reinterpret_cast<std::uint8_t*>(out.data()), &size, out.size()),
              LZMA_OK);
    out.resize(size);
    auto* const bytes = reinterpret_cast<std::uint8_t*>(out.data());
    // The block header follows the 12-byte stream header: its size, its
    // flags, the sizes the flags announce, then the LZMA2 filter (ID 0x21,
    // one property byte: the dictionary), padding and a CRC-32.
    const std::size_t header = 12, header_size = (bytes[header] + 1u) * 4;
    std::size_t at = header + 2;
    // These numbers hold seven bits a byte, and a set high bit says that another byte follows. The
    // increment is in the condition, so the walk also passes the last byte and stops just behind
    // the number.
    const auto skip_number = [&] {
        while (bytes[at++] & 0x80) {
        }
    };
    // Bit 0x40 announces the compressed size and bit 0x80 the uncompressed size. A size that is
    // not announced takes no bytes, so it must not be skipped.
    if (bytes[header + 1] & 0x40) skip_number();
    if (bytes[header + 1] & 0x80) skip_number();
    // These two checks show that the walk really ended at the LZMA2 filter; otherwise the next
    // write would change some other byte.
    EXPECT_EQ(bytes[at], 0x21);
    EXPECT_EQ(bytes[at + 1], 0x01);
    bytes[at + 2] = code;
    // The checksum covers the header except its own last four bytes and is stored lowest byte
    // first. With the old value left in place, the decoder would call the header corrupt and never
    // come to weigh the dictionary. Nothing else needs mending, because no length changed.
    const std::uint32_t crc = lzma_crc32(bytes + header, header_size - 4, 0);
    for (int i = 0; i < 4; ++i) bytes[header + header_size - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    return out;
}

TEST(KeptFiles, XzLogsAreDecompressedUnderAMemoryLimit) {
    // By the formula above, code 28 gives 2 << 25 bytes, 64 MiB, which fits under the limit of 128
    // MiB; code 40 gives 2 << 31, 4 GiB, which does not. The log text is the same in both, so only
    // the declared size decides.
    const struct {
        const char* name;
        unsigned char code;
        bool refused;
    } cases[] = {
        {"64 MiB, as xz -9 writes", 28, false},
        {"4 GiB", 40, true},
    };
    for (const auto& c : cases) {
        Host host;
        write_file(host.log, xz_declaring_dictionary(LINE, c.code));
        const RunResult result = host.run();
        if (!c.refused) {
            EXPECT_EQ(result.status, 0) << c.name << ": " << result.standard_error;
            // Reading the row back shows that the changed header still decodes to the whole line.
            EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam7.stream", "1", "1.0")});
            continue;
        }
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.messages.back(), "ERROR - An error occurred: the xz-compressed log '" + host.log +
                                              "' cannot be decompressed: it needs more than 128 MiB of memory to "
                                              "decompress (a dictionary larger than xz -9 uses)")
            << c.name;
        EXPECT_TRUE(consumption_rows(host.db).empty());
        EXPECT_FALSE(std::filesystem::exists(host.checkpoint));
    }
}

TEST(KeptFiles, AMetricsPathNamingAFileOfTheJobIsRefusedBeforeAnythingIsWritten) {
    Host host;
    write_file(host.log, LINE);
    // The database as it was before any run; each refused run has to leave it the same byte for
    // byte.
    const std::string database = read_file(host.db);
    std::filesystem::create_symlink(host.db, host.dir.file("link.db"));
    // Each row holds the word the message uses for the file, the metrics path, and the arguments.
    // The file other.log is never created, so the clash has to be found for a path where nothing
    // exists yet.
    const struct {
        const char* what;
        std::string path;
        std::vector<std::string> arguments;
    } cases[] = {
        {"database file", host.db, {}},
        {"database file", host.dir.file("link.db"), {}},                  // through a link
        {"database file", host.dir.file("./sub/../quimra.db"), {}},      // spelt otherwise
        {"checkpoint file", host.checkpoint, {}},
        {"positions file", host.checkpoint + ".positions", {}},
        {"lock file", host.checkpoint + ".lock", {}},
        {"log", host.log, {}},
        {"log", host.dir.file("other.log"), {host.dir.file("other.log")}},  // the argument's log
    };
    // The path "./sub/../quimra.db" leads to the database only while the directory sub exists, so
    // it has to be there before the runs.
    std::filesystem::create_directory(host.dir.file("sub"));
    for (const auto& c : cases) {
        auto env = host.environment();
        env["METRICS_PATH"] = c.path;
        const RunResult result = test_support::run_binary(c.arguments, env);
        EXPECT_EQ(result.status, 1) << c.path;
        // The message names the file as the job was told of it, not as METRICS_PATH spells it: for
        // link.db it quotes host.db. The log comes from the argument where there is one.
        const std::string named = c.arguments.empty() ? (std::string(c.what) == "log" ? host.log
                                                         : std::string(c.what) == "database file" ? host.db
                                                         : c.path)
                                                      : c.arguments[0];
        // The whole list is compared, so the refusal has to be the only message.
        EXPECT_EQ(result.messages, Messages{"ERROR - The metrics path (METRICS_PATH) '" + c.path + "' names the " +
                                            c.what + " '" + named + "': it must name a file of its own."})
            << c.path;
        EXPECT_EQ(read_file(host.db), database);
        EXPECT_FALSE(std::filesystem::exists(host.checkpoint)) << c.path;
        EXPECT_FALSE(std::filesystem::exists(host.checkpoint + ".lock")) << c.path;
        EXPECT_FALSE(std::filesystem::exists(host.checkpoint + ".positions")) << c.path;
    }
}

TEST(KeptFiles, ARunRemovesTheTemporaryMetricsFilesAKilledRunLeft) {
    Host host;
    write_file(host.log, LINE);
    const std::string metrics = host.dir.file("segment_accounting.prom");
    // The first two names have the form of a temporary file, the metrics path with a dot and six
    // characters, and differ only in age. The third has an ending of another form.
    const std::string stale = metrics + ".Ab3xYz", fresh = metrics + ".Qr7sTu", other = metrics + ".tmp";
    for (const std::string& path : {stale, fresh, other}) write_file(path, "# half written\n");
    // Writing a file sets its time to now, so it can be aged only after the loop above.
    std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
    auto env = host.environment();
    env["METRICS_PATH"] = metrics;
    const RunResult result = test_support::run_binary({}, env);
    EXPECT_EQ(result.status, 0) << result.standard_error;
    EXPECT_FALSE(std::filesystem::exists(stale));
    // Another run may be writing one of a moment ago; a name not of that form is not the job's.
    EXPECT_TRUE(std::filesystem::exists(fresh));
    EXPECT_TRUE(std::filesystem::exists(other));
    // Clearing up must not get in the way of the run's own metrics, which still replace the file
    // at the path.
    EXPECT_NE(read_file(metrics).find("segment_accounting_last_run_exit_status{site=\"segment_accounting\"} 0\n"),
              std::string::npos);
}

TEST(KeptFiles, APositionsFileThatIsALinkIsReplacedWhereItLeads) {
    Host host;
    write_file(host.log, LINE);
    std::filesystem::create_directory(host.dir.file("state"));
    const std::string target = host.dir.file("state/positions"), link = host.checkpoint + ".positions";
    // Valid but without entries, so the first run reads the log as one it does not know.
    write_file(target, "{\"version\": 1, \"files\": []}\n");
    std::filesystem::create_symlink(target, link);
    ASSERT_EQ(host.run().status, 0);
    // Putting a new file in place at the link's own path would leave a regular file here and the
    // old content at the target.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    struct stat log;
    ASSERT_EQ(::stat(host.log.c_str(), &log), 0);
    // The comma closes the number, so inode 12 cannot be found inside 123.
    EXPECT_NE(read_file(target).find("\"inode\": " + std::to_string(log.st_ino) + ","), std::string::npos)
        << read_file(target);
    // Read again through the link: nothing new.
    const RunResult again = host.run();
    EXPECT_EQ(again.status, 0);
    // The row still says 1.0: the second run found through the link how far the log had been read.
    // Had it counted the line again, there would be more traffic here.
    EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam7.stream", "1", "1.0")});
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

}  // namespace
