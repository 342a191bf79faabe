#include "accounting/table_schema.hpp"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "accounting/connection.hpp"

namespace accounting {
namespace {

// The lookup of one pair. Only prepared, so that a missing table or key
// column fails in SQLite's own words before any work starts.
constexpr const char* SELECT_ROW =
    "SELECT * FROM trafficConsumption WHERE feed_name = ? AND user_id = ? AND date = ?";
constexpr const char* ROWID_NAMES[] = {"rowid", "_rowid_", "oid"};

// The declaration of a key table column that holds a pair's text the way
// `column = ?` sees it: a column of INTEGER, REAL or NUMERIC affinity reads
// text that looks like a number as that number ('0042' equals 42), TEXT
// keeps text, and a column without affinity compares values as they are.
// The collation is the table's. SQLite's own rules give the affinity from
// the declared type.
std::optional<std::string> key_declaration(sqlite3* connection, const char* column) {
    const char* declared = nullptr;
    const char* collation = nullptr;
    if (sqlite3_table_column_metadata(connection, nullptr, "trafficConsumption", column, &declared, &collation, nullptr,
                                      nullptr, nullptr) != SQLITE_OK) {
        return std::nullopt;
    }
    std::string type = declared ? declared : "";
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
    const auto has = [&](const char* word) { return type.find(word) != std::string::npos; };
    std::string declaration;
    if (has("INT")) {
        declaration = "NUMERIC";
    } else if (has("CHAR") || has("CLOB") || has("TEXT")) {
        declaration = "TEXT";
    } else if (!type.empty() && !has("BLOB")) {
        declaration = "NUMERIC";  // REAL, FLOAT, DOUBLE and the rest compare as NUMERIC does
    }
    const char* name = collation ? collation : "BINARY";
    // BINARY is left implicit: SQLite then compares keys on its fast path.
    if (strcasecmp(name, "BINARY") == 0) return declaration;
    std::string quoted = "\"";
    for (const char* c = name; *c; ++c) quoted += *c == '"' ? "\"\"" : std::string(1, *c);
    return declaration + " COLLATE " + quoted + "\"";
}

// The first name of the rowid that is not a column's; empty when all are.
std::optional<std::string> free_rowid_name(sqlite3* connection) {
    // Hidden and generated columns shadow the rowid's names as well.
    const std::optional<std::vector<std::string>> columns = column_names(connection, true);
    if (!columns) return std::nullopt;
    for (const char* rowid : ROWID_NAMES) {
        const auto is_rowid = [rowid](const std::string& name) { return strcasecmp(name.c_str(), rowid) == 0; };
        if (std::none_of(columns->begin(), columns->end(), is_rowid)) return rowid;
    }
    return std::string();
}

}  // namespace

std::optional<std::vector<std::string>> column_names(sqlite3* connection, bool hidden_too) {
    Statement columns;
    if (!prepare(connection, columns,
                 hidden_too ? "SELECT name FROM pragma_table_xinfo('trafficConsumption')"
                            : "SELECT name FROM pragma_table_info('trafficConsumption')")) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    int status;
    while ((status = sqlite3_step(columns.get())) == SQLITE_ROW) {
        if (const unsigned char* name = sqlite3_column_text(columns.get(), 0)) {
            names.emplace_back(reinterpret_cast<const char*>(name));
        }
    }
    if (status != SQLITE_DONE) return std::nullopt;
    return names;
}

std::optional<DatabaseError> probe_table(sqlite3* connection, TableShape& shape) {
    {
        Statement lookup;
        if (!prepare(connection, lookup, SELECT_ROW)) return sqlite_error(connection);
    }
    std::optional<std::string> feed = key_declaration(connection, "feed_name");
    std::optional<std::string> user = key_declaration(connection, "user_id");
    std::optional<std::string> rowid = free_rowid_name(connection);
    if (!feed || !user || !rowid) return sqlite_error(connection);
    // A column named rowid would be read and written in the rowid's place:
    // rows would be matched to the wrong pairs. The table is left alone.
    if (rowid->empty()) {
        return content_error("table trafficConsumption has columns named rowid, _rowid_ and oid, which hide the "
                             "rows' rowid");
    }
    shape = {.feed_key = std::move(*feed), .user_key = std::move(*user), .rowid = std::move(*rowid)};
    return std::nullopt;
}

bool autoincrements(sqlite3* connection, const TableShape& shape, bool& autoincrement) {
    // Asked by the rowid's free name, SQLite answers for the INTEGER PRIMARY
    // KEY column when there is one.
    int flag = 0;
    const bool known = sqlite3_table_column_metadata(connection, nullptr, "trafficConsumption", shape.rowid.c_str(),
                                                     nullptr, nullptr, nullptr, nullptr, &flag) == SQLITE_OK;
    autoincrement = flag != 0;
    return known;
}

}  // namespace accounting
