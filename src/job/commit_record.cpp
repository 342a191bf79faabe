/*
 * Turns a commit record into one line of JSON and reads such a line back. Rendering and loading
 * must agree on the version number and on each member name, because the loader demands the members
 * the renderer writes and takes null for an absent value. The loader first sorts out a missing,
 * unreadable, empty or half-written file, and only then judges the members, so a line that parses
 * but has the wrong shape counts as damage.
 */
#include "job/commit_record.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "intake/json_string.hpp"
#include "intake/small_file.hpp"

namespace job {
namespace {

// A record holds a checkpoint and at most MAX_POSITIONS entries.
constexpr std::size_t MAX_RECORD_BYTES = 1u << 20;
// The loader accepts this number alone, so raising it makes a record left by an earlier build load
// as damaged.
constexpr std::int64_t RECORD_VERSION = 1;

// Shortest text that reads back as the same double.
void append_number(std::string& out, double value) {
    // The shortest form of a double takes at most 24 characters, so the conversion cannot run out
    // of room and `error` goes unchecked. A whole value such as 5.0 becomes "5", which get_double
    // still reads as a double.
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    out.append(text, end);
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        intake::append_json_string(out, *text);
    } else {
        out += "null";
    }
}

// The 0 stands where a system failure carries its errno: here no call failed, the content is
// wrong.
intake::Failure damaged(const std::string& path, const std::string& problem) {
    return {intake::FailureKind::damaged, 0, path,
            "The commit record file '" + path + "' is damaged: " + problem +
                ". It tells whether the last run's commit happened; without it that run's lines may be counted "
                "twice or not at all. Fix or remove it once the database has been checked."};
}

// A null member leaves `out` as it was, so it must come in empty; a missing key or a value of
// another type returns false.
bool optional_text(simdjson::dom::object object, const char* key, std::optional<std::string>& out) {
    simdjson::dom::element member;
    if (object.at_key(key).get(member) != simdjson::SUCCESS) return false;
    if (member.is_null()) return true;
    std::string_view text;
    if (member.get_string().get(text) != simdjson::SUCCESS) return false;
    // The view points into the parser's memory, which goes when the load returns, so the text is
    // copied.
    out = std::string(text);
    return true;
}

bool read_witness_member(simdjson::dom::element member, std::optional<accounting::WitnessRow>& out) {
    if (member.is_null()) return true;
    simdjson::dom::object object;
    std::string_view name;
    accounting::WitnessRow row;
    simdjson::dom::element before;
    // `before` is fetched as a bare element because it may be null, but its key must be there.
    if (member.get_object().get(object) != simdjson::SUCCESS ||
        object.at_key("rowid_name").get_string().get(name) != simdjson::SUCCESS ||
        object.at_key("rowid").get_int64().get(row.rowid) != simdjson::SUCCESS ||
        object.at_key("after").get_double().get(row.after) != simdjson::SUCCESS ||
        object.at_key("before").get(before) != simdjson::SUCCESS) {
        return false;
    }
    row.rowid_name = std::string(name);
    if (!before.is_null()) {
        double value = 0;
        if (before.get_double().get(value) != simdjson::SUCCESS) return false;
        row.before = value;
    }
    // Assigned only once each member has been read, so a failure never leaves half a row in `out`.
    out = row;
    return true;
}

}  // namespace

std::string commit_record_path(const std::string& checkpoint_path) { return checkpoint_path + ".commit"; }

std::string render_commit_record(const CommitRecord& record) {
    std::string out = "{\"version\": " + std::to_string(RECORD_VERSION) + ", \"witness\": ";
    if (const auto& row = record.witness) {
        out += "{\"rowid_name\": ";
        intake::append_json_string(out, row->rowid_name);
        out += ", \"rowid\": " + std::to_string(row->rowid) + ", \"before\": ";
        if (row->before) {
            append_number(out, *row->before);
        } else {
            out += "null";
        }
        out += ", \"after\": ";
        append_number(out, row->after);
        out += "}";
    } else {
        out += "null";
    }
    out += ", \"checkpoint\": ";
    append_optional_text(out, record.checkpoint);
    out += ", \"positions\": ";
    append_optional_text(out, record.positions);
    out += ", \"old_checkpoint\": ";
    append_optional_text(out, record.old_checkpoint);
    out += ", \"old_positions\": ";
    append_optional_text(out, record.old_positions);
    // The loader cuts at the first line feed and takes a record without one as unfinished, so this
    // one comes last and any inside the strings must be escaped.
    out += "}\n";
    return out;
}

CommitRecordLoad load_commit_record(const std::string& path) {
    CommitRecordLoad load;
    std::string content;
    if (const int error = intake::read_all(path, MAX_RECORD_BYTES, content); error == ENOENT) {
        load.file_missing = true;
        return load;
    } else if (error != 0) {
        load.error = intake::Failure{intake::FailureKind::system, error, path,
                                     "Cannot read the commit record file '" + path + "': " + std::strerror(error)};
        return load;
    }
    // Tested before the search for a line feed, which would otherwise report an empty file as
    // unfinished.
    if (content.empty()) {
        load.empty = true;
        return load;
    }
    // The record is one line, written over the last one in one write: a
    // power loss in the middle can leave the start of the new record over
    // the end of the old. Only a whole first line that parses counts; any
    // other is a record whose writing never finished.
    const std::size_t end = content.find('\n');
    // The elements read below point into this parser, so it must outlive them.
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    if (end == std::string::npos ||
        parser.parse(simdjson::padded_string(std::string_view(content).substr(0, end))).get(document) !=
            simdjson::SUCCESS) {
        load.unfinished = true;
        return load;
    }
    simdjson::dom::object object;
    std::int64_t version = 0;
    simdjson::dom::element witness;
    if (document.get_object().get(object) != simdjson::SUCCESS ||
        object.at_key("version").get_int64().get(version) != simdjson::SUCCESS || version != RECORD_VERSION ||
        object.at_key("witness").get(witness) != simdjson::SUCCESS ||
        !read_witness_member(witness, load.record.witness) ||
        !optional_text(object, "checkpoint", load.record.checkpoint) ||
        !optional_text(object, "positions", load.record.positions) ||
        !optional_text(object, "old_checkpoint", load.record.old_checkpoint) ||
        !optional_text(object, "old_positions", load.record.old_positions)) {
        // Members read before the failing one stay in `load.record`, so `error` has to be checked
        // before the record is used.
        load.error = damaged(path, "it does not hold what the job writes there");
        return load;
    }
    return load;
}

}  // namespace job
