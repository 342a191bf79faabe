/*
 * Puts a layer over SQLite's default VFS that gathers the small sequential writes of a rollback
 * journal in one block per file and passes them on together. Registration fills a VFS record whose
 * calls forward to the default one; only opening differs, giving a journal its own method table
 * when buffering is on. Those methods find the real file through the record SQLite hands them, and
 * write the held bytes out before an operation that depends on the file's content or size.
 */
#include "accounting/journal_buffer.hpp"

#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <new>

namespace accounting {
namespace {

// A rollback journal is written as many small appends: for each page, its
// number, its old content and a checksum, three writes apiece. Held here
// and written in blocks, they cost a few hundred system calls instead of
// tens of thousands on a busy day. SQLite syncs the journal before it
// writes any page of the database, and every sync, read, size query,
// truncation and close writes the block out first: as without the block,
// a page's old content is on disk before the page is overwritten.
constexpr sqlite3_int64 BLOCK_BYTES = 64 * 1024;
constexpr const char* VFS_NAME = "segment-accounting-journal";

// SQLite allocates this record and knows it only as a sqlite3_file, so base must stay the first
// member for the casts in the methods below to hold. Held bytes cover file offsets from start up
// to, but not including, start + used.
struct JournalFile {
    sqlite3_file base;      // methods: journal_methods
    sqlite3_file* real;     // the underlying VFS's file, just past this record
    sqlite3_int64 start;    // file offset of block[0]
    int used;               // bytes held in block
    char* block;            // null: every write goes straight through
};

sqlite3_vfs* underlying = nullptr;
sqlite3_vfs journal_vfs;
bool buffering = false;

// Empties the block into the real file and moves start past it: with start 512 and used 100, the
// bytes go to offset 512, and start becomes 612 with used 0. The block counts as empty even when
// the write fails, so the error is returned once, to the caller whose operation forced the write,
// and the bytes are not tried again.
int write_out(JournalFile* file) {
    if (file->used == 0) return SQLITE_OK;
    const int status = file->real->pMethods->xWrite(file->real, file->block, file->used, file->start);
    file->start += file->used;
    file->used = 0;
    return status;
}

// The real file is closed and the block freed even when the last write fails, since SQLite does
// not use the file again after closing it. The write's error, being the earlier one, is the one
// returned.
int journal_close(sqlite3_file* base) {
    auto* file = reinterpret_cast<JournalFile*>(base);
    const int written = write_out(file);
    const int closed = file->real->pMethods->xClose(file->real);
    delete[] file->block;
    return written != SQLITE_OK ? written : closed;
}

int journal_read(sqlite3_file* base, void* data, int amount, sqlite3_int64 offset) {
    auto* file = reinterpret_cast<JournalFile*>(base);
    if (const int status = write_out(file); status != SQLITE_OK) return status;
    return file->real->pMethods->xRead(file->real, data, amount, offset);
}

// Appends to the block while writes follow one another and fit. With start 0 and used 65532, four
// bytes at offset 65532 fill the block exactly; the next eight, at 65536, force it out and begin a
// new one with start 65536 and used 8. A write elsewhere, such as one back to the header at offset
// 0, also forces the block out first, so the real file receives writes in the order SQLite made
// them.
int journal_write(sqlite3_file* base, const void* data, int amount, sqlite3_int64 offset) {
    auto* file = reinterpret_cast<JournalFile*>(base);
    if (file->block == nullptr) return file->real->pMethods->xWrite(file->real, data, amount, offset);
    // An empty block never counts as followed, so the first write after a write-out sets start
    // afresh below.
    const bool follows = file->used > 0 && offset == file->start + file->used;
    if (follows && file->used + amount <= BLOCK_BYTES) {
        std::memcpy(file->block + file->used, data, static_cast<std::size_t>(amount));
        file->used += amount;
        return SQLITE_OK;
    }
    if (const int status = write_out(file); status != SQLITE_OK) return status;
    // A write as large as the block gains nothing from being held, and a larger one would not fit.
    // The block is already empty here, so order is kept.
    if (amount >= BLOCK_BYTES) return file->real->pMethods->xWrite(file->real, data, amount, offset);
    std::memcpy(file->block, data, static_cast<std::size_t>(amount));
    file->start = offset;
    file->used = amount;
    return SQLITE_OK;
}

// Held bytes go first: written after the truncation, they could make the file longer again.
int journal_truncate(sqlite3_file* base, sqlite3_int64 size) {
    auto* file = reinterpret_cast<JournalFile*>(base);
    if (const int status = write_out(file); status != SQLITE_OK) return status;
    return file->real->pMethods->xTruncate(file->real, size);
}

int journal_sync(sqlite3_file* base, int flags) {
    auto* file = reinterpret_cast<JournalFile*>(base);
    if (const int status = write_out(file); status != SQLITE_OK) return status;
    return file->real->pMethods->xSync(file->real, flags);
}

// Bytes still held would be missing from the size the real file reports.
int journal_file_size(sqlite3_file* base, sqlite3_int64* size) {
    auto* file = reinterpret_cast<JournalFile*>(base);
    if (const int status = write_out(file); status != SQLITE_OK) return status;
    return file->real->pMethods->xFileSize(file->real, size);
}

int journal_lock(sqlite3_file* base, int level) {
    auto* file = reinterpret_cast<JournalFile*>(base);
    return file->real->pMethods->xLock(file->real, level);
}

int journal_unlock(sqlite3_file* base, int level) {
    auto* file = reinterpret_cast<JournalFile*>(base);
    return file->real->pMethods->xUnlock(file->real, level);
}

int journal_check_reserved(sqlite3_file* base, int* reserved) {
    auto* file = reinterpret_cast<JournalFile*>(base);
    return file->real->pMethods->xCheckReservedLock(file->real, reserved);
}

int journal_file_control(sqlite3_file* base, int operation, void* argument) {
    auto* file = reinterpret_cast<JournalFile*>(base);
    if (const int status = write_out(file); status != SQLITE_OK) return status;
    return file->real->pMethods->xFileControl(file->real, operation, argument);
}

int journal_sector_size(sqlite3_file* base) {
    auto* file = reinterpret_cast<JournalFile*>(base);
    return file->real->pMethods->xSectorSize(file->real);
}

int journal_device(sqlite3_file* base) {
    auto* file = reinterpret_cast<JournalFile*>(base);
    return file->real->pMethods->xDeviceCharacteristics(file->real);
}

// Version 1 tells SQLite that the shared-memory and memory-mapping methods, the null entries at
// the end, do not exist and must not be called.
const sqlite3_io_methods journal_methods = {
    1,
    journal_close,
    journal_read,
    journal_write,
    journal_truncate,
    journal_sync,
    journal_file_size,
    journal_lock,
    journal_unlock,
    journal_check_reserved,
    journal_file_control,
    journal_sector_size,
    journal_device,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Every file but a rollback journal is the underlying VFS's own, opened in
// place: SQLite calls its methods directly.
int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* base, int flags, int* out_flags) {
    // The flag is read only here, so a journal already open keeps the methods it was opened with.
    if (!buffering || (flags & SQLITE_OPEN_MAIN_JOURNAL) == 0) {
        return underlying->xOpen(underlying, name, base, flags, out_flags);
    }
    auto* file = reinterpret_cast<JournalFile*>(base);
    // Points into the same allocation: the registered szOsFile leaves room for the underlying
    // VFS's record after this one.
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->start = 0;
    file->used = 0;
    file->block = nullptr;
    const int status = underlying->xOpen(underlying, name, file->real, flags, out_flags);
    if (status != SQLITE_OK) {
        // Null methods tell SQLite that there is no open file to close.
        base->pMethods = nullptr;
        return status;
    }
    base->pMethods = &journal_methods;
    // On a device that keeps writes in order SQLite writes pages without
    // syncing the journal first; there the journal is not held back.
    if ((file->real->pMethods->xDeviceCharacteristics(file->real) & SQLITE_IOCAP_SEQUENTIAL) == 0) {
        // When memory is short the block stays null and journal_write passes each write straight
        // through, so the journal works without buffering instead of failing to open.
        file->block = new (std::nothrow) char[BLOCK_BYTES];
    }
    return SQLITE_OK;
}

// These forwarders pass the underlying VFS's own pointer, not the one they are given, because its
// functions may look up their private data through it.
int delete_file(sqlite3_vfs*, const char* name, int sync) { return underlying->xDelete(underlying, name, sync); }
int access_file(sqlite3_vfs*, const char* name, int flags, int* result) {
    return underlying->xAccess(underlying, name, flags, result);
}
int full_name(sqlite3_vfs*, const char* name, int size, char* out) {
    return underlying->xFullPathname(underlying, name, size, out);
}
void* dl_open(sqlite3_vfs*, const char* name) { return underlying->xDlOpen(underlying, name); }
void dl_error(sqlite3_vfs*, int size, char* out) { underlying->xDlError(underlying, size, out); }
void (*dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return underlying->xDlSym(underlying, handle, symbol);
}
void dl_close(sqlite3_vfs*, void* handle) { underlying->xDlClose(underlying, handle); }
int randomness(sqlite3_vfs*, int size, char* out) { return underlying->xRandomness(underlying, size, out); }
int sleep_for(sqlite3_vfs*, int microseconds) { return underlying->xSleep(underlying, microseconds); }
int current_time(sqlite3_vfs*, double* now) { return underlying->xCurrentTime(underlying, now); }
int last_error(sqlite3_vfs*, int size, char* out) { return underlying->xGetLastError(underlying, size, out); }
int current_time_ms(sqlite3_vfs*, sqlite3_int64* now) { return underlying->xCurrentTimeInt64(underlying, now); }

}  // namespace

// Safe to call repeatedly and from several threads: the first call does the work while others
// wait, and later calls return the same outcome, a failure included. Call it before opening a
// database under the returned name.
const char* journal_buffering_vfs() {
    static std::once_flag registered;
    static bool usable = false;
    std::call_once(registered, [] {
        underlying = sqlite3_vfs_find(nullptr);
        // The 64-bit clock call that current_time_ms forwards exists only from version 2 of the
        // VFS record.
        if (underlying == nullptr || underlying->iVersion < 2) return;
        journal_vfs = sqlite3_vfs{};
        journal_vfs.iVersion = 2;
        // SQLite allocates this many bytes for each file, enough for our record and the underlying
        // one behind it. Files opened in place simply leave the rest unused.
        journal_vfs.szOsFile = static_cast<int>(sizeof(JournalFile)) + underlying->szOsFile;
        journal_vfs.mxPathname = underlying->mxPathname;
        journal_vfs.zName = VFS_NAME;
        journal_vfs.xOpen = open_file;
        journal_vfs.xDelete = delete_file;
        journal_vfs.xAccess = access_file;
        journal_vfs.xFullPathname = full_name;
        journal_vfs.xDlOpen = dl_open;
        journal_vfs.xDlError = dl_error;
        journal_vfs.xDlSym = dl_sym;
        journal_vfs.xDlClose = dl_close;
        journal_vfs.xRandomness = randomness;
        journal_vfs.xSleep = sleep_for;
        journal_vfs.xCurrentTime = current_time;
        journal_vfs.xGetLastError = last_error;
        journal_vfs.xCurrentTimeInt64 = current_time_ms;
        // The zero keeps the default VFS as it was, so only connections that name this one go
        // through it.
        usable = sqlite3_vfs_register(&journal_vfs, 0) == SQLITE_OK;
    });
    return usable ? VFS_NAME : nullptr;
}

// One flag for the whole process: it affects every connection opened through this VFS, not just
// the caller's.
void buffer_journals(bool buffer) { buffering = buffer; }

}  // namespace accounting
