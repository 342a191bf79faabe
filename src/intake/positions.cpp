// The positions file: where earlier runs stopped reading each file, so that a
// file read again is read on from there and no line counts twice.
#include "intake/intake.hpp"
#include "intake/json_string.hpp"
#include "intake/line_reader.hpp"
#include "intake/small_file.hpp"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <simdjson.h>

namespace intake {
namespace {

// Turns FilePosition entries into the JSON text of the positions file and back. load_positions
// checks the root object and its version, then hands each element to read_entry, which is driven
// by the MEMBERS table; render_positions writes the same members, spelled out by hand, in the
// newest version. A member added to one side therefore has to be added to the other. Loading is
// all or nothing: the first bad entry empties the list and sets the error.
constexpr std::size_t MAX_POSITIONS_BYTES = 1u << 20;  // sixteen short entries are a few KiB
// Version 2 added the head, the birth time, the path and "live"; version 3
// the file's size and the files found but not read. Files of the earlier
// versions, which earlier releases wrote, are still read.
constexpr std::uint64_t POSITIONS_VERSION = 3;

// The error number 0 marks a fault in the content rather than a failed system call. `problem`
// continues the sentence after "it", so it has to start with a verb, as in "has an entry 2 that
// lacks "path"".
Failure damaged(const std::string& path, const std::string& problem) {
    return {FailureKind::damaged, 0, path,
            "The positions file '" + path + "' is damaged: it " + problem +
                ". Fix or remove it (without it, every log is read with the time window)."};
}

// Fills the digits from the right, lowest four bits first, and leaves leading zeros: 0x1A2B
// becomes "00001a2b". The fixed width and lower case matter, as parse_hex32 accepts nothing else.
std::string hex32(std::uint32_t value) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = HEX[value & 0xF];
    return out;
}

// Eight digits fill the 32 bits exactly, so the shift never pushes one out: "0000001f" gives 1,
// then 1 * 16 + 15 = 31. When it returns false, `value` may hold the digits before the bad one.
bool parse_hex32(std::string_view text, std::uint32_t& value) {
    if (text.size() != 8) return false;
    value = 0;
    for (const char c : text) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
}

enum class Member { number, hash, text, flag };
// One row decides three things in read_entry: which names are known, what JSON type each must
// have, and from which version on it must be present. A new row also needs its place in the code
// there that picks the field by name.
struct MemberSpec {
    std::string_view name;
    Member kind;
    unsigned since;  // the first version that has it
};
// In the order they are written.
constexpr MemberSpec MEMBERS[] = {
    {"device", Member::number, 1},     {"inode", Member::number, 1},      {"birth_ns", Member::number, 2},
    {"offset", Member::number, 1},     {"line_bytes", Member::number, 1}, {"line_crc32", Member::hash, 1},
    {"head_bytes", Member::number, 2}, {"head_crc32", Member::hash, 2},   {"line_time", Member::text, 1},
    {"read_at", Member::text, 1},      {"path", Member::text, 2},         {"live", Member::flag, 2},
    {"file_bytes", Member::number, 3}, {"unread", Member::flag, 3},       {"pending", Member::flag, 3},
};

// Returns a reference so that read_entry can assign through it. The last return takes whatever
// name is left, so a new number row in MEMBERS needs its own branch above the assert.
std::uint64_t& number_member(FilePosition& entry, std::string_view name) {
    if (name == "device") return entry.device;
    if (name == "inode") return entry.inode;
    if (name == "birth_ns") return entry.birth_ns;
    if (name == "offset") return entry.offset;
    if (name == "line_bytes") return entry.line_bytes;
    if (name == "file_bytes") return entry.file_bytes;
    assert(name == "head_bytes");
    return entry.head_bytes;
}

// One entry of a file of `version`, every member of that version present
// exactly once and of its type; the problem, or empty text. An entry of
// version 1 has no head, path or birth time: it is recognised as then.
std::string read_entry(simdjson::dom::element element, std::uint64_t version, FilePosition& entry) {
    simdjson::dom::object object;
    if (element.get_object().get(object) != simdjson::SUCCESS) return "is not a JSON object";
    // Runs parallel to MEMBERS by index; it catches repeated members in the loop and absent ones
    // after it.
    bool seen[std::size(MEMBERS)] = {};
    for (const auto field : object) {
        std::size_t which = 0;
        // A member newer than the file's version counts as unknown: "live" in a version 1 file is
        // refused, though the table has it.
        while (which < std::size(MEMBERS) && (MEMBERS[which].name != field.key || MEMBERS[which].since > version)) {
            ++which;
        }
        if (which == std::size(MEMBERS)) return "has an unknown member \"" + std::string(field.key) + "\"";
        if (seen[which]) return "has \"" + std::string(field.key) + "\" twice";
        seen[which] = true;
        const std::string name(field.key);
        switch (MEMBERS[which].kind) {
            case Member::number: {
                std::uint64_t number;
                if (field.value.get_uint64().get(number) != simdjson::SUCCESS) {
                    return "has a \"" + name + "\" that is not a non-negative integer";
                }
                number_member(entry, name) = number;
                // Goes on to the next member of the object, not just out of the switch; only
                // hashes and texts break out, to the string handling they share below.
                continue;
            }
            case Member::flag:
                if (field.value.get_bool().get(name == "live"     ? entry.live
                                               : name == "unread" ? entry.unread
                                                                  : entry.pending) != simdjson::SUCCESS) {
                    return "has a \"" + name + "\" that is not true or false";
                }
                continue;
            case Member::hash:
            case Member::text:
                break;
        }
        std::string_view text;
        if (field.value.get_string().get(text) != simdjson::SUCCESS) return "has a \"" + name + "\" that is not a string";
        if (MEMBERS[which].kind == Member::hash) {
            if (!parse_hex32(text, name == "line_crc32" ? entry.line_crc32 : entry.head_crc32)) {
                return "has a \"" + name + "\" that is not 8 lower-case hex digits";
            }
        } else {
            std::string& member = name == "line_time" ? entry.line_time : name == "read_at" ? entry.read_at : entry.path;
            member = std::string(text);
        }
    }
    for (std::size_t i = 0; i < std::size(MEMBERS); ++i) {
        // Members newer than the file's version may be absent and keep their FilePosition
        // defaults: without "unread" a version 2 entry passes and a version 3 entry is refused.
        if (!seen[i] && MEMBERS[i].since <= version) return "lacks \"" + std::string(MEMBERS[i].name) + "\"";
    }
    if (entry.line_bytes > entry.offset) return "covers more bytes (\"line_bytes\") than its \"offset\"";
    // Both limits apply: with an offset of 50 the head may cover at most 50 bytes, even where
    // MAX_HEAD_BYTES allows more.
    if (entry.head_bytes > entry.offset || entry.head_bytes > MAX_HEAD_BYTES) {
        return "has a \"head_bytes\" past its \"offset\" or over " + std::to_string(MAX_HEAD_BYTES);
    }
    // The bytes are read back to check the file: a hand-edited count must
    // not make a run allocate whatever it says.
    if (entry.line_bytes > MAX_HELD_LINE_BYTES) {
        return "has a \"line_bytes\" of " + std::to_string(entry.line_bytes) + ", longer than any line the job records (" +
               std::to_string(MAX_HELD_LINE_BYTES) + " bytes)";
    }
    return {};
}

}  // namespace

