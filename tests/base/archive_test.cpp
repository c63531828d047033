// The one archive reader and writer: what comes back out of a zip it wrote,
// entry kinds, and damaged data of every format as the one error kind, from
// memory and from a file (a gzip stream's trailer is read from the file's end).
#include "base/archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "support/cores.h"
#include "support/daemon.h"

namespace vostrel::archives {
namespace {

using testing::TempDir;
using testing::ZipEntry;

// One entry copied out in full, so a test can compare it after the reader is gone.
struct Read {
  std::string path;
  Entry::Type type;
  std::string data;
};

// Drains the reader into a list. An error from opening, from next() or from read() comes back in
// the same way, so a test of damaged data need not know at which of the three steps the damage
// shows. Entries gathered before the error are dropped.
Result<std::vector<Read>> readAll(Result<Reader> r) {
  if (!r) return std::unexpected(r.error());
  std::vector<Read> out;
  for (;;) {
    auto e = r->next();
    if (!e) return std::unexpected(e.error());
    // A success that holds no entry is the normal end of the archive.
    if (!*e) return out;
    Read one{(*e)->path, (*e)->type, ""};
    char buf[7];  // small pieces: reads that end mid-entry
    for (;;) {
      auto n = r->read(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      // Zero ends this entry, not the archive; an empty file gives it on the first call.
      if (*n == 0) break;
      one.data.append(buf, *n);
    }
    out.push_back(std::move(one));
  }
}

TEST(Archive, ZipWrittenThenRead) {
  std::string zip;
  {
    auto w = ZipWriter::toString(zip);
    ASSERT_TRUE(w.has_value());
    // The 11 is the size, given ahead of the data, and equals the bytes written next. The empty
    // file below gives 0 and so gets no write().
    ASSERT_TRUE(w->add("a.json", 0600, 11, 0).has_value());
    ASSERT_TRUE(w->write("{\"x\": true}", 11).has_value());
    ASSERT_TRUE(w->add("rules/empty.txt", 0644, 0, 0).has_value());
    ASSERT_TRUE(w->close().has_value());
  }
  auto got = readAll(Reader::openMemory(zip, Format::Zip));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].path, "a.json");
  EXPECT_EQ((*got)[0].type, Entry::Type::File);
  EXPECT_EQ((*got)[0].data, "{\"x\": true}");
  EXPECT_EQ((*got)[1].path, "rules/empty.txt");
  EXPECT_EQ((*got)[1].data, "");
}

TEST(Archive, EntryKinds) {
  // For the two links the second field is the target, not data. Both kinds of link come back as
  // Link.
  const std::string tgz = testing::makeTarGz({
      {"dir/", "", 0755, ZipEntry::Dir},
      {"dir/core", "binary", 0755},
      {"link", "dir/core", 0777, ZipEntry::Symlink},
      {"hard", "dir/core", 0755, ZipEntry::Hardlink},
  });
  auto got = readAll(Reader::openMemory(tgz, Format::TarGz));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].type, Entry::Type::Dir);
  EXPECT_EQ((*got)[1].type, Entry::Type::File);
  EXPECT_EQ((*got)[1].data, "binary");
  EXPECT_EQ((*got)[2].type, Entry::Type::Link);
  EXPECT_EQ((*got)[3].type, Entry::Type::Link);
}

TEST(Archive, DamagedDataIsOneKindFromMemoryAndFromAFile) {
  // "hello\n" as written by `gzip -9 -n`.
  const std::string hello("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xe7\x02\x00\x20\x30\x3a\x36\x06\x00\x00\x00",
                          26);
  std::string badCRC = hello;
  // A gzip stream ends in its CRC-32 and then its length, 4 bytes each, so in these 26 bytes the
  // checksum starts at 18. The compressed data stays intact, and only the check of the trailer can
  // fail.
  badCRC[hello.size() - 8] ^= 1;
  std::string badLength = hello;
  badLength[hello.size() - 1] ^= 1;
  const std::string tgz = testing::makeTarGz({{"core", std::string(100000, 'c'), 0755}});
  const std::string zip = testing::makeZip({{"core", std::string(100000, 'c'), 0755}});
  struct Case {
    const char* name;
    std::string data;
    Format format;
  };
  // The cut to 20 bytes leaves two of the four checksum bytes. Half a zip has lost the end record
  // through which its entries are found.
  const Case cases[] = {
      {"gzip checksum", badCRC, Format::Gzip},
      {"gzip length", badLength, Format::Gzip},
      {"gzip cut", hello.substr(0, 20), Format::Gzip},
      {"not gzip", "hello, plain text\n", Format::Gzip},
      {"tar.gz cut", tgz.substr(0, tgz.size() / 2), Format::TarGz},
      {"zip read as tar.gz", zip, Format::TarGz},
      {"zip cut", zip.substr(0, zip.size() / 2), Format::Zip},
      {"noise as zip", std::string(4096, '\x17'), Format::Zip},
  };
  TempDir d;
  for (const auto& c : cases) {
    auto fromMemory = readAll(Reader::openMemory(c.data, c.format));
    ASSERT_FALSE(fromMemory.has_value()) << c.name;
    EXPECT_TRUE(Is(fromMemory.error(), kDamaged)) << c.name << ": " << fromMemory.error().message();
    testing::writeFileMode(d.path() + "/f", c.data, 0644);
    auto fromFile = readAll(Reader::openFile(d.path() + "/f", c.format));
    ASSERT_FALSE(fromFile.has_value()) << c.name;
    EXPECT_TRUE(Is(fromFile.error(), kDamaged)) << c.name << ": " << fromFile.error().message();
  }
  // The undamaged stream must pass, which shows that the failures above come from the damage and
  // not from the format being refused.
  testing::writeFileMode(d.path() + "/f", hello, 0644);
  auto good = readAll(Reader::openFile(d.path() + "/f", Format::Gzip));
  ASSERT_TRUE(good.has_value()) << good.error().message();
  ASSERT_EQ(good->size(), 1u);
  EXPECT_EQ((*good)[0].data, "hello\n");
}

}  // namespace
}  // namespace vostrel::archives
