// Backup, restore and reset: the archive's contents, the all-or-nothing
// restore against hostile archives, and a round trip through the real
// service across a restart.
#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/backup.h"
#include "base/files.h"
#include "support/apiserver.h"
#include "support/cores.h"
#include "support/daemon.h"

namespace vostrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

// Entry names and contents of a zip, in archive order.
std::vector<std::pair<std::string, std::string>> unzip(const std::string& zip) {
  // An archive that cannot be opened gives an empty list, so callers see it as missing entries and
  // not as an error.
  std::vector<std::pair<std::string, std::string>> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_memory(a, zip.data(), zip.size()) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    // Ends at the end of the archive, and also at the first header that libarchive does not read
    // cleanly.
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      std::string data;
      char buf[8192];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
      // The pathname belongs to the entry and does not outlast the next header, so it is copied
      // into a string here.
      out.emplace_back(archive_entry_pathname(e), data);
    }
  }
  archive_read_free(a);
  return out;
}

std::vector<std::string> names(const std::string& zip) {
  std::vector<std::string> out;
  for (auto& [n, d] : unzip(zip)) out.push_back(n);
  return out;
}

// Every file below `dir` with its contents.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Keys are relative to `dir`, such as "rules/b.txt", so trees can be compared. Directories are
    // not recorded: an empty one left behind does not show up here.
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = *files::readFile(e.path().string());
  }
  return out;
}

// The boundary XyZ must match the one in kMultipart. In the body each delimiter has two dashes in
// front, and the last has two more behind. The content goes in as raw bytes, so a zip fits as it
// is.
std::string multipart(const std::string& field, const std::string& content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field +
         "\"; filename=\"b.zip\"\r\nContent-Type: application/zip\r\n\r\n" + content + "\r\n--XyZ--\r\n";
}
const HeaderList kMultipart = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};

TEST(Backup, HoldsTheListedFilesThatExistThenTheRuleFiles) {
  TempDir dir;
  writeFileMode(dir.file("nodes.json"), "[]\n", 0600);
  writeFileMode(dir.file("config.json"), "{}\n", 0600);
  writeFileMode(dir.file("servers.json"), "[]\n", 0600);  // not part of a backup
  writeFileMode(dir.file("rules/b.txt"), "b\n", 0644);
  writeFileMode(dir.file("rules/a/z.txt"), "z\n", 0644);
  writeFileMode(dir.file("rules/a.txt"), "a\n", 0644);
  writeFileMode(dir.file("geo/geoip.dat"), "x", 0644);
  ::symlink("/etc/passwd", dir.file("rules/link").c_str());
  // Three things must be missing from this archive: servers.json, the geo directory and the
  // symlink, which would otherwise bring in a file from outside the data directory.
  auto zip = api::makeBackup(dir.path());
  ASSERT_TRUE(zip.has_value()) << zip.error().message();
  // ElementsAre checks the order too. config.json comes first although nodes.json was written
  // first. The rule files are sorted by path component: "a" is before "a.txt", so a/z.txt precedes
  // a.txt. Comparing whole strings would swap them, since '.' sorts before '/'.
  EXPECT_THAT(names(*zip), ElementsAre("config.json", "nodes.json", "rules/a/z.txt", "rules/a.txt", "rules/b.txt"));
  EXPECT_EQ(unzip(*zip)[1].second, "[]\n");
}

