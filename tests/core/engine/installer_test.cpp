/*
 * Checks how a core's release is looked up, verified, unpacked and put in place, using archives
 * built in memory and a loopback HTTP server. Both extract and fetchRelease hand back a staged
 * result, and the executable gets its final name only when commit is called on it. The cases
 * therefore look at the target directory around that call, and the failing extractions must leave
 * the old executable as it was. Failures are told apart by error kind, not only by their text.
 */
#include "core/engine/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/archive.h"
#include "base/files.h"
#include "base/ids.h"
#include "support/cores.h"
#include "support/daemon.h"
#include "support/fake_http_server.h"

namespace vostrel::engine {
namespace {

using testing::FakeHTTPServer;
using testing::FakeReply;
using testing::TempDir;
using testing::ZipEntry;

// Sorted because directory_iterator gives names in no fixed order, and the tests compare whole
// lists. This iterator form throws when the directory doesn't exist, so a caller also asserts that
// it does.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(EngineInstaller, AssetTableAndFormats) {
  // Asserted, not just expected, because the next line dereferences the result. The lookups after
  // it each have one part that fits no row and must give null.
  ASSERT_NE(findAsset("xray", "linux", "arm64"), nullptr);
  EXPECT_EQ(findAsset("xray", "linux", "arm64")->file, "Xray-linux-arm64-v8a.zip");
  EXPECT_EQ(findAsset("xray", "linux", "riscv64"), nullptr);
  EXPECT_EQ(findAsset("ssr", "windows", "amd64"), nullptr);
  EXPECT_EQ(findAsset("nope", "linux", "amd64"), nullptr);
  // Each row names its file one way, and a file named exactly has the format its name says.
  for (const AssetRow& a : assetTable()) {
    // Both sides are bools, so "not equal" means exactly one of file and pattern is set; a row
    // with both or with neither fails.
    EXPECT_NE(a.file.empty(), a.pattern.empty()) << a.component << " " << a.os << "/" << a.arch;
    if (!a.file.empty()) {
      EXPECT_EQ(archiveFormatOf(a.file), a.format) << a.file;
    }
  }

