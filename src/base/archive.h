// Reading zip archives, tar.gz archives and single gzip streams, and writing
// zip archives, through libarchive with only those formats enabled (its
// *_all calls would link every format in). Every reader of the program opens,
// reports and checks archives here, so that a damaged archive reads as one
// error kind with the library's own words.
//
// The namespace is `archives`: libarchive declares a global type `archive`.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct archive;

namespace vostrel::archives {

// The data is not a readable archive of the format asked for (corrupt,
// truncated, another format, a gzip trailer that does not match).
extern const ErrorKind kDamaged;

enum class Format {
  Zip,
  TarGz,
  Gzip,  // one gzip stream, no container: one entry; its CRC-32 and length are checked at the end
};

struct Entry {
  enum class Type { File, Dir, Link, Other };  // Link: a symbolic or a hard link
  std::string path;             // as stored, "" when the header has none
  Type type = Type::Other;
  std::optional<uint64_t> size;  // as the header declares it
  mode_t perm = 0;
};

class Reader {
 public:
  static Result<Reader> openFile(const std::string& path, Format format);
  // `data` must outlive the reader.
  static Result<Reader> openMemory(std::string_view data, Format format);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // The next entry's header; nothing after the last one.
  Result<std::optional<Entry>> next();
  // Up to `n` bytes of the current entry's data; 0 at its end. Holes of a
  // sparse entry read as zeros.
  Result<size_t> read(char* buf, size_t n);

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// A deflate-compressed zip archive built in memory.
class ZipWriter {
 public:
  // Appends the archive's bytes to `out`, which must outlive the writer.
  static Result<ZipWriter> toString(std::string& out);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // Starts a regular file of `size` bytes; its data follows through write().
  Status add(const std::string& name, mode_t perm, int64_t size, std::time_t mtime);
  Status write(const char* data, size_t n);
  // Writes the central directory; the archive is complete only after it.
  Status close();

 private:
  explicit ZipWriter(::archive* a);
  ::archive* a_ = nullptr;
};

}  // namespace vostrel::archives
