// libzip behind the writer and reader of zip.h. The archive file is written
// through a source of our own over the caller's descriptor, so every byte
// that reaches the file is counted; entries are sources of our own too,
// opened only when libzip copies them.
#include "internal/platform/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/platform/file.h"

namespace velko::zip {
namespace {

// Copies the text out of `ze`; the caller still has to finish `ze` afterwards.
Error libError(zip_error_t* ze) { return Error(zip_error_strerror(ze)); }

// One entry's bytes, read from a descriptor that is opened late.
struct EntrySource {
  Writer::Opener open;
  Writer::Check check;
  // -1 while no file is open; the destructor and the close command both go by it.
  int fd = -1;
  // Bytes read since the last open, handed to `check` at the end of the file.
  uint64_t copied = 0;
  zip_error_t ze;
  Error err;  // the first failure, kept for close()

  EntrySource() { zip_error_init(&ze); }
  ~EntrySource() {
    if (fd >= 0) ::close(fd);
    zip_error_fini(&ze);
  }
  // Keeps only the first Error, which is nearest the cause, while `ze` takes the latest codes for
  // libzip to fetch. The -1 is what a source callback returns on failure, so callers can return
  // this result directly.
  int64_t fail(Error e, int code, int sys) {
    if (!err) err = std::move(e);
    zip_error_set(&ze, code, sys);
    return -1;
  }
};

// Serves libzip's commands for one entry. `ud` is the EntrySource that Writer::State owns, so it
// must stay at its address until the archive is closed or discarded.
zip_int64_t entryCallback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<EntrySource*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      // Seeking is not offered, so the entry is read from front to back. The -1 ends the argument
      // list.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_STAT: {
      // The size is left unknown: the file may still change until it is
      // copied, and libzip then writes the real size with Zip64 fields.
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      return sizeof(*st);
    }
    case ZIP_SOURCE_OPEN: {
      // The opener runs only now, so an archive with many entries does not hold all their files
      // open from add() on.
      auto fd = s->open();
      if (!fd.ok()) return s->fail(fd.error(), ZIP_ER_OPEN, 0);
      s->fd = *fd;
      s->copied = 0;
      return 0;
    }
    case ZIP_SOURCE_READ: {
      ssize_t n;
      do n = ::read(s->fd, data, len);
      while (n < 0 && errno == EINTR);
      if (n < 0) return s->fail(Error(std::string("read: ") + std::strerror(errno)), ZIP_ER_READ, errno);
      s->copied += static_cast<uint64_t>(n);
      // A read of 0 is the end of the file, the first moment when the full count is known. A
      // failed check turns that end into a read error, so the archive fails instead of keeping the
      // entry.
      if (n == 0 && s->check) {
        if (Error e = s->check(s->copied)) return s->fail(std::move(e), ZIP_ER_INCONS, 0);
      }
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      if (s->fd >= 0) ::close(s->fd);
      // Cleared so that the destructor does not close the same number again, which by then may
      // belong to another file.
      s->fd = -1;
      return 0;
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->ze, data, len);
    // Nothing is freed here: Writer::State owns the EntrySource, and Writer::close() still reads
    // its `err` after libzip is done with the source.
    case ZIP_SOURCE_FREE: return 0;
    default: zip_error_set(&s->ze, ZIP_ER_OPNOTSUPP, 0); return -1;
  }
}

// The archive file itself: written from the start, with the seeks back that
// libzip makes to complete local headers.
struct FileSink {
  int fd = -1;
  // `pos` is where the next write goes and `size` is the furthest end written so far. They differ
  // after a seek back.
  uint64_t pos = 0, size = 0;
  std::function<void(uint64_t)> onWrite;
  zip_error_t ze;
  Error err;

  FileSink() { zip_error_init(&ze); }
  ~FileSink() {
    if (fd >= 0) ::close(fd);
    zip_error_fini(&ze);
  }
  int64_t fail(int code, int sys) {
    // A `sys` of 0 means that no system error is known, and the message then falls back to EIO.
    if (!err) err = Error(std::string("write archive: ") + std::strerror(sys ? sys : EIO));
    zip_error_set(&ze, code, sys);
    return -1;
  }
};

