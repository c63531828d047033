/*
 * Checks how rule lists and geo files are fetched, cleaned, verified and put in place. Most tests
 * serve replies from a fake HTTP server, run an Updater over a store in a temporary directory, and
 * compare the result, its log and the files on disk. Lists are merged from several sources and
 * replaced as a whole, while geo files can also be checked against a published digest and rolled
 * back to a backup. A second path builds lists from the output of an external program, played here
 * by a shell script. In the failure cases the tests look for the previous file still in place.
 */
#include "rules/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/ids.h"
#include "rules/store.h"
#include "support/daemon.h"
#include "support/fake_http_server.h"

namespace vostrel::rules {
namespace {

using testing::FakeHTTPServer;
using testing::FakeReply;
using testing::TempDir;

// A file that cannot be read yields a marker instead of an empty string, so a comparison tells the
// two apart.
std::string slurp(const std::string& path) {
  auto t = files::readFile(path);
  return t ? *t : "<missing>";
}

// The entries of a generated list: every line after the header, sorted.
std::vector<std::string> entries(const std::string& text, std::string_view header) {
  EXPECT_TRUE(text.starts_with(header)) << text.substr(0, 80);
  std::vector<std::string> out;
  size_t start = text.find('\n');
  // start is the newline before the next entry. For "H\na\nb\n" it is 1, then 3, giving "a" and
  // "b"; at 5 nothing follows and the loop ends. Without a final newline nl is npos, substr runs
  // to the end, and the check below reports it. A blank line would come out as an empty entry and
  // fail the comparison.
  while (start != std::string::npos && start + 1 < text.size()) {
    size_t nl = text.find('\n', start + 1);
    out.push_back(text.substr(start + 1, nl - start - 1));
    start = nl;
  }
  EXPECT_TRUE(text.ends_with('\n'));
  // Sorted so that the tests do not depend on the order in which entries are written.
  std::sort(out.begin(), out.end());
  return out;
}

// Just the fixed start of the header line; whatever follows it up to the newline is not compared.
constexpr std::string_view kListHeader = "# 由 vostrel 规则更新生成: ";

// Members are destroyed in reverse order, so the store and the server go before the directory they
// were used with.
struct UpdaterTest : ::testing::Test {
  TempDir dir;
  FakeHTTPServer server;
  std::unique_ptr<Store> store;

  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, which would otherwise
    // dereference an empty store pointer.
    ASSERT_TRUE(server.error().empty()) << server.error();
    auto s = OpenStore(dir.path());
    ASSERT_TRUE(s.has_value());
    store = std::move(*s);
  }
  std::string rule(const std::string& name) const { return slurp(dir.file("rules/" + name)); }
  std::string geo(const std::string& name) const { return slurp(dir.file("geo/" + name)); }
  // Builds a new Updater for each call over the same store, so mirror, limits and deadline can
  // differ between runs while the files carry over from one run to the next.
  std::vector<UpdateResult> update(const std::vector<std::string>& targets, const config::RuleSources& src,
                                   std::string mirror = "", UpdaterOptions opts = {},
                                   std::chrono::seconds within = kRunDeadline) {
    Updater u(*store, std::move(mirror), opts);
    return u.Update(Context::within(within), targets, src);
  }
};

TEST(RuleLines, CleanAndNormalise) {
  struct Case {
    std::string_view line;
    std::optional<std::string_view> domain;  // what a domain list keeps
    bool cidr;                               // whether an ip list keeps it
  };
  // A bare address belongs to neither kind of list; an ip list takes networks and geoip: names.
  // Prefixes such as server=/ and full: are stripped for a domain list, while regexp: and geosite:
  // are kept because they change the meaning of the entry.
  const Case cases[] = {
      {"", std::nullopt, false},
      {"  # comment", std::nullopt, false},
      {"// comment", std::nullopt, false},
      {"! adblock comment", std::nullopt, false},
      {"server=/a.example.test/114.114.114.114", "a.example.test", false},
      {"\tfull:b.example.test\t# note", "b.example.test", false},
      {"domain:c.example.test", "c.example.test", false},
      {"regexp:^ads[0-9]+\\.", "regexp:^ads[0-9]+\\.", false},
      {"geosite:cn", "geosite:cn", false},
      {"1.2.3.4", std::nullopt, false},
      {"2001:db8::1", std::nullopt, false},
      {"https://example.test/path", std::nullopt, false},
      {"localhost", std::nullopt, false},
      {"10.0.0.0/8 # private", std::nullopt, true},
      {"2001:db8::/32", std::nullopt, true},
      {"geoip:cn", std::nullopt, true},
      {"10.0.0.0/40", std::nullopt, false},
      {"10.0.0.0/-0", std::nullopt, false},
      {"geoip:", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto cleaned = cleanRuleLine(c.line);
    // A line that cleaning rejects is not passed on to either check; it counts as kept by neither
    // list.
    std::optional<std::string_view> d = cleaned ? normalizeDomain(*cleaned) : std::nullopt;
    EXPECT_EQ(d, c.domain) << c.line;
    EXPECT_EQ(cleaned && keptInIPList(*cleaned), c.cidr) << c.line;
  }
}

TEST(RuleLines, ChecksumText) {
  const std::string digest = ids::sha256Hex("data");
  std::string upper = digest;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest may be followed by a file name, carry a sha256: prefix or be in upper case. Text
  // with nothing but blanks must fail, not count as a match.
  EXPECT_TRUE(verifySHA(digest, digest + "  geoip.dat\n"));
  EXPECT_TRUE(verifySHA(digest, "sha256:" + upper));
  EXPECT_FALSE(verifySHA(digest, ids::sha256Hex("other")));
  EXPECT_FALSE(verifySHA(digest, "  \n"));
  EXPECT_EQ(deriveSHAURL("https://github.com/o/v2ray-rules-dat/releases/latest/download/geoip.dat"),
            "https://github.com/o/v2ray-rules-dat/releases/latest/download/geoip.dat.sha256sum");
  // The last path part here has no extension, so .dat is added before the checksum suffix; the
  // case above already ends in .dat and gets the suffix alone.
  EXPECT_EQ(deriveSHAURL("https://github.com/Loyalsoldier/geoip/releases/latest/download/cn"),
            "https://github.com/Loyalsoldier/geoip/releases/latest/download/cn.dat.sha256sum");
  EXPECT_EQ(deriveSHAURL("https://example.test/geoip.dat"), "");
}

TEST_F(UpdaterTest, UnsupportedTargetsWriteNothing) {
  // Taken before the run, so the comparison holds whether or not the file exists at the start.
  std::string before = rule("proxy_host");
  auto res = update({"proxy_host", "foo"}, {});
  ASSERT_EQ(res.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(res[i].Success);
    EXPECT_EQ(res[i].Error, "不支持的更新目标");
    EXPECT_TRUE(res[i].Log.empty());
  }
  EXPECT_EQ(res[1].Name, "foo");
  EXPECT_EQ(rule("proxy_host"), before);
  // Compared as text, so member order counts, and a refused target must not bring along a log
  // member.
  EXPECT_EQ(json::encode(res[1]), R"({"name":"foo","success":false,"error":"不支持的更新目标"})");
}

TEST_F(UpdaterTest, ListsAreMergedAcrossSources) {
  server.on("/route1", FakeReply::text("# China routes\n1.0.1.0/24\n\n1.2.3.4\n1.0.2.0/23 # inline\n"));
  server.on("/route2", FakeReply::text("1.0.1.0/24\r\n8.8.8.8\r\n1.0.8.0/21\r\n"));
  config::RuleSources src;
  // The blank entry is fetched from nowhere but still counted: the log below speaks of 3 sources.
  src.ChnRoute = std::vector<std::string>{server.url("/route1"), "  ", server.url("/route2")};
  auto res = update({"chnroute"}, src);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_TRUE(res[0].Success) << res[0].Error;
  EXPECT_EQ(res[0].Lines, 3);
  EXPECT_EQ(res[0].Log, (std::vector<std::string>{"开始更新 chnroute（3 个源）", "更新成功，共 3 条"}));
  EXPECT_EQ(entries(rule("chnroute"), kListHeader),
            (std::vector<std::string>{"1.0.1.0/24", "1.0.2.0/23", "1.0.8.0/21"}));
  EXPECT_EQ(server.requests().at(0).header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) vostrel/1.0");
  auto list = store->List();
  // The store's list is read by position, so a change in its order breaks this test. The line
  // count is that of the entries; the header is left out.
  EXPECT_TRUE(list[10].Exists);
  EXPECT_EQ(list[10].Lines, 3);
}

TEST_F(UpdaterTest, GfwlistInBase64AndDnsmasqLines) {
  const std::string plain =
      "! gfwlist header\n[AutoProxy 0.2.9]\nserver=/a.example.test/114.114.114.114\nfull:b.example.test\n"
      "1.2.3.4\nhttp://c.example.test/x\ngeosite:google\n";
  // A line break after the eighth character stands for wrapped base64, which has to be decoded all
  // the same.
  server.on("/gfw.b64", FakeReply::text(ids::base64(plain).insert(8, "\n")));
  server.on("/gfw.txt", FakeReply::text("d.example.test\na.example.test\n"));
  config::RuleSources src;
  src.GFWList = std::vector<std::string>{server.url("/gfw.b64"), server.url("/gfw.txt")};
  auto res = update({"gfwlist"}, src);
  ASSERT_TRUE(res[0].Success) << res[0].Error;
  // The encoded source leaves a, b and geosite:google once its comment, bracketed header, bare
  // address and URL are dropped. The plain one adds d and repeats a, so 4 entries remain.
  EXPECT_EQ(entries(rule("gfwlist"), kListHeader),
            (std::vector<std::string>{"a.example.test", "b.example.test", "d.example.test", "geosite:google"}));
  EXPECT_EQ(res[0].Lines, 4);
}

TEST_F(UpdaterTest, FailedSourcesAndFailedLists) {
  server.on("/missing", FakeReply::text("gone", 404));
  server.on("/good", FakeReply::text("server=/cn.example.test/114.114.114.114\n"));
  server.on("/empty", FakeReply::text(""));
  // A 100-byte body that hangs after 10 gives the client neither an end nor an error to react to;
  // the run that uses it has a short deadline.
  server.on("/stall", [](const testing::SeenRequest&) {
    FakeReply r = FakeReply::text(std::string(100, 'x'));
    r.hangAfter = 10;
    return r;
  });
  server.on("/endless", [](const testing::SeenRequest&) {
    FakeReply r;
    r.endless = true;
    return r;
  });
  config::RuleSources src;
  src.ChnList = std::vector<std::string>{server.url("/missing"), server.url("/endless"), server.url("/good")};
  UpdaterOptions capped;
  // 256 << 10 is 262144 bytes. The endless reply has to be cut off at this limit before the good
  // source can get its turn.
  capped.maxBody = 256 << 10;
  auto res = update({"chnlist"}, src, "", capped);
  // One usable source is enough: the 404 and the oversized body do not fail the target.
  ASSERT_TRUE(res[0].Success) << res[0].Error;
  EXPECT_EQ(entries(rule("chnlist"), kListHeader), (std::vector<std::string>{"cn.example.test"}));
  const std::string good = rule("chnlist");

  // Every source failing or empty leaves the previous list whole.
  src.ChnList = std::vector<std::string>{server.url("/missing"), server.url("/empty"), server.url("/stall")};
  // Two seconds replace the default deadline so that the stalled source cannot hold up the test.
  // The second target has no sources configured and must report that instead of a download
  // failure.
  res = update({"chnlist", "chnroute6"}, src, "", {}, std::chrono::seconds(2));
  EXPECT_FALSE(res[0].Success);
  EXPECT_EQ(res[0].Error, "全部更新源下载失败或内容为空");
  EXPECT_EQ(res[0].Log.back(), "更新失败: 全部更新源下载失败或内容为空");
  EXPECT_EQ(res[1].Error, "未配置更新源");
  EXPECT_EQ(rule("chnlist"), good);
  // A target without sources must not leave an empty list behind either.
  EXPECT_FALSE(files::exists(dir.file("rules/chnroute6")));

  // A write that fails (here a directory in the way) also keeps the old list.
  ASSERT_TRUE(files::mkdirAll(dir.file("rules/chnlist.tmp")).has_value());
  src.ChnList = std::vector<std::string>{server.url("/good")};
  res = update({"chnlist"}, src);
  EXPECT_FALSE(res[0].Success);
  // The error has to name the path that could not be written, so that the cause can be found.
  EXPECT_NE(res[0].Error.find("chnlist.tmp"), std::string::npos) << res[0].Error;
  EXPECT_EQ(rule("chnlist"), good);
  // No download leftovers in the rules directory.
  for (const auto& e : std::filesystem::directory_iterator(dir.file("rules"))) {
    EXPECT_EQ(e.path().filename().string().find(".download"), std::string::npos) << e.path();
  }
}

TEST_F(UpdaterTest, FetchErrorsAreReported) {
  server.on("/geoip.dat", FakeReply::text("nope", 503));
  config::RuleSources src;
  src.GeoIP = server.url("/geoip.dat");
  // Nothing is expected to listen on port 1 of the loopback address, so this fails while
  // connecting, before there is a status code.
  src.Geosite = "http://127.0.0.1:1/geosite.dat";
  auto res = update({"geoip", "geosite"}, src);
  EXPECT_EQ(res[0].Error, "下载失败: HTTP 503");
  // The log line puts its own prefix before the error's.
  EXPECT_EQ(res[0].Log,
            (std::vector<std::string>{"开始下载 geoip (源: " + src.GeoIP + ")", "下载失败: 下载失败: HTTP 503"}));
  EXPECT_TRUE(res[1].Error.starts_with("下载失败: ")) << res[1].Error;
  // The reason after the prefix comes from below the updater, so the test asks just that there is
  // one.
  EXPECT_GT(res[1].Error.size(), std::string("下载失败: ").size());
}

TEST_F(UpdaterTest, GeoChecksumsBackupAndRollback) {
  const std::string path = "/o/v2ray-rules-dat/releases/latest/download/geosite.dat";
  std::string body = "first geosite";
  // Both handlers hold a reference to body and read it when a request arrives. Assigning a new
  // text later thus changes the file and its digest together.
  server.on(path, [&body](const testing::SeenRequest&) { return FakeReply::text(body); });
  server.on(path + ".sha256sum", [&body](const testing::SeenRequest&) {
    std::string upper = ids::sha256Hex(body);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return FakeReply::text("sha256:" + upper + "  geosite.dat\n");
  });
  config::RuleSources src;
  src.Geosite = server.url(path);
  auto res = update({"geosite"}, src);
  ASSERT_TRUE(res[0].Success) << res[0].Error;
  // The version is the first 12 hex digits of the file's SHA-256; the log and the store's list
  // show the same value.
  const std::string v1 = ids::sha256Hex("first geosite").substr(0, 12);
  EXPECT_EQ(res[0].Log.back(), "下载成功，sha256 指纹: " + v1);
  // There was no earlier file to set aside on the first download.
  EXPECT_FALSE(files::exists(dir.file("geo/geosite.dat.bak")));

  body = "second geosite";
  res = update({"geosite"}, src);
  ASSERT_TRUE(res[0].Success) << res[0].Error;
  EXPECT_EQ(geo("geosite.dat"), "second geosite");
  EXPECT_EQ(geo("geosite.dat.bak"), "first geosite");
  EXPECT_EQ(store->List()[13].Version, ids::sha256Hex("second geosite").substr(0, 12));

  // Rolling back uses the backup up: the file returns to the first text and the .bak is gone, so
  // the second attempt below finds nothing to restore.
  ASSERT_TRUE(store->RollbackGeo("geosite").has_value());
  EXPECT_EQ(geo("geosite.dat"), "first geosite");
  EXPECT_FALSE(files::exists(dir.file("geo/geosite.dat.bak")));
  EXPECT_EQ(store->List()[13].Version, v1);
  auto st = store->RollbackGeo("geosite");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "没有可用的备份");
  // Plain lists have no rollback; the name is refused with a different message from that of a
  // missing backup.
  EXPECT_EQ(store->RollbackGeo("chnroute").error().message(), "不支持的规则文件");
}

TEST_F(UpdaterTest, GeoChecksumMismatchTouchesNothing) {
  const std::string path = "/v2ray-rules-dat/geoip.dat";
  // Both files exist beforehand, so the test can tell whether a refused download moved the current
  // file over the backup.
  ASSERT_TRUE(files::atomicWrite(dir.file("geo/geoip.dat"), "current").has_value());
  ASSERT_TRUE(files::atomicWrite(dir.file("geo/geoip.dat.bak"), "older").has_value());
  server.on(path, FakeReply::text("tampered"));
  // The digest belongs to another text than the one served, so the comparison must fail.
  server.on(path + ".sha256sum", FakeReply::text(ids::sha256Hex("genuine") + "\n"));
  config::RuleSources src;
  src.GeoIP = server.url(path);
  auto res = update({"geoip"}, src);
  EXPECT_EQ(res[0].Error, "sha256 校验失败");
  EXPECT_EQ(geo("geoip.dat"), "current");
  // The older backup survives, which shows that the checksum is settled before any file is moved.
  EXPECT_EQ(geo("geoip.dat.bak"), "older");

  // Without a checksum marker in the URL no checksum is asked for.
  server.on("/plain/geoip.dat", FakeReply::text("unchecked"));
  src.GeoIP = server.url("/plain/geoip.dat");
  res = update({"geoip"}, src);
  ASSERT_TRUE(res[0].Success) << res[0].Error;
  EXPECT_EQ(geo("geoip.dat"), "unchecked");
  // The missing checksum must come from not asking, not from a request that failed and was
  // ignored.
  EXPECT_EQ(server.count("/plain/geoip.dat.sha256sum"), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("geo/geoip.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(UpdaterTest, MirrorRewritesEveryRedirect) {
  // Everything is fetched from the loopback mirror: the GitHub address, its
  // redirect to the release-object host, and the checksum beside it.
  const std::string release = "https://github.com/o/v2ray-rules-dat/releases/latest/download/geoip.dat";
  const std::string object = "https://objects.githubusercontent.com/o/geoip.dat";
  server.on("/" + release, FakeReply::redirect(302, object));
  server.on("/" + object, FakeReply::text("mirrored geoip"));
  server.on("/" + release + ".sha256sum", FakeReply::text(ids::sha256Hex("mirrored geoip")));
  config::RuleSources src;
  src.GeoIP = release;
  auto res = update({"geoip"}, src, server.base() + "/");
  ASSERT_TRUE(res[0].Success) << res[0].Error;
  EXPECT_EQ(geo("geoip.dat"), "mirrored geoip");
  // One hit on the object's path shows that the redirect went through the mirror and not straight
  // to its host.
  EXPECT_EQ(server.count("/" + object), 1u);

  // A redirect loop through the mirror ends at the tenth redirect.
  server.on("/" + release, FakeReply::redirect(302, release));
  res = update({"geoip"}, src, server.base() + "/");
  EXPECT_TRUE(res[0].Error.starts_with("下载失败: ")) << res[0].Error;
  EXPECT_NE(res[0].Error.find("重定向次数过多"), std::string::npos) << res[0].Error;
  EXPECT_EQ(geo("geoip.dat"), "mirrored geoip");
}

struct GeoToRulesTest : UpdaterTest {
  std::string geoview;
  void SetUp() override {
    // The base SetUp opens the store that run and the tests use; overriding it without this call
    // would leave the pointer empty.
    UpdaterTest::SetUp();
    ASSERT_TRUE(files::mkdirAll(dir.file("bin")).has_value());
    // The script picks its arguments by position: in "-type geosite -input FILE -value cn", $2 is
    // geosite and $6 is cn. Each call is appended to a file named calls beside the script, and
    // marker files such as fail-geosite-gfw steer its result.
    geoview = dir.file("bin/geoview");
    // Prints fixture lines per geo type and value; fails or prints nothing on
    // cue. Its standard error carries a line that reads like a host name,
    // which must never land in a list.
    ASSERT_TRUE(files::atomicWrite(geoview,
                                   "#!/bin/sh\n"
                                   "here=$(dirname \"$0\")\n"
                                   "echo \"$*\" >> \"$here/calls\"\n"
                                   "echo 'warning.example.test' >&2\n"
                                   "[ -f \"$here/fail-$2-$6\" ] && exit 3\n"
                                   "[ -f \"$here/empty-$2-$6\" ] && exit 0\n"
                                   "case \"$2/$6\" in\n"
                                   "  geosite/cn) printf 'cn.example.test\\nfull:www.cn.example.test\\n1.2.3.4\\n'"
                                   " ;;\n"
                                   "  geosite/gfw) printf 'blocked.example.test\\n' ;;\n"
                                   "  geoip/cn) printf '1.0.1.0/24\\n2001:db8::/32\\n1.0.2.0/23\\n' ;;\n"
                                   "esac\n",
                                   0755)
                    .has_value());
  }
  // No geo files are needed in the store, since the script prints fixed lines and does not open
  // its input.
  Status run() {
    Updater u(*store, "");
    return u.GeoToRules(geoview, store->GeoDir());
  }
};

TEST_F(GeoToRulesTest, WritesTheFourLists) {
  ASSERT_TRUE(run().has_value());
  constexpr std::string_view header = "# 由 geoview 从 Geo 文件生成: ";
  // The full: prefix is stripped and the bare address dropped, so three printed lines give two
  // entries.
  EXPECT_EQ(entries(rule("chnlist"), header), (std::vector<std::string>{"cn.example.test", "www.cn.example.test"}));
  EXPECT_EQ(entries(rule("gfwlist"), header), (std::vector<std::string>{"blocked.example.test"}));
  // The geoip output mixes both address families; this list takes the IPv4 networks and the next
  // one the IPv6 network.
  EXPECT_EQ(entries(rule("chnroute"), header), (std::vector<std::string>{"1.0.1.0/24", "1.0.2.0/23"}));
  EXPECT_EQ(entries(rule("chnroute6"), header), (std::vector<std::string>{"2001:db8::/32"}));
  const std::string g = store->GeoDir();
  // Fixes the order of the calls as well as their arguments. The geoip query runs twice, once for
  // each address family.
  EXPECT_EQ(slurp(dir.file("bin/calls")), "-type geosite -input " + g + "/geosite.dat -value cn\n" +
                                              "-type geosite -input " + g + "/geosite.dat -value gfw\n" +
                                              "-type geoip -input " + g + "/geoip.dat -value cn\n" +
                                              "-type geoip -input " + g + "/geoip.dat -value cn\n");
  EXPECT_EQ(store->List()[9].Lines, 2);
}

TEST_F(GeoToRulesTest, FailuresStopTheRunAndKeepLaterLists) {
  const std::string gfw = rule("gfwlist");
  // Makes the script exit with 3 on the second of its four calls.
  ASSERT_TRUE(files::atomicWrite(dir.file("bin/fail-geosite-gfw"), "").has_value());
  auto st = run();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "geoview 解析 geosite/gfw 失败: exit status 3");
  // The list before the failure has already been written and stays; the failing one keeps its old
  // text, and the two after it are not begun.
  EXPECT_TRUE(rule("chnlist").starts_with("# 由 geoview 从 Geo 文件生成: "));
  EXPECT_EQ(rule("gfwlist"), gfw);
  EXPECT_FALSE(files::exists(dir.file("rules/chnroute")));
  EXPECT_FALSE(files::exists(dir.file("rules/chnroute6")));

  // Exit status 0 with no output counts as a failure too, otherwise an empty list would replace a
  // good one. This call comes before the gfw one, whose marker is still in place.
  ASSERT_TRUE(files::atomicWrite(dir.file("bin/empty-geosite-cn"), "").has_value());
  st = run();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "geoview 输出为空: geosite/cn");

  Updater u(*store, "");
  // Here the program cannot be started at all. The end of the message depends on the system, so
  // just its start is compared.
  st = u.GeoToRules(dir.file("bin/missing"), store->GeoDir());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("geoview 解析 geosite/cn 失败: ")) << st.error().message();
}

