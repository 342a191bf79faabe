// The request target of a logged request line, read as nginx reads it before
// it picks a location: the path nginx matches ($uri) and the query ($args).
// Pure functions: no state, no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "intake/vector_path.hpp"

namespace accounting {

// One pass over what follows the method: where the target ends, and whether
// it can be used as it stands.
struct TargetScan {
    std::size_t end = 0;   // the first space, or the end of the line
    std::size_t query_at = std::string_view::npos;  // the first '?' before `end`
    bool refused = false;  // a control byte (or DEL) in the target: nginx answers 400
    // Starts with '/', holds no '#', '\\' or DEL, and no '%', "//" or "/."
    // before its first '?': nginx's path is the text before the first '?',
    // and the query is all after it (its escapes are the query reader's).
    bool plain = false;
};
// `path`: which instructions to scan with, one the machine has; the same
// scan whichever (the tests run each against the plain one).
TargetScan scan_target(std::string_view after_method, intake::VectorPath path = intake::best_vector_path());

// Whether a target read from a text log holds a byte nginx refuses in a
// target (a control byte or DEL), which that format writes as "\xHH".
bool escapes_refused_byte(std::string_view target);

// Whether nginx serves a GET or PUT whose target is followed by
// `after_target` (from the space that ends the target; empty when the line
// ends there), as its request-line parser reads the protocol: spaces, then
// "HTTP/1." and a minor version of at most three digits past leading zeros,
// then spaces only. Nothing at all is HTTP/0.9, which has only GET. A major
// version from 2 up is refused with 505, except the line nginx itself writes
// for an HTTP/2 request: one space after the method and " HTTP/2.0" last.
bool protocol_served(std::string_view after_target, bool get, bool one_space_after_method);

// A target split and normalised. The views point into the target or into the
// storage passed in, which must outlive them.
struct TargetParts {
    bool refused = false;    // nginx answers 400: no location serves it
    std::string_view path;   // percent-decoded, slashes merged, dot segments resolved
    std::string_view query;  // as sent, without its '?' and without any fragment
};
// `target` ends before its first space and holds no control byte. The
// absolute form (`http://host:port/path`) is reduced to its path; the query
// begins at the first literal '?' (an encoded one belongs to the path) and
// ends at a literal '#', which ends the path too.
TargetParts normalise_target(std::string_view target, std::string& storage);

// The user a query names: the leading digits of the value of the first
// parameter whose name, percent-decoded, is exactly "user_id" and whose
// value, percent-decoded, starts with a digit; empty when there is none.
// Parameters are split at each literal '&', name and value at the first
// literal '='. Only "%XX" is decoded ('+' stays '+'); a '%' without two hex
// digits stands for itself. A view into `query` when no digit was encoded,
// otherwise into `storage`.
std::string_view user_id_of_query(std::string_view query, std::string& storage);

}  // namespace accounting
