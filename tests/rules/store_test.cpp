/*
 * Checks the rule-file store in a temporary data directory: which files it creates, how it
 * describes them, what may be written into them and what survives a reopen. Tests act through the
 * store and then compare the bytes on disk. List entries are addressed by position, so the table
 * in the first test fixes the order that the other tests rely on. Errors from Write embed the
 * messages of validateLine, which also has a table of its own.
 */
#include "rules/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "base/files.h"
#include "support/daemon.h"

namespace vostrel::rules {
namespace {

using testing::TempDir;

// A failed open is reported with EXPECT and returned as null, because ASSERT cannot be used in a
// function that returns a value.
std::unique_ptr<Store> open(const std::string& dir) {
  auto s = OpenStore(dir);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// An unreadable file becomes a marker text, so a comparison fails with a clear message and no
// empty result is dereferenced.
std::string slurp(const std::string& path) {
  auto t = files::readFile(path);
  return t ? *t : "<missing>";
}

TEST(RuleStore, FreshDirectoryGetsTheDefaults) {
  TempDir d;
  auto s = open(d.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RulesDir(), d.file("rules"));
  EXPECT_EQ(s->GeoDir(), d.file("geo"));
  EXPECT_TRUE(files::exists(d.file("rules_meta.json")));

  struct Want {
    std::string name;
    std::string kind;
    bool editable;
    bool exists;
    int64_t lines;
  };
  // An empty list and an absent one differ: block_host exists with 0 lines, while chnlist has no
  // file until an update brings one. Of the lists that are not editable, gfwlist alone starts with
  // built-in content.
  const std::vector<Want> want = {
      {"direct_host", "domain", true, true, 14}, {"direct_ip", "ip", true, true, 10},
      {"proxy_host", "domain", true, true, 8},   {"proxy_ip", "ip", true, true, 14},
      {"block_host", "domain", true, true, 0},   {"block_ip", "ip", true, true, 0},
      {"lanlist_ipv4", "ip", true, true, 15},    {"lanlist_ipv6", "ip", true, true, 3},
      {"gfwlist", "domain", false, true, 73},    {"chnlist", "domain", false, false, 0},
      {"chnroute", "ip", false, false, 0},       {"chnroute6", "ip", false, false, 0},
      {"geoip", "geo", false, false, 0},         {"geosite", "geo", false, false, 0},
  };
  auto list = s->List();
  ASSERT_EQ(list.size(), want.size());
  // Only the shape of the date is checked, since its value depends on when the test runs.
  std::regex date(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2})");
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(list[i].Name, want[i].name);
    EXPECT_EQ(list[i].Kind, want[i].kind);
    EXPECT_EQ(list[i].Editable, want[i].editable);
    EXPECT_EQ(list[i].Exists, want[i].exists);
    EXPECT_EQ(list[i].Lines, want[i].lines);
    if (want[i].exists) {
      EXPECT_TRUE(std::regex_match(list[i].Date, date)) << list[i].Date;
      struct stat st {};
      ASSERT_EQ(::stat(list[i].Path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
      // Every default line passes the editor's own validation.
      auto text = s->Read(want[i].name);
      ASSERT_TRUE(text.has_value());
      EXPECT_FALSE(text->ends_with('\n'));
      for (const auto& line : splitLines(*text)) EXPECT_TRUE(validateLine(want[i].kind, line).has_value()) << line;
    }
  }
  EXPECT_EQ(list[0].Path, d.file("rules/direct_host"));
  EXPECT_EQ(list[12].Path, d.file("geo/geoip.dat"));
  EXPECT_TRUE(slurp(d.file("rules/gfwlist")).starts_with("# GFW 列表（内置精简版，可通过在线更新覆盖）\n"));
  // Built-in text is stored without a final line feed, whereas content saved through Write ends in
  // one.
  EXPECT_EQ(slurp(d.file("rules/lanlist_ipv6")), "::1/128\nfc00::/7\nfe80::/10");
  // For an absent file the date and version keys are left out of the JSON, but the zero line count
  // and the false flags are still written.
  EXPECT_EQ(json::encode(list[9]), R"({"name":"chnlist","kind":"domain","editable":false,"exists":false,"lines":0,"path":")" +
                                       d.file("rules/chnlist") + "\"}");
}

TEST(RuleStore, ReopenRestoresMissingDefaultsAndKeepsEdits) {
  TempDir d;
  {
    // The inner scope destroys this store before the file is removed, so the next open has only
    // the disk to go by.
    auto s = open(d.path());
    ASSERT_TRUE(s->Write("direct_host", "example.test\n").has_value());
  }
  std::filesystem::remove(d.file("rules/direct_ip"));
  std::string defaultIP;
  {
    // Opening fills in just what is missing: direct_ip returns with its default text, while the
    // edited direct_host is not reset.
    auto s = open(d.path());
    EXPECT_EQ(slurp(d.file("rules/direct_host")), "example.test\n");
    defaultIP = slurp(d.file("rules/direct_ip"));
    EXPECT_TRUE(defaultIP.starts_with("# 国内公共 DNS 直连\n")) << defaultIP;
  }
}

TEST(RuleStore, GeoVersionsSurviveAndCorruptMetaIsIgnored) {
  TempDir d;
  {
    auto s = open(d.path());
    ASSERT_TRUE(files::atomicWrite(d.file("geo/geoip.dat"), "geo").has_value());
    // The two Locked calls expect the caller to hold the store's mutex. One lock spans both, so no
    // other holder can come between setting the version and saving it.
    std::lock_guard lk(s->mutex());
    s->setGeoVersionLocked("geoip", "abcdef012345");
    ASSERT_TRUE(s->refreshAndSaveLocked().has_value());
  }
  {
    auto s = open(d.path());
    auto list = s->List();
    EXPECT_TRUE(list[12].Exists);
    // A geo file reports 0 lines even when present; its version identifies the content instead.
    EXPECT_EQ(list[12].Lines, 0);
    EXPECT_EQ(list[12].Version, "abcdef012345");
  }
  // Damaged metadata must not block opening, because the rule files themselves are still there.
  // The store starts anyway and leaves valid JSON in its place.
  ASSERT_TRUE(files::atomicWrite(d.file("rules_meta.json"), "{not json").has_value());
  auto s = open(d.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->List().size(), 14u);
  EXPECT_TRUE(json::parse(slurp(d.file("rules_meta.json"))).has_value());
}

TEST(RuleStore, ValidateLine) {
  struct Case {
    std::string_view kind;
    std::string_view line;
    std::string_view err;  // empty: accepted
  };
  // Prefixes count only in lower case, so Geosite:cn is read as a host name and fails. They work
  // in ip lists too, which is why domain:example.test passes there. What follows domain: is
  // examined again: domain:full:a.example.test passes, domain:localhost does not. A single label
  // is accepted as xn--fiqs8s but not as localhost.
  const Case cases[] = {
      {kDomain, "", ""},
      {kDomain, "   ", ""},
      {kDomain, "# comment", ""},
      {kDomain, "  # indented comment", ""},
      {kDomain, "example.test # note", ""},
      {kDomain, "EXAMPLE.Test", ""},
      {kDomain, "xn--fiqs8s", ""},
      {kDomain, "a.xn--fiqs8s", ""},
      {kDomain, "localhost", "不是合法域名"},
      {kDomain, "domain:localhost", "不是合法域名"},
      {kDomain, "full:a.example.test", ""},
      {kDomain, "domain:full:a.example.test", ""},
      {kDomain, "-bad.example.test", "不是合法域名"},
      {kDomain, "bad-.example.test", "不是合法域名"},
      {kDomain, "a..example.test", "不是合法域名"},
      {kDomain, "example.t3st", "不是合法域名"},
      {kDomain, "1.2.3.4", "不是合法域名"},
      {kDomain, "regexp:^ads[0-9]+", ""},
      {kDomain, "regexp:(unclosed", "无效正则: missing ): (unclosed"},
      {kDomain, "geosite:category-ads-all", ""},
      {kDomain, "geosite:cn@!cn", ""},
      {kDomain, "geoip:CN", "geosite/geoip 属性为空或含非法字符"},
      {kDomain, "geosite:", "geosite/geoip 属性为空或含非法字符"},
      {kDomain, "Geosite:cn", "不是合法域名"},
      {kIP, "10.0.0.0/8", ""},
      {kIP, "10.0.0.0/33", "不是合法 IP/CIDR"},
      {kIP, "1.2.3", "不是合法 IP/CIDR"},
      {kIP, "1.2.3.4", ""},
      {kIP, "2001:db8::/32", ""},
      {kIP, "2001:db8::/129", "不是合法 IP/CIDR"},
      {kIP, "10.0.0.0/", "不是合法 IP/CIDR"},
      {kIP, "10.0.0.0/-1", "不是合法 IP/CIDR"},
      {kIP, "example.test", "不是合法 IP/CIDR"},
      {kIP, "domain:example.test", ""},
      {kIP, "geoip:private", ""},
      // The C address parser stops at a NUL; what follows it must not slip in.
      {kIP, std::string_view("1.2.3.4\0junk", 12), "不是合法 IP/CIDR"},
      {kIP, std::string_view("10.0.0.0\0/8", 11), "不是合法 IP/CIDR"},
  };
  // The two NUL cases give their length explicitly, as a view built from the bare literal would
  // end at the NUL. For the first, 7 address characters, the NUL and 4 more make 12.
  for (const auto& c : cases) {
    auto st = validateLine(c.kind, c.line);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << c.kind << " " << c.line << ": " << (st ? "" : st.error().message());
    } else {
      ASSERT_FALSE(st.has_value()) << c.kind << " " << c.line;
      EXPECT_EQ(st.error().message(), c.err) << c.line;
    }
  }
}

TEST(RuleStore, WriteNormalisesAndValidates) {
  TempDir d;
  auto s = open(d.path());
  // Trailing blanks and carriage returns go, the inline comment stays, and the run of empty lines
  // at the end shrinks to one line feed. That leaves two lines to count.
  ASSERT_TRUE(s->Write("direct_host", "a.example.test  \r\nexample.test # note\t\r\n\r\n\r\n\r\n").has_value());
  EXPECT_EQ(slurp(d.file("rules/direct_host")), "a.example.test\nexample.test # note\n");
  EXPECT_EQ(s->List()[0].Lines, 2);

  // The first bad line is named by number, quoted, and nothing is written.
  auto st = s->Write("direct_host", "\n\nlocalhost\n\"x\"\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "内容校验失败: 第 3 行 \"localhost\": 不是合法域名");
  EXPECT_TRUE(Is(st.error(), ErrInvalid));
  // Quoting also escapes: the five characters "a\b" come out as \"a\\b\" between the outer quotes.
  st = s->Write("direct_ip", "1.1.1.1\n\"a\\b\"\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "内容校验失败: 第 2 行 \"\\\"a\\\\b\\\"\": 不是合法 IP/CIDR");
  EXPECT_EQ(slurp(d.file("rules/direct_host")), "a.example.test\nexample.test # note\n");

  // Empty content leaves an empty list with one line feed.
  ASSERT_TRUE(s->Write("block_ip", "\n\n").has_value());
  EXPECT_EQ(slurp(d.file("rules/block_ip")), "\n");
}

TEST(RuleStore, NamesOutsideTheEditableTable) {
  TempDir d;
  auto s = open(d.path());
  // A name must equal an editable entry exactly; read-only lists, geo files, other letter case and
  // path forms are all refused alike. Joined to the rules directory, ../x would land on x in the
  // data directory, hence the check after the loop.
  for (std::string_view name : {"gfwlist", "geoip", "../x", "", "DIRECT_HOST", "rules/direct_host"}) {
    auto st = s->Write(name, "example.test");
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_TRUE(Is(st.error(), ErrUnsupported)) << name;
    EXPECT_EQ(st.error().message(), "不支持的规则文件");
  }
  EXPECT_FALSE(files::exists(d.file("x")));
  for (std::string_view name : {"geosite", "../rules_meta.json"}) {
    auto r = s->Read(name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "不支持的规则文件");
  }
  // Reading covers more names than writing. chnroute is a known text list that has no file yet, so
  // it gives ErrNotFound, while geosite above is refused as unsupported.
  auto r = s->Read("chnroute");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNotFound));
  EXPECT_EQ(r.error().message(), "规则文件不存在");
}

TEST(RuleStore, FailedReplacementKeepsTheOldFile) {
  TempDir d;
  auto s = open(d.path());
  std::string before = slurp(d.file("rules/proxy_host"));
  // A directory where the temporary file would go makes the write fail.
  ASSERT_TRUE(files::mkdirAll(d.file("rules/proxy_host.tmp")).has_value());
  auto st = s->Write("proxy_host", "example.test\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(slurp(d.file("rules/proxy_host")), before);
}

TEST(RuleStore, OpenFailsWhenTheDirectoriesCannotBeMade) {
  TempDir d;
  // A regular file named geo stops the directory of that name from being created, and opening must
  // report this at once.
  ASSERT_TRUE(files::atomicWrite(d.file("geo"), "a file in the way").has_value());
  EXPECT_FALSE(OpenStore(d.path()).has_value());
}

}  // namespace
}  // namespace vostrel::rules