TEST(Restore, RefusesHostileArchivesWhole) {
  TempDir dir;
  writeFileMode(dir.file("nodes.json"), "[{\"id\":\"keep\"}]", 0600);
  writeFileMode(dir.file("rules/direct_host.txt"), "keep.example\n", 0644);
  const auto before = tree(dir.path());
  // A valid entry leads every archive below. A restore that wrote entries as it read them would
  // leave this config.json behind, and the tree comparison would catch it.
  const ZipEntry good{"config.json", "{\"socks_port\": 1}"};
  struct Case {
    const char* what;
    std::string zip;
    const char* error;
  };
  // One way of being refused per case, with a part of the message it must give. Paths that climb
  // out or are absolute, links, files outside the backup list, broken JSON (also in a .json file
  // under rules), repeated names and oversized entries each condemn the whole archive, not just
  // the entry.
  const Case cases[] = {
      {"parent", makeZip({good, {"../x", "x"}}), "不允许的条目"},
      {"parent inside rules", makeZip({good, {"rules/../../x", "x"}}), "不允许的条目"},
      {"absolute", makeZip({good, {"/etc/x", "x"}}), "不允许的条目"},
      {"symlink", makeZip({good, {"rules/evil", "/etc/passwd", 0777, ZipEntry::Symlink}}), "链接"},
      {"binary", makeZip({good, {"bin/xray", "#!/bin/sh\n", 0755}}), "不允许的条目"},
      {"not listed", makeZip({good, {"notes.txt", "x"}}), "不允许的条目"},
      {"servers", makeZip({good, {"servers.json", "[]"}}), "不允许的条目"},
      {"broken json", makeZip({good, {"nodes.json", "[{\"id\":"}}), "JSON"},
      {"html as json", makeZip({good, {"rules/x.json", "<html>"}}), "JSON"},
      {"duplicate", makeZip({good, good}), "重复"},
      // 64 MiB and one byte of zeros in some 64 KiB: counted as it inflates, never written out.
      {"bomb", makeZip({good, {"rules/zeros", std::string((64 << 20) + 1, '\0')}}), "过大"},
  };
  for (const auto& k : cases) {
    auto r = api::restoreBackup(dir.path(), k.zip);
    ASSERT_FALSE(r.has_value()) << k.what;
    // Every refusal has the same error kind, so a caller can tell a bad archive from a failed disk
    // without reading the message.
    EXPECT_TRUE(Is(r.error(), api::kBadBackup)) << k.what << ": " << r.error().message();
    EXPECT_THAT(r.error().message(), HasSubstr(k.error)) << k.what;
    EXPECT_EQ(tree(dir.path()), before) << k.what << ": something was written";
  }
  EXPECT_FALSE(files::exists(dir.file("x")));
  // Nothing is left of the staging either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(Restore, CountsWhatItReadsAgainstTheCaps) {
  TempDir dir;
  // Small caps, so that each can be passed alone: 1000 bytes per entry, 1500 in all, 3 entries.
  api::RestoreLimits small{.entryBytes = 1000, .totalBytes = 1500, .entries = 3};
  // Sizes are counted as the data comes, whatever the header says.
  std::string big(1001, ' ');
  // 1001 bytes is one over the entry cap and still well under the total.
  auto one = api::restoreBackup(dir.path(), makeZip({{"rules/a.txt", big}}), small);
  ASSERT_FALSE(one.has_value());
  EXPECT_THAT(one.error().message(), HasSubstr("过大"));
  std::string part(800, 'x');
  // Each entry is under its own cap with 800 bytes, but together they make 1600, over the 1500
  // allowed.
  auto total = api::restoreBackup(dir.path(), makeZip({{"rules/a.txt", part}, {"rules/b.txt", part}}), small);
  ASSERT_FALSE(total.has_value());
  EXPECT_THAT(total.error().message(), HasSubstr("过大"));
  // Four empty entries add no bytes, so only the cap on their number can refuse them.
  auto many = api::restoreBackup(
      dir.path(), makeZip({{"rules/1", ""}, {"rules/2", ""}, {"rules/3", ""}, {"rules/4", ""}}), small);
  ASSERT_FALSE(many.has_value());
  EXPECT_THAT(many.error().message(), HasSubstr("过多"));
  EXPECT_TRUE(tree(dir.path()).empty());

  // Three entries sit exactly at the cap and must pass. The rules/sub directory has no entry of
  // its own, so the restore has to create it.
  auto fine = api::restoreBackup(
      dir.path(), makeZip({{"rules/", "", 0755, ZipEntry::Dir}, {"rules/sub/a.txt", "a"}, {"nodes.json", "[]"}}),
      small);
  ASSERT_TRUE(fine.has_value()) << fine.error().message();
  // The result counts files: the directory entry is not among the two.
  EXPECT_EQ(*fine, 2);
  EXPECT_EQ(*files::readFile(dir.file("rules/sub/a.txt")), "a");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("nodes.json").c_str(), &st), 0);
  // A restored nodes.json must be readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST(BackupAPI, UploadErrorsAndReset) {
  ApiServer api;
  api.start();
  auto c = api.login();
  struct Case {
    std::string body;
    HeaderList headers;
    const char* error;
  };
  // Four bad uploads, each a 400 with its own message: a wrong field name, a body that is not
  // multipart, an empty file, and content that is not a zip.
  const Case cases[] = {
      {multipart("other", "x"), kMultipart, "缺少上传文件（字段名 file）"},
      {"{}", {{"Content-Type", "application/json"}}, "缺少上传文件（字段名 file）"},
      {multipart("file", ""), kMultipart, "读取上传内容失败"},
      {multipart("file", "just some text, not a zip"), kMultipart, "不是有效的 zip 备份包"},
  };
  for (const auto& k : cases) {
    auto r = c->post("/api/backup/restore", k.body, k.headers);
    EXPECT_EQ(r.status, 400) << k.body;
    EXPECT_EQ(r.json()["error"], k.error) << k.body;
  }
  // The reply names the refused entry, so the user can see what in the archive was wrong.
  auto hostile = c->post("/api/backup/restore", multipart("file", makeZip({{"../x", "x"}})), kMultipart);
  EXPECT_EQ(hostile.status, 400);
  EXPECT_THAT(hostile.json()["error"].get<std::string>(), HasSubstr("../x"));
  // A client that never logged in. This goes before the real reset, which would otherwise have
  // removed the files already.
  EXPECT_EQ(api.client()->post("/api/reset", "").status, 401);

  // Only config.json and nodes.json exist (with the rule files and the account removed first).
  ASSERT_EQ(::unlink((api.dataDir() + "/auth_state.json").c_str()), 0);
  ::unlink((api.dataDir() + "/rules_meta.json").c_str());
  writeFileMode(api.dataDir() + "/nodes.json", "[]", 0600);
  // The client's session still works although the account file is gone from disk, so the running
  // service does not reread that file for each request.
  auto reset = c->post("/api/reset", "");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.json()["removed"], 2);
  EXPECT_EQ(reset.json()["hint"], "已恢复出厂，请重启服务（将重新生成 admin 初始密码）");
  EXPECT_FALSE(files::exists(api.dataDir() + "/rules"));
  EXPECT_FALSE(files::exists(api.dataDir() + "/config.json"));
}

