/*
 * Reads zip, tar.gz and gzip data and writes zip archives, turning libarchive's return codes into
 * this program's errors. A Reader is opened from a file or from memory, then next() moves to an
 * entry and read() delivers its data. For gzip the trailer is saved at opening, while read() keeps
 * a running checksum and length and compares them when the data ends, so a caller must read until
 * 0 to have the stream checked. A ZipWriter goes from toString() through add() and write() for
 * each entry to close().
 */
#include "base/archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <utility>

namespace vostrel::archives {

const ErrorKind kDamaged{"archive damaged"};

namespace {

// The library's last message, or `fallback` when it has none.
std::string libraryText(::archive* a, std::string_view fallback) {
  // libarchive returns null here when no error text has been set.
  const char* e = a != nullptr ? archive_error_string(a) : nullptr;
  return e != nullptr ? std::string(e) : std::string(fallback);
}

Error damaged(::archive* a, std::string_view fallback) { return Error(kDamaged, libraryText(a, fallback)); }

// Least significant byte first: 78 56 34 12 reads as 0x12345678. Each byte is widened before its
// shift, so the top one cannot run into the sign bit of an int.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The smallest gzip stream: a 10-byte header, an empty deflate block, the trailer.
constexpr size_t kMinGzip = 18;

}  // namespace

struct Reader::State {
  // Null when the allocation failed, which setUp() reports; the deleter does not run on null.
  std::unique_ptr<::archive, int (*)(::archive*)> a{archive_read_new(), archive_read_free};
  Format format = Format::Zip;
  // Gzip only: the stream's trailer, and what was read so far to check it against.
  unsigned char trailer[8] = {};
  // This call returns zlib's starting value for a running CRC.
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t length = 0;
  bool ended = false;