TEST(ScheduledUpdate, TargetsFollowTheFlagsInTableOrder) {
  // The flags name geosite first, yet the result follows the updater's own order; chnlist is left
  // out because its flag is false.
  EXPECT_EQ(scheduledTargets({{"geosite", true}, {"chnroute", true}, {"gfwlist", true}, {"chnlist", false}}),
            (std::vector<std::string>{"gfwlist", "chnroute", "geosite"}));
  // A flag for something that cannot be updated is dropped without an error.
  EXPECT_TRUE(scheduledTargets({{"proxy_host", true}}).empty());
  EXPECT_EQ(bracketList({"a", "b"}), "[a b]");
}

TEST_F(UpdaterTest, ScheduledUpdateRuns) {
  server.on("/r6", FakeReply::text("2001:db8::/32\n"));
  config::RuleSources src;
  src.ChnRoute6 = std::vector<std::string>{server.url("/r6")};
  Updater u(*store, "");
  // The scheduled path takes no context from the caller, unlike the update helper above, but must
  // write the same kind of list.
  auto res = RunScheduledUpdate(u, {"chnroute6"}, src);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_TRUE(res[0].Success);
  EXPECT_EQ(entries(rule("chnroute6"), kListHeader), (std::vector<std::string>{"2001:db8::/32"}));
}

}  // namespace
}  // namespace vostrel::rules