TEST(BackupAPI, RoundTripAcrossResetAndRestart) {
  TempDir dir;
  // Both service runs use this directory, so files are what carries the state from one to the
  // other.
  const std::string data = dir.file("data");
  const std::map<std::string, std::string> env = {{"VOSTREL_INITIAL_PASSWORD", "round-trip-pw1"}};
  // Returns the status instead of asserting, since ASSERT macros cannot be used in a function that
  // returns a value. On success the client keeps the CSRF header, which its later changing
  // requests need.
  auto login = [](int port) {
    auto c = std::make_unique<TestClient>(port);
    auto r = c->postJSON("/api/login", {{"username", "admin"}, {"password", "round-trip-pw1"}});
    if (r.status == 200) c->setHeader("X-CSRF-Token", r.json()["csrf_token"].get<std::string>());
    return std::make_pair(std::move(c), r.status);
  };
  // Gathers what the API shows for each area changed below, so one comparison covers nodes,
  // settings, mirror, rules and a rule file.
  auto snapshot = [](TestClient& c) {
    json s;
    s["nodes"] = c.get("/api/nodes").json()["nodes"];
    s["settings"] = c.get("/api/settings").json()["settings"];
    s["mirror"] = c.get("/api/mirrors").json()["url"];
    s["rules"] = c.get("/api/rules").json()["rules"];
    s["direct_host"] = c.get("/api/rule-files/direct_host").json()["content"];
    return s;
  };

  json before;
  std::string zip;
  {
    // The scope ends the first service before the second starts on the same directory. `before`
    // and `zip` live outside it because they are needed after the restart.
    Daemon d(data, env);
    ASSERT_TRUE(d.waitReady()) << d.log();
    auto [c, status] = login(d.port());
    ASSERT_EQ(status, 200);
    for (int i = 0; i < 3; ++i) {
      auto r = c->postJSON("/api/nodes", {{"name", "n" + std::to_string(i)},
                                          {"protocol", "vless"},
                                          {"address", "127.0.0.1"},
                                          {"port", 1000 + i},
                                          {"uuid", "u-" + std::to_string(i)}});
      ASSERT_LT(r.status, 300) << r.body;
    }
    // From here on each change touches a different stored area, with values set by the test, so a
    // restore that skipped one would show in the snapshot.
    ASSERT_EQ(c->putJSON("/api/settings", {{"socks_port", 2345}, {"remote_dns", "9.9.9.9"}}).status, 200);
    ASSERT_EQ(c->putJSON("/api/mirror", {{"url", "gh.example.test"}}).status, 200);
    ASSERT_EQ(c->postJSON("/api/rules", {{"kind", "domain"}, {"action", "direct"}, {"entries", {"a.example.test"}}})
                  .status,
              201);
    ASSERT_EQ(c->putJSON("/api/rule-files/direct_host", {{"content", "keep.example.test\n"}}).status, 200);
    // Taken just before the backup with no change in between, so the snapshot and the archive
    // describe the same state.
    before = snapshot(*c);

    auto b = c->get("/api/backup");
    ASSERT_EQ(b.status, 200);
    EXPECT_EQ(b.header("Content-Type"), "application/zip");
    // Date and time differ from run to run, so only the shape of the name is matched: eight
    // digits, a dash, six digits.
    EXPECT_THAT(std::string(b.header("Content-Disposition")), ::testing::MatchesRegex(
                                                                  "attachment; filename=vostrel-backup-[0-9]{8}-[0-9]{6}\\.zip"));
    zip = b.body;
    // A superset check, because the service may have created other backed-up files of its own.
    EXPECT_THAT(names(zip), ::testing::IsSupersetOf({"config.json", "auth_state.json", "nodes.json",
                                                     "routing_rules.json", "rules/direct_host"}));

    auto reset = c->post("/api/reset", "");
    ASSERT_EQ(reset.status, 200);
    // Shows that the reset really removed the data: what is there afterwards must have come from
    // the archive.
    EXPECT_FALSE(files::exists(data + "/nodes.json"));
    auto restored = c->post("/api/backup/restore", multipart("file", zip), kMultipart);
    ASSERT_EQ(restored.status, 200) << restored.body;
    // The two numbers agree because a backup holds only file entries, and files are what a restore
    // counts.
    EXPECT_EQ(restored.json()["restored"], static_cast<int>(names(zip).size()));
    EXPECT_EQ(restored.json()["hint"], "恢复完成，请重启服务使配置生效");
    // The restore only replaces files, as its hint says, so the service has to stop and start
    // again to use them. A clean stop on SIGTERM exits with 0.
    ASSERT_EQ(d.stop(SIGTERM), 0);
  }
  Daemon d(data, env);
  ASSERT_TRUE(d.waitReady()) << d.log();
  auto [c, status] = login(d.port());
  ASSERT_EQ(status, 200) << "the restored account keeps its password";
  // The new process knows only what is on disk, so equal snapshots mean that the restored files
  // carry the complete state seen before the reset.
  EXPECT_EQ(snapshot(*c), before);
}

}  // namespace
}  // namespace vostrel::testing