std::string positions_path(const std::string& checkpoint_path) { return checkpoint_path + ".positions"; }

PositionsLoad load_positions(const std::string& path) {
    PositionsLoad load;
    // The parser owns the memory that `document` and everything taken from it point into, so it
    // must live until the last entry is read. The entries copy their texts and can outlive it.
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    // No positions file: no file was read before.
    const auto report = [&](int error, const std::string& problem) -> MaybeFailure {
        if (error == ENOENT) return std::nullopt;
        if (error != 0) {
            return Failure{FailureKind::system, error, path,
                           "Cannot read the positions file '" + path + "': " + std::strerror(error)};
        }
        return damaged(path, problem);
    };
    if (!read_json_file(path, MAX_POSITIONS_BYTES, "is too large to be one", parser, document, report, load.error)) {
        return load;
    }
    simdjson::dom::object root;
    std::uint64_t version = 0;
    simdjson::dom::array files;
    // Two members in all, and both names found, leave no room for an extra or repeated one:
    // "version" given twice also makes two, but then "files" is not found.
    if (document.get_object().get(root) != simdjson::SUCCESS || root.size() != 2 ||
        root["version"].get_uint64().get(version) != simdjson::SUCCESS ||
        root["files"].get_array().get(files) != simdjson::SUCCESS) {
        load.error = damaged(path, "is not an object of exactly \"version\" (a number) and \"files\" (an array)");
        return load;
    }
    if (version < 1 || version > POSITIONS_VERSION) {
        load.error = damaged(path, "has the version " + std::to_string(version) + ", not 1 to " +
                                       std::to_string(POSITIONS_VERSION));
        return load;
    }
    std::size_t index = 0;
    for (const simdjson::dom::element element : files) {
        FilePosition entry;
        if (const std::string problem = read_entry(element, version, entry); !problem.empty()) {
            // Drops the good entries read before the bad one, so that no caller goes on with part
            // of the list.
            load.files.clear();
            load.error = damaged(path, "has an entry " + std::to_string(index + 1) + " that " + problem);
            return load;
        }
        // Not a member of the file but derived from its version. An entry loaded from version 2
        // gets false; once rendered it is in a version 3 file, and the next load gives it true.
        entry.listed = version >= 3;
        load.files.push_back(std::move(entry));
        ++index;
    }
    return load;
}

