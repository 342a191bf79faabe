// The rotation plan over scenes set out as values: the entries of earlier
// runs, what the run saw of the log's directory, the clock, and the first
// bytes of each file. No file system: each pass's rule shows alone.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "intake/file_identity.hpp"
#include "intake/rotation_plan.hpp"

namespace {

using intake::FilePosition;
using intake::ListedFile;

constexpr const char* DIR = "/logs/";
const std::string LOG = std::string(DIR) + "access.log";
const std::string READ_AT = "2027-01-03T10:00:00Z";
const std::int64_t T = *intake::read_at_seconds(READ_AT);  // the last run
const std::string FIRST = "1.2.3.4 - - [03/Jan/2027:09:00:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"a\"\n";
const std::string OTHER = "1.2.3.4 - - [03/Jan/2027:10:00:07 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"a\"\n";

// An entry read at T to `offset`, its head the line FIRST.
FilePosition entry(const std::string& name, std::uint64_t inode, std::uint64_t offset, bool live = true) {
    FilePosition e;
    e.device = 1;
    e.inode = inode;
    e.offset = offset;
    e.read_at = READ_AT;
    e.head_bytes = FIRST.size();
    e.head_crc32 = intake::crc32_of(FIRST);
    e.path = DIR + name;
    e.live = live;
    return e;
}

// A regular file of the directory, last written `modified` (and its inode
// changed `changed`, by default at the same moment) seconds after T.
ListedFile file(const std::string& name, std::uint64_t inode, std::uint64_t size, std::int64_t modified,
                std::optional<std::int64_t> changed = std::nullopt) {
    intake::FileFacts facts;
    facts.device = 1;
    facts.inode = inode;
    facts.size = size;
    facts.modified_s = T + modified;
    facts.changed_s = T + changed.value_or(modified);
    facts.regular = true;
    return {DIR + name, facts};
}

struct Head {
    std::string prefix = FIRST;
    bool compressed = false;
    std::string error = {};  // not readable
};
Head plain(const std::string& text) { return {text, false, ""}; }
Head gz(const std::string& text) { return {text, true, ""}; }
Head unreadable(const std::string& error) { return {"", true, error}; }

// Set out with named steps: .entries(...).log(...) and so on.
struct Scene {
    std::string name;
    std::vector<FilePosition> known;
    std::optional<ListedFile> log_file;
    std::vector<ListedFile> rotations;
    std::int64_t now = 120;             // seconds after T
    std::map<std::string, Head> heads;  // by name; a file not here holds FIRST, plain
    // What the plan must give: the reads before the log as "name@offset"
    // ("name@new" for a file no run read), in order; where the log is read
    // on from (-1: from its start); the warnings; the entries still live;
    // files whose first bytes must not be read.
    std::vector<std::string> before_log;
    std::int64_t log_offset = -1;
    std::size_t warnings = 0;
    std::set<std::string> live;
    std::set<std::string> not_opened;

