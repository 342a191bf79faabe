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

// Ends in a slash, so a bare file name can be appended to it and cut off again by its length
// alone. The helpers below rely on both.
constexpr const char* DIR = "/logs/";
const std::string LOG = std::string(DIR) + "access.log";
const std::string READ_AT = "2027-01-03T10:00:00Z";
// The zero of the scenes' time scale: file times, the clock and the checkpoint are given as
// seconds from here. The result is dereferenced unchecked, so READ_AT must stay a text that
// read_at_seconds can read. It must also stay defined above this line, because constants in one
// file are initialized in order.
const std::int64_t T = *intake::read_at_seconds(READ_AT);  // the last run
// The text that entries and files hold unless a scene says otherwise, so by default a file's first
// bytes match an entry's head.
const std::string FIRST = "1.2.3.4 - - [03/Jan/2027:09:00:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"a\"\n";
// Differs from FIRST only in its time, which is enough to give another checksum. Scenes use it for
// a file that must not be taken for a remembered one.
const std::string OTHER = "1.2.3.4 - - [03/Jan/2027:10:00:07 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"a\"\n";

// An entry read at T to `offset`, its head the line FIRST (or `head`: the
// entries of one text share a head, those of two texts do not).
FilePosition entry(const std::string& name, std::uint64_t inode, std::uint64_t offset, bool live = true,
                   const std::string& head = FIRST) {
    FilePosition e;
    e.device = 1;
    e.inode = inode;
    e.offset = offset;
    e.read_at = READ_AT;
    // The length and the checksum are taken from the same text, since a head is recognised by
    // comparing that many first bytes of a file with the checksum.
    e.head_bytes = head.size();
    e.head_crc32 = intake::crc32_of(head);
    e.path = DIR + name;
    e.live = live;
    // The file ended where the read stopped. A listed size above the offset therefore means that
    // it grew since: an entry at 300 beside a file of 350 bytes has 50 bytes still to read.
    e.file_bytes = offset;
    return e;
}

// An entry for a file found and not read: there before the job looked, or
// (`pending`) left with its lines to bill.
FilePosition found(const std::string& name, std::uint64_t inode, std::uint64_t size, bool pending) {
    // The offset and the head are not set, because no byte of such a file was read. A scene can
    // thus recognise it only by its inode, size and path.
    FilePosition e;
    e.device = 1;
    e.inode = inode;
    // The size seen when it was found. In the scene of two found files, the one still at 90 bytes
    // is left closed, and the one that went from 90 to 95 is read whole.
    e.file_bytes = size;
    e.read_at = READ_AT;
    e.path = DIR + name;
    e.unread = true;
    // Separates two kinds of unread entry: with pending the lines are still owed and the file is
    // read without the time window, without it the file is the log's past and stays closed while
    // it does not change.
    e.pending = pending;
    return e;
}

// An entry as a release before the listing of found files wrote it.
FilePosition earlier_release(FilePosition e) {
    // Takes its entry by value, so the caller's stays as it was. With listed false, a rotation
    // absent from the entries is no proof that it is new, and its time has to decide: in the
    // scenes, one written at 60 is read, while one written at -90 is the past.
    e.file_bytes = 0;
    e.listed = false;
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
    // A separate value sets out a compressed copy that keeps the time of its source. In the scene
    // of a file grown and then compressed, the copy was last written at -10, before the last run,
    // but its inode changed at 30, after it.
    facts.changed_s = T + changed.value_or(modified);
    facts.regular = true;
    return {DIR + name, facts};
}

// What a read of a file's beginning gives in a scene. The defaults describe a plain, readable file
// that begins with FIRST and passes the last-line check, so a scene lists only the files that
// differ.
struct Head {
    std::string prefix = FIRST;
    bool compressed = false;
    // Any text here makes the file unreadable to the plan, and the text is handed on as the
    // reason.
    std::string error = {};  // not readable
    // At an entry's position whose head it has, the file holds that
    // entry's last line.
    bool holds_last_line = true;
    // Also unreadable to the plan, but with an empty error. That difference lets a rename during
    // the run pass without a warning, where a refused read gives one.
    bool gone = false;       // renamed away after the listing, before its read
};
// The last-line check keeps its default of true, so whether this file matches an entry depends on
// its text alone.
Head plain(const std::string& text) { return {text, false, ""}; }
Head gz(const std::string& text) { return {text, true, ""}; }
Head unreadable(const std::string& error) { return {"", true, error}; }
// The error must stay empty here, otherwise the plan would see an ordinary failure to read.
Head gone() { return {"", false, "", true, true}; }
// The same first bytes as the entries' files, another text after them: what
// a client's long user name at the start of every file gives.
Head alike(bool compressed = false) { return {FIRST, compressed, "", false}; }