// Serves libzip's commands for the archive file. Positions are kept in the FileSink and passed to
// pwrite, so the descriptor's own offset is never used.
zip_int64_t sinkCallback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSink*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_WRITABLE;
    case ZIP_SOURCE_STAT:
      // A new archive: there is nothing to read first.
      zip_error_set(&s->ze, ZIP_ER_READ, ENOENT);
      return -1;
    case ZIP_SOURCE_BEGIN_WRITE:
      s->pos = s->size = 0;
      // Drops whatever the file held before, so an older and longer content cannot remain behind
      // the new archive.
      if (::ftruncate(s->fd, 0) != 0) return s->fail(ZIP_ER_WRITE, errno);
      return 0;
    case ZIP_SOURCE_WRITE: {
      const char* p = static_cast<const char*>(data);
      zip_uint64_t left = len;
      while (left > 0) {
        // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. A
        // result of 0 counts as an I/O error, since repeating it might never end.
        ssize_t n = ::pwrite(s->fd, p, left, static_cast<off_t>(s->pos));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return s->fail(ZIP_ER_WRITE, n < 0 ? errno : EIO);
        p += n;
        left -= static_cast<zip_uint64_t>(n);
        s->pos += static_cast<uint64_t>(n);
        // Called with the bytes of each successful write. Headers that are written again count
        // again, so the sum can exceed the final file size.
        if (s->onWrite) s->onWrite(static_cast<uint64_t>(n));
      }
      // Writing over earlier bytes must not shrink `size`: after 100 bytes, a seek to 30 and a
      // write of 12 leave `pos` at 42 and `size` at 100.
      if (s->pos > s->size) s->size = s->pos;
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      // The macro checks that `len` fits the argument struct and sets `ze` when it does not.
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &s->ze);
      if (!args) return -1;
      int64_t base = args->whence == SEEK_SET ? 0 : args->whence == SEEK_CUR ? int64_t(s->pos) : int64_t(s->size);
      int64_t at = base + args->offset;
      // A target before the start is refused and `pos` stays as it was; as an unsigned value it
      // would become a huge offset.
      if (at < 0) {
        zip_error_set(&s->ze, ZIP_ER_INVAL, 0);
        return -1;
      }
      s->pos = static_cast<uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: return static_cast<zip_int64_t>(s->pos);
    case ZIP_SOURCE_COMMIT_WRITE:
      // Makes the system flush the file before libzip reports the archive as written, so a late
      // disk error still fails close().
      if (::fsync(s->fd) != 0) return s->fail(ZIP_ER_WRITE, errno);
      return 0;
    // The file is neither removed nor cut back here, so after a failure it may hold part of an
    // archive. The FileSink belongs to Writer::State, so there is nothing to free either.
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
    case ZIP_SOURCE_FREE: return 0;
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->ze, data, len);
    default: zip_error_set(&s->ze, ZIP_ER_OPNOTSUPP, 0); return -1;
  }
}

}  // namespace

struct Writer::State {
  FileSink sink;
  zip_t* za = nullptr;
  std::vector<std::unique_ptr<EntrySource>> entries;
  // The destructor body runs before the members go, so libzip releases its sources while the sink
  // and the entries that they point to still exist. It acts only when close() was never called.
  ~State() {
    if (za) zip_discard(za);
  }
};

Writer::Writer(std::unique_ptr<State> st) : st_(std::move(st)) {}
// Defined here because deleting State needs its full type. Without a close() the pending entries
// are discarded and the descriptor is closed.
Writer::~Writer() = default;

