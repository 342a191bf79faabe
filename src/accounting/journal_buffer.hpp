#pragma once

// A VFS over SQLite's default one that writes rollback journals in blocks
// instead of three small writes a page. Used by the database stage only.
namespace accounting {

// Registers the VFS once and returns its name, or nullptr when the default
// VFS cannot be wrapped (the stage then opens the database as usual).
const char* journal_buffering_vfs();

// Whether journals opened from now on are buffered. Only for a connection
// that syncs the journal before it writes the database: without that sync
// a page could reach the database while its old content is still held here.
void buffer_journals(bool buffer);

}  // namespace accounting