  EXPECT_EQ(archiveFormatOf("a.zip"), ArchiveFormat::Zip);
  EXPECT_EQ(archiveFormatOf("a.tar.gz"), ArchiveFormat::TarGz);
  // The ending decides, whatever its case and whatever path or URL stands before it. A name with
  // no archive ending, like the last one, counts as the bare executable.
  EXPECT_EQ(archiveFormatOf("SING-BOX.TGZ"), ArchiveFormat::TarGz);
  EXPECT_EQ(archiveFormatOf("https://x/y/a.Tar.Gz"), ArchiveFormat::TarGz);
  EXPECT_EQ(archiveFormatOf("hysteria-linux-amd64"), ArchiveFormat::Raw);
}

TEST(EngineInstaller, DigestFile) {
  const std::string h(64, 'a');
  // The MD5 line is passed over, upper-case hex comes back in lower case, and the trailing
  // carriage return is not part of the digest.
  EXPECT_EQ(digestFromFile("MD5= 1\nSHA2-256= " + std::string(64, 'A') + "\r\n"), h);
  EXPECT_EQ(digestFromFile("SHA256=" + h), h);
  EXPECT_EQ(digestFromFile("SHA2-256(Xray-linux-64.zip)= " + h), h);
  // Refused in turn: 3 digits instead of 64, 64 characters that aren't hex, and 64 hex digits
  // under the label of another algorithm.
  EXPECT_EQ(digestFromFile("SHA2-256= abc\n"), std::nullopt);
  EXPECT_EQ(digestFromFile("SHA2-256= " + std::string(64, 'z')), std::nullopt);
  EXPECT_EQ(digestFromFile("SHA2-512= " + h), std::nullopt);
  EXPECT_EQ(digestFromFile(""), std::nullopt);
}

// Both archive formats: paths inside are dropped, only regular files are
// written, nothing leaves the directory, and nothing is replaced before commit.
TEST(EngineInstaller, ExtractFlattensAndStaysInside) {
  struct Case {
    const char* name;
    ArchiveFormat format;
    // The archive builder is a function pointer, so the same entries pass through both formats.
    std::string (*make)(const std::vector<ZipEntry>&);
  };
  for (const Case& c : {Case{"zip", ArchiveFormat::Zip, testing::makeZip},
                        Case{"tar.gz", ArchiveFormat::TarGz, testing::makeTarGz}}) {
    TempDir d;
    std::filesystem::create_directories(d.path() + "/bin");
    testing::writeFileMode(d.path() + "/outside", "keep", 0644);
    testing::writeFileMode(d.path() + "/bin/core", "old", 0755);
    // Only the second and third entries are regular files with content to write. The third climbs
    // out of the directory by its path, and the fourth is a symlink to a file outside it.
    std::vector<ZipEntry> entries = {
        {"dir/", "", 0755, ZipEntry::Dir},
        {"dir/sub/core", "new core", 0755},
        {"../../outside", "evil"},
        {"link", "/etc/passwd", 0777, ZipEntry::Symlink},
    };
    // Added for tar.gz alone; the expected names below stay the same for both formats, so the hard
    // link must leave nothing behind.
    if (c.format == ArchiveFormat::TarGz) entries.push_back({"hard", "dir/sub/core", 0755, ZipEntry::Hardlink});
    testing::writeFileMode(d.path() + "/a", c.make(entries), 0644);

    auto staged = extract(d.path() + "/a", c.format, d.path() + "/bin", "core");
    ASSERT_TRUE(staged.has_value()) << c.name << ": " << staged.error().message();
    EXPECT_EQ(files::readFile(d.path() + "/bin/core").value_or(""), "old") << c.name;  // not yet
    ASSERT_TRUE(staged->commit("core").has_value()) << c.name;
    EXPECT_EQ(files::readFile(d.path() + "/bin/core").value_or(""), "new core") << c.name;
    struct stat st {};
    ASSERT_EQ(::stat((d.path() + "/bin/core").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << c.name;
    EXPECT_EQ(files::readFile(d.path() + "/bin/outside").value_or(""), "evil") << c.name;  // base name only
    EXPECT_EQ(files::readFile(d.path() + "/outside").value_or(""), "keep") << c.name;
    // The list is exact: the directory and link entries have left no file, and commit has left no
    // temporary name beside the two.
    EXPECT_EQ(namesIn(d.path() + "/bin"), (std::vector<std::string>{"core", "outside"})) << c.name;

    // Only the executable, when asked for it alone.
    TempDir only;
    auto one = extract(d.path() + "/a", c.format, only.path(), "core", /*allFiles=*/false);
    ASSERT_TRUE(one.has_value()) << c.name;
    ASSERT_TRUE(one->commit("core").has_value());
    EXPECT_EQ(namesIn(only.path()), std::vector<std::string>{"core"}) << c.name;
  }
}

TEST(EngineInstaller, CorruptOrWrongArchivesReplaceNothing) {
  TempDir d;
  const std::string good = testing::makeTarGz({{"core", "new", 0755}});
  struct Case {
    const char* name;
    std::string data;
    ArchiveFormat format;
  };
  // Three damaged inputs (half of a good archive, 4096 equal bytes, a sound zip read under the
  // wrong format) and one sound archive that merely lacks the executable.
  const Case cases[] = {
      {"truncated tar.gz", good.substr(0, good.size() / 2), ArchiveFormat::TarGz},
      {"not gzip", std::string(4096, '\x17'), ArchiveFormat::TarGz},
      {"zip read as tar.gz", testing::makeZip({{"core", "new", 0755}}), ArchiveFormat::TarGz},
      {"without the core", testing::makeTarGz({{"README", "x"}}), ArchiveFormat::TarGz},
  };
  for (const auto& c : cases) {
    // Written anew for each case, so that a replacement made in one case can't affect the next.
    testing::writeFileMode(d.path() + "/bin/core", "old", 0755);
    testing::writeFileMode(d.path() + "/a", c.data, 0644);
    auto staged = extract(d.path() + "/a", c.format, d.path() + "/bin", "core");
    ASSERT_FALSE(staged.has_value()) << c.name;
    // What went wrong by kind: a damaged archive, or one without the core.
    const bool missing = std::string_view(c.name) == "without the core";
    // With the next check this makes the two kinds exclusive: for "without the core" the first
    // must match and the second must not, and for the other three it is the reverse.
    EXPECT_EQ(Is(staged.error(), kNotInArchive), missing) << c.name << ": " << staged.error().message();
    EXPECT_EQ(Is(staged.error(), archives::kDamaged), !missing) << c.name << ": " << staged.error().message();
    EXPECT_EQ(files::readFile(d.path() + "/bin/core").value_or(""), "old") << c.name;
    // README is a regular file in the last archive and all files are wanted by default, so it too
    // must be gone after the failure.
    EXPECT_EQ(namesIn(d.path() + "/bin"), std::vector<std::string>{"core"}) << c.name;
  }
}

// A tar.gz release over a loopback mirror, with and without a published digest.
TEST(EngineInstaller, FetchesATarGzReleaseThroughTheMirror) {
  FakeHTTPServer server;
  ASSERT_TRUE(server.error().empty()) << server.error();
  const std::string asset = "https://github.com/example/core/releases/latest/download/core-linux-64.tar.gz";
  const std::string tgz = testing::makeTarGz({{"core-1.0/core", "#!/bin/sh\necho core 1.0\n", 0755}});
  server.on("/" + asset, FakeReply::text(tgz));

  TempDir d;
  Release r;
  r.url = server.base() + "/" + asset;  // the mirror rule applied
  r.format = archiveFormatOf(asset);
  r.binDir = d.path() + "/bin";
  r.executable = "core";
  r.allFiles = false;
  r.downloadName = "core.download";
  r.mirror = server.base() + "/";

  // The server has no reply set for the asset's ".dgst" path, so the digest request ends in a 404,
  // which this rule turns into a failure.
  r.digest = DigestRule::Required;  // none published: refused
  auto refused = fetchRelease(r);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("校验失败: 无法获取摘要文件: HTTP 404")) << refused.error().message();
  // Nothing in the test creates this directory, so the fetch must have made it before refusing, or
  // the listing would throw.
  EXPECT_TRUE(namesIn(r.binDir).empty());

  r.digest = DigestRule::IfPublished;  // none published: taken
  auto staged = fetchRelease(r);
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  ASSERT_TRUE(staged->commit("core").has_value());
  EXPECT_EQ(namesIn(r.binDir), std::vector<std::string>{"core"});  // no download left behind

  // A published digest is checked under either rule.
  server.on("/" + asset + ".dgst", FakeReply::text("SHA2-256= " + ids::sha256Hex("something else") + "\n"));
  // The rule is still IfPublished: it forgives a digest that is absent, not one that differs.
  // "got" is the hash of the bytes served and "want" the published one.
  auto mismatch = fetchRelease(r);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(Is(mismatch.error(), kDigestMismatch));
  EXPECT_EQ(mismatch.error().message(),
            fmt::format("SHA256 校验失败: got {} want {}（已拒绝安装）", ids::sha256Hex(tgz), ids::sha256Hex("something else")));
  // Set for the same path a second time; the later reply has to take the place of the earlier one
  // for the fetch to pass.
  server.on("/" + asset + ".dgst", FakeReply::text("SHA2-256= " + ids::sha256Hex(tgz) + "\n"));
  EXPECT_TRUE(fetchRelease(r).has_value());
}

}  // namespace
}  // namespace vostrel::engine
