// A thin layer over SQLite's own file system layer that gathers the writes
// of the write-ahead log. SQLite writes each frame of a commit as two calls
// (its 24-byte head, then the page), so a commit of a few messages costs
// dozens of system calls on the writer, every other writer waiting. Here
// writes that follow each other in the log are kept and go out as one
// write at the end of each commit (the page of its commit frame), or
// earlier when something needs them in the file: a sync, a read, a
// truncation, a size, the close. Other connections read a frame only once
// its commit is published, which SQLite does after writing the commit
// frame, so they never miss a byte kept here. Every other file passes
// through untouched.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/database/driver.h"

namespace velko::db::detail {
namespace {

constexpr size_t kMaxGathered = 8 << 20;

sqlite3_vfs* base() { return sqlite3_vfs_find(nullptr); }

struct LogFile {
  sqlite3_file file;   // what SQLite sees: methods of this layer
  sqlite3_file* real;  // the base layer's file, right behind this struct
  std::string* gathered;
  sqlite3_int64 at;  // where the gathered bytes go
  bool commitFrame;  // the next write is the page of a commit frame
};

LogFile* logOf(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }
sqlite3_file* realOf(sqlite3_file* f) { return logOf(f)->real; }

// The base layer writes less than 128 KiB a call, so the gathered bytes go
// out in pieces below that.
constexpr size_t kPiece = 124 << 10;

int flush(LogFile* f) {
  const std::string& g = *f->gathered;
  int rc = SQLITE_OK;
  for (size_t done = 0; done < g.size() && rc == SQLITE_OK; done += kPiece) {
    size_t n = std::min(kPiece, g.size() - done);
    rc = f->real->pMethods->xWrite(f->real, g.data() + done, int(n), f->at + sqlite3_int64(done));
  }
  f->gathered->clear();
  return rc;
}

int logClose(sqlite3_file* file) {
  LogFile* f = logOf(file);
  int rc = flush(f);
  int closed = f->real->pMethods->xClose(f->real);
  delete f->gathered;
  return rc != SQLITE_OK ? rc : closed;
}

int logRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  if (int rc = flush(logOf(file)); rc != SQLITE_OK) return rc;
  return realOf(file)->pMethods->xRead(realOf(file), out, amount, offset);
}

// The head of a frame: 24 bytes, the second four of which (the size of the
// database after the commit) are not all zero for the frame that ends a
// commit. SQLite writes the head and then the page, in two calls.
constexpr int kFrameHead = 24;
bool commitHead(const void* data, int amount) {
  if (amount != kFrameHead) return false;
  const unsigned char* b = static_cast<const unsigned char*>(data);
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

int logWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  LogFile* f = logOf(file);
  std::string& g = *f->gathered;
  if (!g.empty() && offset != f->at + sqlite3_int64(g.size()))
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
  if (g.empty()) f->at = offset;
  g.append(static_cast<const char*>(data), size_t(amount));
  // The commit is complete with the page of its commit frame.
  bool ends = f->commitFrame && amount != kFrameHead;
  f->commitFrame = commitHead(data, amount);
  return ends || g.size() >= kMaxGathered ? flush(f) : SQLITE_OK;
}

int logTruncate(sqlite3_file* file, sqlite3_int64 size) {
  if (int rc = flush(logOf(file)); rc != SQLITE_OK) return rc;
  return realOf(file)->pMethods->xTruncate(realOf(file), size);
}

int logSync(sqlite3_file* file, int flags) {
  if (int rc = flush(logOf(file)); rc != SQLITE_OK) return rc;
  return realOf(file)->pMethods->xSync(realOf(file), flags);
}

int logFileSize(sqlite3_file* file, sqlite3_int64* size) {
  if (int rc = flush(logOf(file)); rc != SQLITE_OK) return rc;
  return realOf(file)->pMethods->xFileSize(realOf(file), size);
}

int logLock(sqlite3_file* file, int level) { return realOf(file)->pMethods->xLock(realOf(file), level); }
int logUnlock(sqlite3_file* file, int level) { return realOf(file)->pMethods->xUnlock(realOf(file), level); }
int logCheckReserved(sqlite3_file* file, int* out) {
  return realOf(file)->pMethods->xCheckReservedLock(realOf(file), out);
}
int logFileControl(sqlite3_file* file, int op, void* arg) {
  if (int rc = flush(logOf(file)); rc != SQLITE_OK) return rc;
  return realOf(file)->pMethods->xFileControl(realOf(file), op, arg);
}
int logSectorSize(sqlite3_file* file) { return realOf(file)->pMethods->xSectorSize(realOf(file)); }
int logCharacteristics(sqlite3_file* file) {
  return realOf(file)->pMethods->xDeviceCharacteristics(realOf(file));
}
int logShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return realOf(file)->pMethods->xShmMap(realOf(file), region, size, extend, out);
}
int logShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return realOf(file)->pMethods->xShmLock(realOf(file), offset, n, flags);
}
void logShmBarrier(sqlite3_file* file) { realOf(file)->pMethods->xShmBarrier(realOf(file)); }
int logShmUnmap(sqlite3_file* file, int deleteFlag) {
  return realOf(file)->pMethods->xShmUnmap(realOf(file), deleteFlag);
}
int logFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  if (int rc = flush(logOf(file)); rc != SQLITE_OK) return rc;
  return realOf(file)->pMethods->xFetch(realOf(file), offset, amount, out);
}
int logUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* p) {
  return realOf(file)->pMethods->xUnfetch(realOf(file), offset, p);
}