// Takes over `fd` from the first lines on: when a later step fails, the State closes it on the way
// out. State lives on the heap, so the sink address given to libzip stays valid when the pointer
// moves into the Writer.
Result<std::unique_ptr<Writer>> Writer::create(int fd, std::function<void(uint64_t)> onWrite) {
  auto st = std::make_unique<State>();
  st->sink.fd = fd;
  st->sink.onWrite = std::move(onWrite);
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_function_create(sinkCallback, &st->sink, &ze);
  if (!src) {
    Error err = libError(&ze);
    zip_error_fini(&ze);
    return err;
  }
  st->za = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &ze);
  if (!st->za) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it.
    zip_source_free(src);
    Error err = libError(&ze);
    zip_error_fini(&ze);
    return err;
  }
  zip_error_fini(&ze);
  return std::unique_ptr<Writer>(new Writer(std::move(st)));
}

// Only registers the entry. `open` and `check` run later, inside close(), so whatever they capture
// must last until then, and their failures appear there.
Error Writer::add(std::string_view name, Opener open, Check check, int level) {
  if (!st_->za) return Error("zip: archive is closed");
  auto entry = std::make_unique<EntrySource>();
  entry->open = std::move(open);
  entry->check = std::move(check);
  zip_source_t* src = zip_source_function(st_->za, entryCallback, entry.get());
  if (!src) return Error(zip_strerror(st_->za));
  // A string_view need not end in a NUL, which the C interface relies on.
  std::string n(name);
  zip_int64_t index = zip_file_add(st_->za, n.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // libzip takes the source over only when the add succeeds.
    zip_source_free(src);
    return Error(zip_strerror(st_->za));
  }
  // Stored before the next call can return early: the archive already points to this entry, so it
  // must live on even if setting the compression fails. The vector holds pointers, so its growth
  // does not move the entries.
  st_->entries.push_back(std::move(entry));
  if (zip_set_file_compression(st_->za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                               static_cast<zip_uint32_t>(level)) != 0)
    return Error(zip_strerror(st_->za));
  return {};
}

Error Writer::addBytes(std::string_view name, std::string_view bytes, int level) {
  if (!st_->za) return Error("zip: archive is closed");
  // The caller's bytes may be gone by the time close() writes them, hence a copy. At least one
  // byte is asked for, because malloc(0) may return null and would look like a lack of memory.
  void* copy = std::malloc(bytes.size() ? bytes.size() : 1);
  if (!copy) return Error("zip: out of memory");
  std::memcpy(copy, bytes.data(), bytes.size());
  // The final 1 hands the copy to libzip, which releases it with free(), so it must come from
  // malloc. If this call fails the copy is still ours.
  zip_source_t* src = zip_source_buffer(st_->za, copy, bytes.size(), 1);
  if (!src) {
    std::free(copy);
    return Error(zip_strerror(st_->za));
  }
  std::string n(name);
  zip_int64_t index = zip_file_add(st_->za, n.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(src);
    return Error(zip_strerror(st_->za));
  }
  if (zip_set_file_compression(st_->za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                               static_cast<zip_uint32_t>(level)) != 0)
    return Error(zip_strerror(st_->za));
  return {};
}

Error Writer::close() {
  if (!st_->za) return Error("zip: archive is closed");
  // Cleared first, so that later calls report a closed archive and the State does not discard the
  // handle a second time.
  zip_t* za = std::exchange(st_->za, nullptr);
  Error err;
  // The real work happens here: libzip opens, compresses and copies every entry and writes the
  // directory.
  if (zip_close(za) != 0) {
    // The error of an entry or of the sink says more than libzip's general text, so they are tried
    // in that order, with libzip's own text last.
    for (const auto& e : st_->entries)
      if (e->err) {
        err = e->err;
        break;
      }
    if (!err) err = st_->sink.err ? st_->sink.err : Error(zip_strerror(za));
    // A failed zip_close leaves the handle alive. Its message has to be read before this call
    // frees it.
    zip_discard(za);
  }
  // Taken out of the sink so that its destructor does not close it again. The result is checked
  // because a file system may report a failed write only at close, but an earlier error takes
  // precedence.
  int fd = std::exchange(st_->sink.fd, -1);
  if (::close(fd) != 0 && !err) err = Error(std::string("close archive: ") + std::strerror(errno));
  return err;
}

