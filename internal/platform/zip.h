// Zip archives over libzip, kept out of this header: a writer that streams
// each entry from a file as the archive is written (every entry Deflate),
// and a reader that hands out entries in central-directory order and
// refuses an entry that inflates to more or fewer bytes than it declares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/result.h"

namespace velko::zip {

class Writer {
 public:
  // Writes a new archive into `fd`, which the writer takes over (it is
  // closed by close() or by the destructor). `onWrite` is told the size of
  // every write to the file as it happens.
  static Result<std::unique_ptr<Writer>> create(int fd, std::function<void(uint64_t)> onWrite = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Gives the file descriptor to read an entry from when its turn comes;
  // the writer closes it.
  using Opener = std::function<Result<int>()>;
  // Told the number of bytes copied into the entry; an error fails the
  // archive with it.
  using Check = std::function<Error(uint64_t copied)>;
  // Adds an entry whose bytes are read while the archive is written
  // (during close), so no entry is ever held in memory.
  Error add(std::string_view name, Opener open, Check check = {}, int level = 6);
  // Adds an entry of bytes held in memory (small ones).
  Error addBytes(std::string_view name, std::string_view bytes, int level = 6);
  // Reads every entry, writes the central directory and closes the file.
  // The first failure of an entry's opener or check is the result; else
  // the library's or the file's.
  Error close();

 private:
  struct State;
  explicit Writer(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

// One entry of an archive being read.
struct Entry {
  std::string name;   // as stored (bytes, no conversion)
  uint64_t size = 0;  // the declared uncompressed size
  // The entry's attributes call it something other than a regular file
  // (a folder, a symbolic link, a device).
  bool special = false;
};

class EntryReader {
 public:
  virtual ~EntryReader() = default;
  // Up to n bytes; 0 at the end. An entry that inflates past its declared
  // size, ends short of it or fails its checksum is an error.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

class Reader {
 public:
  static Result<std::unique_ptr<Reader>> open(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Entries in the order of the central directory.
  uint64_t count() const;
  Result<Entry> entry(uint64_t index) const;
  Result<std::unique_ptr<EntryReader>> read(uint64_t index);

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

}  // namespace velko::zip