const sqlite3_io_methods logMethods = {
    3,           logClose,          logRead,         logWrite,     logTruncate,   logSync,
    logFileSize, logLock,           logUnlock,       logCheckReserved, logFileControl, logSectorSize,
    logCharacteristics, logShmMap, logShmLock,     logShmBarrier, logShmUnmap,  logFetch,
    logUnfetch,
};

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  if (!(flags & SQLITE_OPEN_WAL)) return base()->xOpen(base(), name, file, flags, outFlags);
  LogFile* f = logOf(file);
  std::memset(f, 0, sizeof *f);
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(LogFile));
  int rc = base()->xOpen(base(), name, f->real, flags, outFlags);
  if (rc != SQLITE_OK) return rc;  // the base layer leaves nothing to close
  if (f->real->pMethods->iVersion < 3) {
    f->real->pMethods->xClose(f->real);
    return SQLITE_CANTOPEN;
  }
  f->gathered = new std::string();
  f->file.pMethods = &logMethods;
  return SQLITE_OK;
}

int vfsDelete(sqlite3_vfs*, const char* name, int syncDir) { return base()->xDelete(base(), name, syncDir); }
int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return base()->xAccess(base(), name, flags, out);
}
int vfsFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return base()->xFullPathname(base(), name, n, out);
}
void* vfsDlOpen(sqlite3_vfs*, const char* name) { return base()->xDlOpen(base(), name); }
void vfsDlError(sqlite3_vfs*, int n, char* out) { base()->xDlError(base(), n, out); }
void (*vfsDlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return base()->xDlSym(base(), h, sym); }
void vfsDlClose(sqlite3_vfs*, void* h) { base()->xDlClose(base(), h); }
int vfsRandomness(sqlite3_vfs*, int n, char* out) { return base()->xRandomness(base(), n, out); }
int vfsSleep(sqlite3_vfs*, int us) { return base()->xSleep(base(), us); }
int vfsCurrentTime(sqlite3_vfs*, double* out) { return base()->xCurrentTime(base(), out); }
int vfsGetLastError(sqlite3_vfs*, int n, char* out) { return base()->xGetLastError(base(), n, out); }
int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return base()->xCurrentTimeInt64(base(), out); }

}  // namespace

bool gatheredLog(sqlite3_file* file) { return file && file->pMethods == &logMethods; }

const char* registerLogGathering() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs* b = base();
    sqlite3_vfs v{};
    v.iVersion = 2;
    v.szOsFile = int(sizeof(LogFile)) + b->szOsFile;
    v.mxPathname = b->mxPathname;
    v.zName = "velko-log";
    v.xOpen = vfsOpen;
    v.xDelete = vfsDelete;
    v.xAccess = vfsAccess;
    v.xFullPathname = vfsFullPathname;
    v.xDlOpen = vfsDlOpen;
    v.xDlError = vfsDlError;
    v.xDlSym = vfsDlSym;
    v.xDlClose = vfsDlClose;
    v.xRandomness = vfsRandomness;
    v.xSleep = vfsSleep;
    v.xCurrentTime = vfsCurrentTime;
    v.xGetLastError = vfsGetLastError;
    v.xCurrentTimeInt64 = vfsCurrentTimeInt64;
    return v;
  }();
  static const int registered = sqlite3_vfs_register(&vfs, 0);
  return registered == SQLITE_OK ? vfs.zName : nullptr;
}

}  // namespace velko::db::detail