  // Must run before the archive is opened. Only the format asked for is registered, so libarchive
  // does not go on to recognise the others.
  Status setUp(Format f) {
    if (!a) return Fail(Error(kDamaged, "out of memory"));
    format = f;
    switch (f) {
      case Format::Zip:
        archive_read_support_format_zip(a.get());
        break;
      case Format::TarGz:
        archive_read_support_filter_gzip(a.get());
        archive_read_support_format_tar(a.get());
        break;
      case Format::Gzip:
        // The raw format: one stream, no container.
        archive_read_support_filter_gzip(a.get());
        archive_read_support_format_raw(a.get());
        break;
    }
    return {};
  }
};

Reader::Reader(std::unique_ptr<State> s) : s_(std::move(s)) {}
// The moves and the destructor are defaulted here, not in the header, because unique_ptr needs the
// complete State to delete it.
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::openFile(const std::string& path, Format format) {
  auto s = std::make_unique<State>();
  if (auto st = s->setUp(format); !st) return std::unexpected(st.error());
  if (format == Format::Gzip) {
    // libarchive's gzip reader does not check the trailer; it is the last
    // eight bytes, since one stream is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("open", path, errno));
    off_t size = ::lseek(fd, 0, SEEK_END);
    // A failed lseek gives -1, which is below the minimum and so ends as truncated data too. For a
    // 20-byte file the trailer is read from offset 12.
    ssize_t got = size >= static_cast<off_t>(kMinGzip) ? ::pread(fd, s->trailer, 8, size - 8) : -1;
    ::close(fd);
    if (got != 8) return Fail(Error(kDamaged, "truncated data"));
  }
  // libarchive opens the path by itself and reads it in 64 KiB blocks; the descriptor above served
  // only for the trailer.
  if (archive_read_open_filename(s->a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Fail(damaged(s->a.get(), "open failed"));
  }
  return Reader(std::move(s));
}

Result<Reader> Reader::openMemory(std::string_view data, Format format) {
  auto s = std::make_unique<State>();
  if (auto st = s->setUp(format); !st) return std::unexpected(st.error());
  if (format == Format::Gzip) {
    if (data.size() < kMinGzip) return Fail(Error(kDamaged, "truncated data"));
    data.substr(data.size() - 8).copy(reinterpret_cast<char*>(s->trailer), 8);
  }
  // libarchive reads straight from the caller's buffer, which is why the data must outlive the
  // reader.
  if (archive_read_open_memory(s->a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return Fail(damaged(s->a.get(), "open failed"));
  }
  return Reader(std::move(s));
}

Result<std::optional<Entry>> Reader::next() {
  ::archive* a = s_->a.get();
  archive_entry* e = nullptr;
  // Data of the previous entry that was not read is skipped. The entry belongs to the handle and
  // is reused by the next call, so its fields are copied out below.
  int r = archive_read_next_header(a, &e);
  if (r == ARCHIVE_EOF) return std::optional<Entry>{};
  // A warning still leaves a usable header.
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(damaged(a, "bad header"));
  // The raw format also takes bytes that are not compressed at all.
  if (s_->format == Format::Gzip && archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
    return Fail(Error(kDamaged, "not gzip data"));
  }
  Entry out;
  const char* path = archive_entry_pathname(e);
  out.path = path != nullptr ? path : "";
  const auto type = archive_entry_filetype(e);
  // Links are tested first, since a hard link may carry the file type of a regular file.
  if (archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr || type == AE_IFLNK) {
    out.type = Entry::Type::Link;
  } else if (type == AE_IFREG || (s_->format == Format::Gzip && type == 0)) {
    out.type = Entry::Type::File;
  } else if (type == AE_IFDIR) {
    out.type = Entry::Type::Dir;
  }
  if (archive_entry_size_is_set(e)) out.size = static_cast<uint64_t>(archive_entry_size(e));
  out.perm = archive_entry_perm(e);
  return std::optional<Entry>(std::move(out));
}

Result<size_t> Reader::read(char* buf, size_t n) {
  la_ssize_t got = archive_read_data(s_->a.get(), buf, n);
  if (got < 0) return Fail(damaged(s_->a.get(), "read failed"));
  // The CRC and length bookkeeping below concerns gzip alone.
  if (s_->format != Format::Gzip) return static_cast<size_t>(got);
  if (got > 0) {
    s_->crc = crc32(s_->crc, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(got));
    // Counted in 64 bits and cut to 32 for the comparison: 4294967301 bytes compare as 5.
    s_->length += static_cast<uint64_t>(got);
  } else if (n > 0 && !s_->ended) {
    // A request for zero bytes also returns 0 but does not mean the end, hence the test of n. The
    // flag limits the comparison to one run, so a mismatch is reported once and the caller must
    // stop there.
    s_->ended = true;
    // The trailer: CRC-32 and length (modulo 2^32) of the data.
    if (le32(s_->trailer) != static_cast<uint32_t>(s_->crc) ||
        le32(s_->trailer + 4) != static_cast<uint32_t>(s_->length)) {
      return Fail(Error(kDamaged, "checksum mismatch"));
    }
  }
  return static_cast<size_t>(got);
}

// ---- writing -------------------------------------------------------------------------------

namespace {

la_ssize_t appendOut(::archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  // Returning the full count tells libarchive that everything was taken.
  return static_cast<la_ssize_t>(n);
}

}  // namespace

ZipWriter::ZipWriter(::archive* a) : a_(a) {}
// The source is left with null, so only one writer frees the handle.
ZipWriter::ZipWriter(ZipWriter&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
ZipWriter& ZipWriter::operator=(ZipWriter&& o) noexcept {
  if (this != &o) {
    if (a_ != nullptr) archive_write_free(a_);
    a_ = std::exchange(o.a_, nullptr);
  }
  return *this;
}
ZipWriter::~ZipWriter() {
  // Freeing an archive that is still open also closes it, which can append to the output string;
  // the string must therefore still exist. Errors are lost on this path, so close() has to be
  // called to learn of them.
  if (a_ != nullptr) archive_write_free(a_);
}

Result<ZipWriter> ZipWriter::toString(std::string& out) {
  ::archive* a = archive_write_new();
  if (a == nullptr) return Fail("archive: out of memory");
  // The writer owns the handle from here on, so the error return below frees it.
  ZipWriter w(a);
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=deflate");
  // Without this the last block would be padded with zeros to the full block size.
  archive_write_set_bytes_in_last_block(a, 1);
  // The address of `out` is the callback data that appendOut casts back.
  if (archive_write_open(a, &out, nullptr, appendOut, nullptr) != ARCHIVE_OK) {
    return Fail(libraryText(a, "archive error"));
  }
  return w;
}

Status ZipWriter::add(const std::string& name, mode_t perm, int64_t size, std::time_t mtime) {
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
  if (!e) return Fail("archive: out of memory");
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), perm);
  // The size goes into the header before any data, so the caller must know it in advance.
  archive_entry_set_size(e.get(), size);
  archive_entry_set_mtime(e.get(), mtime, 0);
  if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return Fail(libraryText(a_, "archive error"));
  return {};
}

Status ZipWriter::write(const char* data, size_t n) {
  if (archive_write_data(a_, data, n) < 0) return Fail(libraryText(a_, "archive error"));
  return {};
}

Status ZipWriter::close() {
  // Finishes the last entry and flushes what libarchive still buffers; until then the string may
  // lag behind the writes.
  if (archive_write_close(a_) != ARCHIVE_OK) return Fail(libraryText(a_, "archive error"));
  return {};
}

}  // namespace vostrel::archives