std::string render_positions(const std::vector<FilePosition>& files) {
    std::string out = "{\"version\": " + std::to_string(POSITIONS_VERSION) + ", \"files\": [";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FilePosition& file = files[i];
        // What load_positions refuses must never be written.
        assert(file.line_bytes <= file.offset && file.head_bytes <= file.offset && file.head_bytes <= MAX_HEAD_BYTES);
        out += i == 0 ? "\n" : ",\n";
        out += "{\"device\": " + std::to_string(file.device) + ", \"inode\": " + std::to_string(file.inode) +
               ", \"birth_ns\": " + std::to_string(file.birth_ns) + ", \"offset\": " + std::to_string(file.offset) +
               ", \"line_bytes\": " + std::to_string(file.line_bytes) + ", \"line_crc32\": \"" +
               hex32(file.line_crc32) + "\", \"head_bytes\": " + std::to_string(file.head_bytes) +
               ", \"head_crc32\": \"" + hex32(file.head_crc32) + "\", \"line_time\": ";
        // Texts go through the JSON writer because a path may hold quotes or backslashes; the hex
        // digits above need no escaping.
        append_json_string(out, file.line_time);
        out += ", \"read_at\": ";
        append_json_string(out, file.read_at);
        out += ", \"path\": ";
        append_json_string(out, file.path);
        out += file.live ? ", \"live\": true" : ", \"live\": false";
        out += ", \"file_bytes\": " + std::to_string(file.file_bytes);
        out += file.unread ? ", \"unread\": true" : ", \"unread\": false";
        // Also closes the entry's object, so a member added at the end has to go before this
        // brace.
        out += file.pending ? ", \"pending\": true}" : ", \"pending\": false}";
    }
    out += files.empty() ? "]}\n" : "\n]}\n";
    return out;
}

MaybeFailure update_positions(Replacement& pending) { return put_small_file_in_place(pending, "positions file"); }

}  // namespace intake