// Set out with named steps: .entries(...).log(...) and so on.
struct Scene {
    // Shown with a failure, and also read by the test: a name containing the word clock changes
    // how the warnings are counted, so rewording a scene can change what it expects.
    std::string name;
    std::vector<FilePosition> known;
    std::optional<ListedFile> log_file;
    std::vector<ListedFile> rotations;
    // The age of a file is this value less its time. A file last written at -5 is 66 seconds old
    // at 61, past the minute, and its entry is finished. At 54 it is 59 seconds old, and its entry
    // must stay live because the web server may still write to it.
    std::int64_t now = 120;             // seconds after T
    // A file that needs another text has to be named here: a new log left out would begin with
    // FIRST and look like the old one under a new name.
    std::map<std::string, Head> heads;  // by name; a file not here holds FIRST, plain
    // What the plan must give: the reads before the log as "name@offset"
    // ("name@new" for a file no run read), in order; where the log is read
    // on from (-1: from its start); the warnings; the entries still live;
    // files whose first bytes must not be read.
    std::vector<std::string> before_log;
    // No entry can have a negative offset, so -1 cannot be confused with a read from byte 0.
    std::int64_t log_offset = -1;
    std::size_t warnings = 0;
    // Compared as a whole set, unlike not_opened: a scene that names no entry expects that none is
    // live, and one live entry too many fails as surely as one too few.
    std::set<std::string> live;
    // Checked in one direction only: these names must stay closed, but nothing demands that the
    // others are opened.
    std::set<std::string> not_opened;
    // Not the same as log_offset being -1. A log truncated at its own inode starts again at its
    // beginning with this false, and so does a log on a new inode after an earlier release's
    // entry.
    bool log_new = false;              // the log is read whole without the time window
    // An entry is named here even when its file is also among the planned reads, because the plan
    // keeps the debt in its entries until the read has been made.
    std::set<std::string> pending;     // entries left with lines to bill
    // May include files that are read in the same run: access.log.3.gz, which changed from 90 to
    // 95 bytes, stands both here and in the reads.
    std::set<std::string> settled;     // entries found and left alone
    // When absent, the plan is given no checkpoint. Where it is 500 against the clock's default of
    // 120, the clock is 380 seconds behind, which must give one warning and leave the reads as
    // they are.
    std::optional<std::int64_t> checkpoint;  // seconds after T

    // The steps below return the scene itself, so they chain in any order and a repeated step
    // replaces the earlier value. What a chain yields is a reference, from which the list of
    // scenes takes its copy.
    explicit Scene(std::string n) : name(std::move(n)) {}
    Scene& entries(std::vector<FilePosition> e) { known = std::move(e); return *this; }
    Scene& log(ListedFile f) { log_file = std::move(f); return *this; }
    Scene& rotated(std::vector<ListedFile> f) { rotations = std::move(f); return *this; }
    Scene& at(std::int64_t seconds) { now = seconds; return *this; }
    Scene& holding(std::map<std::string, Head> h) { heads = std::move(h); return *this; }
    Scene& reads(std::vector<std::string> r) { before_log = std::move(r); return *this; }
    Scene& log_on_from(std::int64_t offset) { log_offset = offset; return *this; }
    // Counts all warnings together. How many of them are about missing files is worked out from
    // this number and the scene's name.
    Scene& warns(std::size_t count) { warnings = count; return *this; }
    Scene& live_after(std::set<std::string> names) { live = std::move(names); return *this; }
    Scene& never_opens(std::set<std::string> names) { not_opened = std::move(names); return *this; }
    Scene& log_is_new() { log_new = true; return *this; }
    Scene& left_pending(std::set<std::string> names) { pending = std::move(names); return *this; }
    Scene& left_alone(std::set<std::string> names) { settled = std::move(names); return *this; }
    Scene& checkpoint_at(std::int64_t seconds) { checkpoint = seconds; return *this; }
};