    explicit Scene(std::string n) : name(std::move(n)) {}
    Scene& entries(std::vector<FilePosition> e) { known = std::move(e); return *this; }
    Scene& log(ListedFile f) { log_file = std::move(f); return *this; }
    Scene& rotated(std::vector<ListedFile> f) { rotations = std::move(f); return *this; }
    Scene& at(std::int64_t seconds) { now = seconds; return *this; }
    Scene& holding(std::map<std::string, Head> h) { heads = std::move(h); return *this; }
    Scene& reads(std::vector<std::string> r) { before_log = std::move(r); return *this; }
    Scene& log_on_from(std::int64_t offset) { log_offset = offset; return *this; }
    Scene& warns(std::size_t count) { warnings = count; return *this; }
    Scene& live_after(std::set<std::string> names) { live = std::move(names); return *this; }
    Scene& never_opens(std::set<std::string> names) { not_opened = std::move(names); return *this; }
};

std::string described(const intake::PlannedRead& read) {
    return read.path.substr(std::string(DIR).size()) + "@" +
           (read.expected ? std::to_string(read.expected->offset) : std::string("new"));
}

TEST(RotationPlan, Scenes) {
    const std::vector<Scene> scenes = {
        Scene("no entry: the log alone, nothing opened")
         .entries({})
         .log(file("access.log", 10, 500, 100))
         .rotated({file("access.log.1", 9, 800, 50)})
         .never_opens({"access.log", "access.log.1"}),
        Scene("the log grown at its inode: read on")
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 10, 500, 100))
         .log_on_from(300)
         .live_after({"access.log"}),
        Scene("renamed and written since its read: its rest first; the new log from its start")
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 11, 40, 100))
         .rotated({file("access.log.1", 10, 350, 30)})
         .holding({{"access.log", plain(OTHER)}})
         .reads({"access.log.1@300"})
         .live_after({"access.log"}),
        Scene("renamed, untouched since its read, over a minute ago: finished, not opened")
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 11, 40, 100))
         .rotated({file("access.log.1", 10, 300, -5)})
         .at(61)
         .holding({{"access.log", plain(OTHER)}})
         .never_opens({"access.log.1"}),
        Scene("renamed, untouched since its read, but written moments ago: nginx may still write")
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 11, 40, 100))
         .rotated({file("access.log.1", 10, 300, -5)})
         .at(54)
         .holding({{"access.log", plain(OTHER)}})
         .live_after({"access.log"}),
        Scene("compressed since its read (a new inode, its head): read on from the entry")
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 11, 40, 100))
         .rotated({file("access.log.1.gz", 12, 90, 20)})
         .holding({{"access.log", plain(OTHER)}, {"access.log.1.gz", gz(FIRST)}})
         .reads({"access.log.1.gz@300"})
         .live_after({"access.log"}),
        Scene("a compressed copy made before the read is not the entry's file")
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 10, 300, -5))
         .rotated({file("access.log.1.gz", 12, 90, -50)})
         .log_on_from(300)
         .live_after({"access.log"})
         .never_opens({"access.log.1.gz"}),
        Scene("rotated twice between runs: the unread middle file whole, the old oldest first")
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 12, 40, 100))
         .rotated({file("access.log.1", 11, 500, 60), file("access.log.2", 10, 400, 30)})
         .holding({{"access.log", plain(OTHER)}, {"access.log.1", plain(OTHER)}})
         .reads({"access.log.2@300", "access.log.1@new"})
         .live_after({"access.log"}),
        Scene("equal times: the higher number is older")
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 13, 40, 100))
         .rotated({file("access.log.1", 12, 500, 60), file("access.log.2", 11, 400, 60)})
         .holding({{"access.log", plain(OTHER)}, {"access.log.1", plain(OTHER)}, {"access.log.2", plain(OTHER)}})
         .reads({"access.log.2@new", "access.log.1@new"})
         .warns(1),
        Scene("an unread rotation that cannot be read: a WARNING")
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 10, 300, -5))
         .rotated({file("access.log.1.gz", 12, 90, 20)})
         .holding({{"access.log.1.gz", unreadable("Permission denied")}})
         .log_on_from(300)
         .warns(1)
         .live_after({"access.log"}),
        Scene("a live file gone (olddir): said once, then no longer live")
         .entries({entry("access.log", 10, 300), entry("access.log.1", 9, 100, false)})
         .log(file("access.log", 11, 40, 100))
         .rotated({})
         .holding({{"access.log", plain(OTHER)}})
         .warns(1),
        Scene("another file read by argument is no file of this log")
         .entries({entry("access.log", 10, 300), [] {
                       FilePosition e = entry("x", 20, 10);
                       e.path = "/elsewhere/access.log";
                       return e;
                   }()})
         .log(file("access.log", 10, 300, -5))
         .log_on_from(300)
         .live_after({"access.log", "x"}),
    };
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.name);
        std::set<std::string> opened;
        const intake::ReadHead head_of = [&](const ListedFile& listed) {
            const std::string name = listed.path.substr(std::string(DIR).size());
            opened.insert(name);
            const auto found = scene.heads.find(name);
            const Head head = found == scene.heads.end() ? Head{} : found->second;
            return intake::FileHead{head.error.empty(), head.compressed, head.prefix, head.error};
        };
        const intake::RotationPlan plan =
            intake::plan_rotations(LOG, scene.known, {scene.log_file, scene.rotations}, T + scene.now, head_of);
        std::vector<std::string> before;
        for (const intake::PlannedRead& read : plan.before_log) before.push_back(described(read));
        EXPECT_EQ(before, scene.before_log);
        EXPECT_EQ(plan.log_expected ? static_cast<std::int64_t>(plan.log_expected->offset) : -1, scene.log_offset);
        EXPECT_EQ(plan.warnings.size(), scene.warnings);
        EXPECT_EQ(plan.missing, scene.warnings);
        std::set<std::string> live;
        for (const FilePosition& e : plan.known) {
            if (e.live) live.insert(e.path.starts_with(DIR) ? e.path.substr(std::string(DIR).size()) : "x");
        }
        EXPECT_EQ(live, scene.live);
        for (const std::string& name : scene.not_opened) EXPECT_FALSE(opened.contains(name)) << name;
    }
}

}  // namespace