// ---------------------------------------------------------------------------

struct Reader::State {
  zip_t* za = nullptr;
  ~State() {
    if (za) zip_discard(za);
  }
};

namespace {

// Hands out one entry's bytes and holds them to the declared size. A caller has to read until it
// gets 0, because an entry that is too short is noticed only at its end.
class EntryReaderImpl : public EntryReader {
 public:
  EntryReaderImpl(zip_file_t* f, uint64_t declared) : f_(f), declared_(declared) {}
  ~EntryReaderImpl() override { zip_fclose(f_); }
  Result<size_t> read(char* buf, size_t n) override {
    // An empty request would also give 0 bytes, which the test below would take for the end of the
    // entry.
    if (n == 0) return size_t(0);
    zip_int64_t got = zip_fread(f_, buf, n);
    if (got < 0) return Error(zip_file_strerror(f_));
    total_ += static_cast<uint64_t>(got);
    // With 10 declared, reads of 8 and 5 make 13 and fail here, whereas 8 and then 0 fail on the
    // next line. The limit stops an entry from unpacking without end.
    if (total_ > declared_) return Error("zip: entry is larger than it declares");
    if (got == 0 && total_ != declared_) return Error("zip: entry is shorter than it declares");
    return static_cast<size_t>(got);
  }

 private:
  zip_file_t* f_;
  uint64_t declared_;
  uint64_t total_ = 0;
};

}  // namespace

Reader::Reader(std::unique_ptr<State> st) : st_(std::move(st)) {}
Reader::~Reader() = default;

Result<std::unique_ptr<Reader>> Reader::open(const std::string& path) {
  // Opened here first, so that a missing or unreadable file reads like
  // every other failed open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  int code = 0;
  // On success libzip takes over the descriptor; on failure it stays ours and is closed below.
  zip_t* za = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (!za) {
    ::close(fd);
    zip_error_t ze;
    // zip_fdopen reports only a number, so an error object is built from it to get the text.
    zip_error_init_with_code(&ze, code);
    Error err("open " + path + ": " + zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return err;
  }
  auto st = std::make_unique<State>();
  st->za = za;
  return std::unique_ptr<Reader>(new Reader(std::move(st)));
}

uint64_t Reader::count() const {
  zip_int64_t n = zip_get_num_entries(st_->za, 0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

Result<Entry> Reader::entry(uint64_t index) const {
  zip_stat_t st;
  // The raw flag returns the name as it is stored, without converting its encoding.
  if (zip_stat_index(st_->za, index, ZIP_FL_ENC_RAW, &st) != 0) return Error(zip_strerror(st_->za));
  Entry e;
  // libzip marks which fields it could fill; the others keep the defaults of Entry.
  if (st.valid & ZIP_STAT_NAME) e.name = st.name;
  if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(st_->za, index, 0, &opsys, &attr) == 0) {
    if (opsys == ZIP_OPSYS_UNIX) {
      // Unix archivers keep the file mode in the upper 16 bits. 0xA1FF0000 gives 0xA1FF, octal
      // 120777, a symbolic link, so the entry is special; octal 100644 is a regular file and is
      // not. A mode without type bits counts as regular.
      mode_t type = (attr >> 16) & S_IFMT;
      e.special = type != 0 && type != S_IFREG;
    } else {
      e.special = (attr & 0x10) != 0;  // the MS-DOS folder bit
    }
  }
  return e;
}

Result<std::unique_ptr<EntryReader>> Reader::read(uint64_t index) {
  // Looked up first for the declared size, which the returned reader enforces.
  auto e = entry(index);
  if (!e.ok()) return e.error();
  zip_file_t* f = zip_fopen_index(st_->za, index, 0);
  if (!f) return Error(zip_strerror(st_->za));
  return std::unique_ptr<EntryReader>(new EntryReaderImpl(f, e->size));
}

}  // namespace velko::zip