// "name@offset" read on from an entry, "name@new" from its start with the
// time window, "name@unbilled" from its start without it; "~offset" after
// it: the truncated log's text was read to offset, and what the file holds
// of that text is not billed again.
std::string described(const intake::PlannedRead& read) {
    // An expected entry takes precedence over the unread flag, so a read with both is shown by its
    // offset. For a copy read to 100 of a log read to 300, this gives access.log.1@100~300. Only
    // paths under DIR are cut correctly here.
    return read.path.substr(std::string(DIR).size()) + "@" +
           (read.expected ? std::to_string(read.expected->offset) : read.unread ? "unbilled" : "new") +
           (read.billed_to ? "~" + std::to_string(read.billed_to->offset) : "");
}

std::string name_of(const FilePosition& e) {
    // Paths outside DIR all become x, so a scene can hold only one such entry and still tell it
    // apart in the sets.
    return e.path.starts_with(DIR) ? e.path.substr(std::string(DIR).size()) : "x";
}

TEST(RotationPlan, Scenes) {
    // One scene traced: the entry has inode 10 and offset 300, the log now has inode 11, and
    // access.log.1 has inode 10 and 350 bytes. The inode shows that the renamed file is the old
    // log, so its last 50 bytes are read first, from 300. The new log begins with OTHER, matches
    // nothing remembered, and is read from its start.
    const std::vector<Scene> scenes = {
        Scene("no entry: the log alone, nothing opened")
         .entries({})
         .log(file("access.log", 10, 500, 100))
         .rotated({file("access.log.1", 9, 800, 50)})
         .left_alone({"access.log.1"})
         .never_opens({"access.log", "access.log.1"}),
        Scene("the log grown at its inode: read on")
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 10, 500, 100))
         .log_on_from(300)
         .live_after({"access.log"}),
        Scene("renamed and written since its read: its rest first; the new log from its start")
         .log_is_new()
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 11, 40, 100))
         .rotated({file("access.log.1", 10, 350, 30)})
         .holding({{"access.log", plain(OTHER)}})
         .reads({"access.log.1@300"})
         .live_after({"access.log"}),
        Scene("renamed, untouched since its read, over a minute ago: finished, not opened")
         .log_is_new()
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 11, 40, 100))
         .rotated({file("access.log.1", 10, 300, -5)})
         .at(61)
         .holding({{"access.log", plain(OTHER)}})
         .never_opens({"access.log.1"}),
        Scene("renamed, untouched since its read, but written moments ago: nginx may still write")
         .log_is_new()
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 11, 40, 100))
         .rotated({file("access.log.1", 10, 300, -5)})
         .at(54)
         .holding({{"access.log", plain(OTHER)}})
         .live_after({"access.log"}),
        Scene("compressed since its read (a new inode, its head): read on from the entry")
         .log_is_new()
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 11, 40, 100))
         .rotated({file("access.log.1.gz", 12, 90, 20)})
         .holding({{"access.log", plain(OTHER)}, {"access.log.1.gz", gz(FIRST)}})
         .reads({"access.log.1.gz@300"})
         .live_after({"access.log"}),
        Scene("a rotation the last run did not see is opened, whatever its times")
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 10, 300, -5))
         .rotated({file("access.log.1.gz", 12, 90, -50)})
         .holding({{"access.log.1.gz", gz(OTHER)}})
         .reads({"access.log.1.gz@unbilled"})
         .log_on_from(300)
         .live_after({"access.log"}),
        Scene("one found before and unchanged is not opened; one that changed is read whole")
         .entries({entry("access.log", 10, 300), found("access.log.2.gz", 12, 90, false),
                   found("access.log.3.gz", 13, 90, false)})
         .log(file("access.log", 10, 300, -5))
         .rotated({file("access.log.2.gz", 12, 90, -5000), file("access.log.3.gz", 13, 95, -6000)})
         .reads({"access.log.3.gz@new"})
         .log_on_from(300)
         .live_after({"access.log"})
         .left_alone({"access.log.2.gz", "access.log.3.gz"})
         .never_opens({"access.log.2.gz", "access.log.3.gz"}),
        Scene("the clock set back an hour: the renamed log that grew is read on, the new log unbilled; a WARNING")
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 11, 40, -3500))
         .rotated({file("access.log.1", 10, 350, -3590)})
         .at(-3400)
         .holding({{"access.log", plain(OTHER)}})
         .reads({"access.log.1@300"})
         .log_is_new()
         .warns(1)
         .live_after({"access.log"}),
        Scene("the clock set back, rotated twice: the file made and renamed since the last run is unbilled")
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 12, 40, -3500))
         .rotated({file("access.log.1", 11, 500, -3550), file("access.log.2", 10, 350, -3590)})
         .at(-3400)
         .holding({{"access.log", plain(OTHER)}, {"access.log.1", plain(OTHER)}})
         .reads({"access.log.2@300", "access.log.1@unbilled"})
         .log_is_new()
         .warns(1)
         .live_after({"access.log"}),
        Scene("the clock behind the checkpoint: a WARNING, nothing else changes")
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 10, 400, 100))
         .checkpoint_at(500)
         .log_on_from(300)
         .warns(1)
         .live_after({"access.log"}),
        Scene("finished, then grown and compressed: the copy read on from the entry")
         .entries({entry("access.log", 10, 300, true, OTHER), entry("access.log.1", 9, 200, false)})
         .log(file("access.log", 10, 300, -5))
         .rotated({file("access.log.2.gz", 14, 80, -10, 30)})
         .holding({{"access.log", plain(OTHER)}, {"access.log.2.gz", gz(FIRST)}})
         .reads({"access.log.2.gz@200"})
         .log_on_from(300)
         .live_after({"access.log"}),
        Scene("a file left unread is read whole without the window, once it can be")
         .entries({entry("access.log", 10, 300), found("access.log.1", 9, 500, true)})
         .log(file("access.log", 10, 300, -5))
         .rotated({file("access.log.1", 9, 500, -50)})
         .reads({"access.log.1@unbilled"})
         .log_on_from(300)
         .live_after({"access.log"})
         .left_pending({"access.log.1"}),
        Scene("one still unreadable: a WARNING each run, kept")
         .entries({entry("access.log", 10, 300), found("access.log.1", 9, 500, true)})
         .log(file("access.log", 10, 300, -5))
         .rotated({file("access.log.1", 9, 500, -50)})
         .holding({{"access.log.1", unreadable("Permission denied")}})
         .reads({"access.log.1@unbilled"})
         .log_on_from(300)
         .live_after({"access.log"})
         .left_pending({"access.log.1"}),
        Scene("a compressed copy being written beside the file it is made of: no false alarm")
         .entries({entry("access.log", 11, 40), entry("access.log.1", 10, 300)})
         .log(file("access.log", 11, 40, 100))
         .rotated({file("access.log.1", 10, 300, -5), file("access.log.1.gz", 12, 20, 110)})
         .holding({{"access.log.1.gz", unreadable("truncated")}})
         .log_on_from(40)
         .live_after({"access.log"}),
        Scene("a first run: the log alone; the rotations there are its past, not opened")
         .log(file("access.log", 10, 300, -5))
         .rotated({file("access.log.1", 9, 500, -50), file("access.log.2.gz", 8, 50, -90)})
         .left_alone({"access.log.1", "access.log.2.gz"})
         .never_opens({"access.log", "access.log.1", "access.log.2.gz"}),
        Scene("after an earlier release: rotations older than its last run are its past")
         .entries({earlier_release(entry("access.log", 10, 300))})
         .log(file("access.log", 12, 40, 100))
         .rotated({file("access.log.1", 11, 500, 60), file("access.log.2.gz", 8, 50, -90)})
         .holding({{"access.log", plain(OTHER)}, {"access.log.1", plain(OTHER)}, {"access.log.2.gz", gz(OTHER)}})
         .reads({"access.log.1@new"})
         .warns(1)
         .left_alone({"access.log.2.gz"})
         .never_opens({"access.log.2.gz"}),
        Scene("after an earlier release: an old rotation on a reused inode is its past, kept without a head")
         .entries({earlier_release(entry("access.log", 10, 300))})
         .log(file("access.log", 12, 40, 100))
         .rotated({file("access.log.2.gz", 10, 50, -90)})
         .holding({{"access.log", plain(OTHER)}, {"access.log.2.gz", gz(OTHER)}})
         .warns(1)
         .left_alone({"access.log.2.gz"}),
        Scene("rotated twice between runs: the middle file, made since, whole without the window; oldest first")
         .log_is_new()
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 12, 40, 100))
         .rotated({file("access.log.1", 11, 500, 60), file("access.log.2", 10, 400, 30)})
         .holding({{"access.log", plain(OTHER)}, {"access.log.1", plain(OTHER)}})
         .reads({"access.log.2@300", "access.log.1@unbilled"})
         .live_after({"access.log"}),
        Scene("equal times: the higher number is older")
         .log_is_new()
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 13, 40, 100))
         .rotated({file("access.log.1", 12, 500, 60), file("access.log.2", 11, 400, 60)})
         .holding({{"access.log", plain(OTHER)}, {"access.log.1", plain(OTHER)}, {"access.log.2", plain(OTHER)}})
         .reads({"access.log.2@unbilled", "access.log.1@unbilled"})
         .warns(1),
        Scene("a new rotation that cannot be read: a WARNING, and it is kept with its lines to bill")
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 10, 300, -5))
         .rotated({file("access.log.1.gz", 12, 90, 20)})
         .holding({{"access.log.1.gz", unreadable("Permission denied")}})
         .log_on_from(300)
         .warns(1)
         .live_after({"access.log"})
         .left_pending({"access.log.1.gz"}),
        Scene("a live file's copy renamed between the listing and its read (.1.gz to .2.gz): no alarm, still live")
         .entries({entry("access.log", 10, 300), entry("access.log.1", 9, 100)})
         .log(file("access.log", 10, 300, -5))
         .rotated({file("access.log.1.gz", 12, 90, 20)})
         .holding({{"access.log.1.gz", gone()}})
         .log_on_from(300)
         .live_after({"access.log", "access.log.1"}),
        Scene("copytruncate's copy read mid-copy, whole now: read on from where the log's read stopped")
         .entries({entry("access.log", 10, 300), entry("access.log.1", 20, 100)})
         .log(file("access.log", 10, 40, 100))
         .rotated({file("access.log.1", 20, 400, 30)})
         .holding({{"access.log", plain(OTHER)}})
         .reads({"access.log.1@300"})
         .live_after({"access.log", "access.log.1"}),
        Scene("copytruncate's copy ending before where the log was read to: billed no further than it holds")
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 10, 40, 100))
         .rotated({file("access.log.1", 20, 250, 30)})
         .holding({{"access.log", plain(OTHER)}, {"access.log.1", alike()}})
         .reads({"access.log.1@new~300"})
         .live_after({"access.log"}),
        Scene("the same, the copy read before to less: read on from its entry, billed no further than it holds")
         .entries({entry("access.log", 10, 300), entry("access.log.1", 20, 100)})
         .log(file("access.log", 10, 300, 100))
         .rotated({file("access.log.1", 20, 250, 30)})
         .holding({{"access.log", plain(OTHER)}, {"access.log.1", alike()}})
         .reads({"access.log.1@100~300"})
         .live_after({"access.log", "access.log.1"}),
        Scene("the log the copy begins as is not truncated: the copy is another file")
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 10, 400, 100))
         .rotated({file("access.log.1", 20, 250, 30)})
         .holding({{"access.log.1", alike()}})
         .reads({"access.log.1@new"})
         .log_on_from(300)
         .live_after({"access.log"}),
        Scene("the log empty at its inode, its copy not listed yet (copytruncate half-way): no alarm")
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 10, 0, 100))
         .holding({{"access.log", plain("")}})
         .live_after({"access.log"}),
        Scene("a live file gone (olddir): said once, then no longer live")
         .log_is_new()
         .entries({entry("access.log", 10, 300), entry("access.log.1", 9, 100, false)})
         .log(file("access.log", 11, 40, 100))
         .rotated({})
         .holding({{"access.log", plain(OTHER)}})
         .warns(1),
        // A client's long user name makes the first bytes of every file
        // alike: only the last line at the position tells the files apart.
        Scene("a new log with the old one's first bytes is not the old file: the old file's rest, then the log whole")
         .log_is_new()
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 11, 400, 100))
         .rotated({file("access.log.1", 10, 350, 30)})
         .holding({{"access.log", alike()}})
         .reads({"access.log.1@300"})
         .live_after({"access.log"}),
        Scene("an unread rotation with a remembered file's first bytes is read whole")
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 10, 300, -5))
         .rotated({file("access.log.1", 12, 500, 20)})
         .holding({{"access.log.1", alike()}})
         .reads({"access.log.1@new"})
         .log_on_from(300)
         .live_after({"access.log"}),
        Scene("a compressed file with a gone file's first bytes is no copy of it: read whole, the loss said")
         .log_is_new()
         .entries({entry("access.log", 10, 300)})
         .log(file("access.log", 11, 40, 100))
         .rotated({file("access.log.1.gz", 12, 90, 20)})
         .holding({{"access.log", plain(OTHER)}, {"access.log.1.gz", alike(true)}})
         .reads({"access.log.1.gz@new"})
         .warns(1),
        Scene("another file read by argument is no file of this log")
         .entries({entry("access.log", 10, 300), [] {
                       // Built in place because entry always puts the name under DIR. The path is
                       // then replaced by one elsewhere with the log's own file name, so a
                       // comparison by file name alone would wrongly claim it. The entry must stay
                       // live and bring no warning, although the listing has no such file.
                       FilePosition e = entry("x", 20, 10);
                       e.path = "/elsewhere/access.log";
                       return e;
                   }()})
         .log(file("access.log", 10, 300, -5))
         .log_on_from(300)
         .live_after({"access.log", "x"}),
    };
    for (const Scene& scene : scenes) {
        // Adds the scene's name to any failure below, which otherwise would show only the values
        // compared.
        SCOPED_TRACE(scene.name);
        // Made anew for each scene, so that a file opened in one does not count against the next.
        std::set<std::string> opened;
        // Looks up a file without noting it as opened. Both callbacks use it, and only the one
        // that reads first bytes records the name.
        const auto head_for = [&](const ListedFile& listed) {
            const auto found = scene.heads.find(listed.path.substr(std::string(DIR).size()));
            return found == scene.heads.end() ? Head{} : found->second;
        };
        const intake::ReadHead head_of = [&](const ListedFile& listed) {
            // Recorded before the outcome is known, so an attempt on an unreadable or vanished
            // file counts as opening it.
            opened.insert(listed.path.substr(std::string(DIR).size()));
            const Head head = head_for(listed);
            // The first value tells whether the file could be read: false for an error and for a
            // vanished file alike, which then differ only in the error text.
            return intake::FileHead{head.error.empty() && !head.gone, head.compressed, head.prefix, head.error};
        };
        // Answers by file alone and ignores the head and the entry it is asked about. With alike
        // the first bytes match but this says no, which sets out two files that begin the same and
        // are different files.
        const intake::HoldsLastLine holds = [&](const ListedFile& listed, const intake::FileHead&,
                                                const FilePosition&) { return head_for(listed).holds_last_line; };
        // The plan sees the directory, the clock and the files' contents only through these
        // arguments. The scene's seconds are added to T here, so the clock and the checkpoint are
        // on the same scale as the file times.
        const intake::RotationPlan plan =
            intake::plan_rotations(LOG, scene.known, {scene.log_file, scene.rotations, intake::rotation_places(LOG, "")},
                                   intake::ReadClock{"now", T + scene.now, "checkpoint",
                                                     scene.checkpoint ? std::optional(T + *scene.checkpoint)
                                                                      : std::nullopt},
                                   head_of, holds);
        // Kept as a list and not a set, because the order is part of the rule: older rotations
        // must come before newer ones, as in access.log.2 before access.log.1.
        std::vector<std::string> before;
        for (const intake::PlannedRead& read : plan.before_log) before.push_back(described(read));
        EXPECT_EQ(before, scene.before_log);
        // Without an expected entry the value becomes -1, the scene's own mark for a log read from
        // its start.
        EXPECT_EQ(plan.log_expected ? static_cast<std::int64_t>(plan.log_expected->offset) : -1, scene.log_offset);
        EXPECT_EQ(plan.warnings.size(), scene.warnings);
        // In a clock scene one warning is about the clock and not about a missing file, so it is
        // taken off: one warning there means none missing, while in the other scenes the two
        // counts are equal.
        EXPECT_EQ(plan.missing, scene.warnings - (scene.name.find("clock") != std::string::npos));
        EXPECT_EQ(plan.log_unread, scene.log_new);
        // Gathered from the entries the plan returns, not from those it was given, so an entry it
        // drops or adds shows in the comparison.
        std::set<std::string> live, pending, settled;
        for (const FilePosition& e : plan.known) {
            // Independent of the next test: an entry that is both live and unread would appear in
            // two sets.
            if (e.live) live.insert(name_of(e));
            // An unread entry falls into exactly one of the two sets, so a file moved from owed to
            // settled by mistake fails both comparisons.
            if (e.unread) (e.pending ? pending : settled).insert(name_of(e));
            // The positions file refuses a head past the offset: a file found
            // unread must not make the next run unable to read it at all.
            if (e.unread) {
                // An entry at offset 0 may carry no head at all, even when its first bytes were
                // looked at to decide what the file is.
                EXPECT_LE(e.head_bytes, e.offset) << name_of(e);
            }
        }
        EXPECT_EQ(live, scene.live);
        EXPECT_EQ(pending, scene.pending);
        EXPECT_EQ(settled, scene.settled);
        // Being opened is checked apart from being read: a file can be opened for its head and
        // then not planned, which the list of reads would not show.
        for (const std::string& name : scene.not_opened) EXPECT_FALSE(opened.contains(name)) << name;
    }
}

}  // namespace
