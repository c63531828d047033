// The component manager against a loopback release server that stands in as
// the download mirror: real zip, tar.gz and gzip assets built here, digest
// files, redirects, and bodies that break off, stall or are not archives.
#include "core/components/manager.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/router.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/ids.h"
#include "base/net/resolver.h"
#include "diary/diary.h"
#include "support/apiserver.h"
#include "support/cores.h"
#include "support/daemon.h"
#include "support/fake_http_server.h"

namespace vostrel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using components::Manager;

// Compresses the data in memory with libarchive. The raw format adds no archive header of its own,
// so the result is a plain gzip stream of the bytes, which serves as a compressed single-file
// asset.
std::string gzipped(const std::string& data) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  // A last-block size of 1 turns padding off. Otherwise libarchive may fill the last block with
  // zero bytes, which would trail the gzip stream.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* o, const void* b, size_t n) -> la_ssize_t {
        static_cast<std::string*>(o)->append(static_cast<const char*>(b), n);
        // The full count tells libarchive that the block was consumed.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  archive_entry* e = archive_entry_new();
  // The raw format accepts only a regular file entry, so the type must be set before the header is
  // written.
  archive_entry_set_filetype(e, AE_IFREG);
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  // Closing flushes the compressor and writes the gzip trailer through the callback, so it must
  // come before out is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Stands in for a component binary: it prints the line whatever arguments it gets, and that output
// is where the manager finds the version. The line must not hold a single quote, which would end
// the shell string.
std::string script(const std::string& line) { return "#!/bin/sh\necho '" + line + "'\n"; }

const std::string kGH = "https://github.com/";
// The sing-box address is reached through a release document that lists assets. The xray and
// hysteria addresses below point at the latest release and are fetched without one.
const std::string kSingBoxURL = kGH + "SagerNet/sing-box/releases/download/v1.9.3/sing-box-1.9.3-linux-amd64.tar.gz";
const std::string kXrayURL = kGH + "XTLS/Xray-core/releases/latest/download/Xray-linux-64.zip";
const std::string kHysteriaURL = kGH + "apernet/hysteria/releases/latest/download/hysteria-linux-amd64";
const std::string kCache = kGH + "example/cache/releases/download/api-cache/";

// Builds a release answer with two assets. The Windows one comes first with a useless address, so
// taking the first entry instead of matching the platform fails. The tag v1 agrees with no version
// the scripts print, so a version read from the tag would show up too.
std::string releaseDoc(const std::string& name, const std::string& url) {
  return nlohmann::json{{"tag_name", "v1"},
                        {"assets",
                         {{{"name", "sing-box-1.9.3-windows-amd64.zip"}, {"browser_download_url", "x"}},
                          {{"name", name}, {"browser_download_url", url}}}}}
      .dump();
}

// Gives each test an empty directory, its own mirror and options that make failures quick. Tests
// adjust opts before they call manager(), and build another Manager when they change the options
// again. The managers are locals of the test bodies, so they are gone before the mirror and the
// directory are.
class ComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running against a server that did not
    // start.
    ASSERT_TRUE(mirror.error().empty()) << mirror.error();
    // The platform is pinned so that the choice of asset does not depend on the machine that runs
    // the tests.
    opts.os = "linux";
    opts.arch = "amd64";
    opts.releaseCache = kCache;
    // Short steps keep the retries fast. The 300 ms window also appears in the text of the stall
    // error that a test below compares.
    opts.retryStep = 10ms;
    opts.window = 300ms;
    opts.grace = 0ms;
    opts.deadline = 20s;
  }
  Manager manager() { return Manager(dir.path(), mirror.base(), opts); }
  // The mirror's path for a GitHub URL (prefix style).
  static std::string at(const std::string& url) { return "/" + url; }
  // Serves the release document and the archive. Only the script's output carries the given
  // version; the names inside and outside the archive stay at 1.9.3. With "1.0.0" the manager must
  // therefore report 1.0.0, which proves that it asked the binary. The archive's bytes stay in
  // asset so that tests can compute its digest.
  void serveSingBox(const std::string& version) {
    asset = makeTarGz({{"sing-box-1.9.3-linux-amd64/LICENSE", "text"},
                       {"sing-box-1.9.3-linux-amd64/sing-box", script("sing-box version " + version), 0755}});
    mirror.on(at(kCache + "sing-box-release-api.json"), FakeReply::text(releaseDoc("sing-box-1.9.3-linux-amd64.tar.gz", kSingBoxURL)));
    mirror.on(at(kSingBoxURL), FakeReply::text(asset));
  }
  // Tests look here for the binary, and beside it for the .download part and its .download.meta
  // marker.
  std::string bin(const std::string& name) const { return dir.path() + "/bin/" + name; }

  TempDir dir;
  FakeHTTPServer mirror;
  components::Options opts;
  std::string asset;
};

TEST(ComponentsUnits, DigestsVersionsFormatsAndPlatforms) {
  const std::string a(64, 'a'), b(64, 'b');
  struct Dgst {
    std::string text;
    std::string want;
  };
  // An empty want means that no digest is found, since value_or below maps the missing value to
  // it. The MD5 line is passed over, and 63 hex digits are refused because SHA-256 has 64.
  const Dgst dgsts[] = {
      {"MD5= 1234\nSHA2-256= " + a + "\n", a},
      {"SHA256 (other.zip) = " + a + "\n", ""},  // the name sits between: not this form
      {"sha256=" + a + " other.zip\nsha256=" + b + " asset.zip\n", b},  // the line naming the asset wins
      {"SHA2-256= " + a + "\n", a},
      {"SHA2-256= " + std::string(63, 'a') + "\n", ""},
      {"", ""},
  };
  for (const auto& d : dgsts) EXPECT_EQ(engine::digestFromFile(d.text, "asset.zip").value_or(""), d.want) << d.text;

  // The token needs a dot, so the lone 7 gives nothing. The first token wins over go1.22 on the
  // later line, and a leading v and an -rc1 suffix are kept.
  EXPECT_EQ(components::extractVersionToken("sing-box version 1.8.4\nEnvironment: go1.22"), "1.8.4");
  EXPECT_EQ(components::extractVersionToken("usage: x\nHysteria v2.5.0-rc1 linux"), "v2.5.0-rc1");
  EXPECT_EQ(components::extractVersionToken("no numbers here\n7\n"), "");

  // The suffix is compared without regard to case. An ending that is not recognised, such as
  // .tar.xz, counts as a raw file rather than an error.
  EXPECT_EQ(engine::archiveFormatOf("https://h/x.TGZ"), engine::ArchiveFormat::TarGz);
  EXPECT_EQ(engine::archiveFormatOf("https://h/x.tar.gz"), engine::ArchiveFormat::TarGz);
  EXPECT_EQ(engine::archiveFormatOf("https://h/x.Zip"), engine::ArchiveFormat::Zip);
  EXPECT_EQ(engine::archiveFormatOf("https://h/x.tar.xz"), engine::ArchiveFormat::Raw);

  // The MIPS rows are those of the cores; the other components have none.
  for (const char* name : {"ssr", "ss-rust", "microsocks"}) {
    auto r = components::resolveAsset(name, "linux", "mipsle");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(Is(r.error(), components::kUnsupported)) << name;
  }
  // A known component without an asset is told apart from an unknown name: the first gives
  // kUnsupported, the second kUnknown.
  EXPECT_FALSE(components::resolveAsset("ss-rust", "linux", "amd64").has_value());
  EXPECT_TRUE(Is(components::resolveAsset("nope", "linux", "amd64").error(), components::kUnknown));
  // A choice carries either a fixed address in url or, as for geoview, a pattern to be matched
  // against the asset names of a release.
  EXPECT_EQ(components::resolveAsset("xray", "linux", "arm64")->url,
            kGH + "XTLS/Xray-core/releases/latest/download/Xray-linux-arm64-v8a.zip");
  EXPECT_EQ(components::resolveAsset("geoview", "linux", "arm64")->pattern, "(?i)geoview.*linux.*(arm64|aarch64)");
}

TEST_F(ComponentsTest, InstallsZipTarGzAndRawAssetsThroughTheMirror) {
  serveSingBox("1.9.3");
  // The digest file sits at the asset's address plus .dgst. Its first line belongs to another file
  // and holds another digest, so the update passes only if the line that names the asset is used.
  mirror.on(at(kSingBoxURL + ".dgst"),
            FakeReply::text("SHA2-256= " + std::string(64, '0') + "  other.tar.gz\nSHA2-256= " + ids::sha256Hex(asset) +
                            "  sing-box-1.9.3-linux-amd64.tar.gz\n"));
  // A Windows-style name inside the zip is installed under the plain name.
  mirror.on(at(kXrayURL), FakeReply::text(makeZip({{"README.md", "r"}, {"xray.exe", script("Xray 25.1.30 (Xray)"), 0755}})));
  // The raw asset arrives by a redirect, gzip-compressed.
  mirror.on(at(kHysteriaURL), FakeReply::redirect(302, mirror.url("/assets/hy")));
  // The version is found only if the gzip layer was removed before the install, because the shell
  // cannot run the compressed bytes.
  mirror.on("/assets/hy", FakeReply::text(gzipped(script("Hysteria v2.5.0"))));

  Manager m = manager();
  auto sb = m.Update("sing-box");
  ASSERT_TRUE(sb.has_value()) << sb.error().message();
  EXPECT_EQ(sb->Version, "1.9.3");
  EXPECT_TRUE(sb->Installed);
  EXPECT_EQ(sb->Path, bin("sing-box"));
  // Only the wanted member leaves the archive, and a finished update leaves neither the part nor
  // its marker.
  EXPECT_FALSE(files::exists(bin("LICENSE")));
  EXPECT_FALSE(files::exists(bin("sing-box.download")));
  EXPECT_FALSE(files::exists(bin("sing-box.download.meta")));
  // The release cache answered: the API was not asked.
  EXPECT_EQ(mirror.count("/https://api.github.com/repos/SagerNet/sing-box/releases/latest"), 0u);

  // No digest file is registered for xray or hysteria, and they install all the same.
  auto xr = m.Update("xray");
  ASSERT_TRUE(xr.has_value()) << xr.error().message();
  EXPECT_EQ(xr->Version, "25.1.30");
  auto hy = m.Update("hysteria");
  ASSERT_TRUE(hy.has_value()) << hy.error().message();
  EXPECT_EQ(hy->Version, "v2.5.0");
  // The word struct is needed because stat also names a function. A raw download carries no file
  // mode, so 0755 must come from the install step; the mask drops the file type bits.
  struct stat st {};
  ASSERT_EQ(::stat(bin("hysteria").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);

  auto list = m.List();
  // The list has a fixed order that does not depend on what is installed. The tests rely on these
  // positions: 0 is xray, 1 sing-box, 6 ss-rust and 7 microsocks.
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0].Name, "xray");
  EXPECT_TRUE(list[0].Installed);
  EXPECT_EQ(list[1].Version, "1.9.3");
  EXPECT_FALSE(list[3].Installed);
  EXPECT_FALSE(list[6].Supported);  // ss-rust: never online
  EXPECT_EQ(list[7].DownloadURL, kGH + "rofl0r/microsocks/releases");
}

// Installs 1.0.0, then serves one bad release after another and compares the binary byte for byte
// after each. The cases share the mirror and build on each other's replies, so their order
// matters: the second removes the digest file for those after it, and the last spoils the release
// document that the earlier ones need.
TEST_F(ComponentsTest, FailuresNeverTouchTheWorkingBinary) {
  serveSingBox("1.0.0");
  Manager m = manager();
  ASSERT_TRUE(m.Update("sing-box").has_value());
  const std::string working = *files::readFile(bin("sing-box"));

  struct Case {
    const char* what;
    std::function<void()> serve;
    const char* error;
    const ErrorKind* kind = nullptr;  // kept as the cause, whatever the message
  };
  // A well-formed archive with a working binary, so the digest is the only reason to refuse it.
  const std::string other = makeTarGz({{"sing-box", script("sing-box version 2.0.0"), 0755}});
  // Past the first member's header, so that only the extraction notices the cut.
  std::string noise;
  // A fixed pseudo-random sequence that gzip can hardly shrink, so half of the compressed archive
  // still ends deep inside the member. The uint32_t arithmetic wraps by definition, which makes
  // the bytes the same on each run. The shift takes higher bits because the low bits of such a
  // generator repeat after short periods.
  for (uint32_t x = 1; noise.size() < 256 * 1024;) noise.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 16));
  const std::string long_ = makeTarGz({{"sing-box", script("sing-box version 2.0.0") + "#" + noise, 0755}});
  const Case cases[] = {
      {"digest mismatch",
       [&] {
         // The digest is that of the archive served at the start, while the mirror now sends the
         // other one.
         mirror.on(at(kSingBoxURL), FakeReply::text(other));
         mirror.on(at(kSingBoxURL + ".dgst"), FakeReply::text("SHA256=" + ids::sha256Hex(asset) + "\n"));
       },
       "SHA256 校验失败: got ", &engine::kDigestMismatch},
      {"html instead of an archive",
       [&] {
         // With a 404 for the digest file the update goes on to look at the content itself, which
         // is the check wanted here and in the cases below.
         mirror.on(at(kSingBoxURL + ".dgst"), FakeReply::text("", 404));
         mirror.on(at(kSingBoxURL), FakeReply::text("<html><body>rate limited</body></html>"));
       },
       "下载内容校验失败: gzip 解析失败（可能已损坏）"},
      {"archive without the binary",
       [&] { mirror.on(at(kSingBoxURL), FakeReply::text(makeTarGz({{"README", "r"}}))); },
       "解压/安装失败: 压缩包内未找到 sing-box", &engine::kNotInArchive},
      {"truncated gzip", [&] { mirror.on(at(kSingBoxURL), FakeReply::text(long_.substr(0, long_.size() / 2))); },
       "解压/安装失败"},
      {"missing asset", [&] { mirror.on(at(kSingBoxURL), FakeReply::text("no", 404)); }, "下载失败: HTTP 404"},
      {"foreign address in the release answer",
       [&] {
         // The asset name is the right one, so the address outside the component's repository is
         // the only thing to object to.
         mirror.on(at(kCache + "sing-box-release-api.json"),
                   FakeReply::text(releaseDoc("sing-box-1.9.3-linux-amd64.tar.gz", "https://evil.example/sing-box-x-linux-amd64.tar.gz")));
       },
       "不属于 SagerNet/sing-box"},
  };
  for (const auto& k : cases) {
    k.serve();
    auto r = m.Update("sing-box");
    ASSERT_FALSE(r.has_value()) << k.what;
    EXPECT_THAT(r.error().message(), HasSubstr(k.error)) << k.what;
    if (k.kind != nullptr) {
      EXPECT_TRUE(Is(r.error(), *k.kind)) << k.what;
    }
    EXPECT_EQ(*files::readFile(bin("sing-box")), working) << k.what;
    EXPECT_FALSE(files::exists(bin("sing-box.download"))) << k.what;
  }
  EXPECT_EQ(m.List()[1].Version, "1.0.0");
}

TEST_F(ComponentsTest, StalledAndBrokenOffDownloadsResume) {
  installFakeEngine(dir.path(), "hysteria");
  const std::string working = *files::readFile(bin("hysteria"));
  // The literal is split because E is a hex digit and would be read as part of the \x7f escape.
  // The body starts like an ELF executable and is 4 + 204800 = 204804 bytes long.
  std::string body = "\x7f" "ELF" + std::string(200 * 1024, 'e');
  // A stall: a little, then nothing. Cut by the low-speed guard, attempt after attempt.
  FakeReply stall = FakeReply::text(body);
  stall.hangAfter = 1000;
  mirror.on(at(kHysteriaURL), stall);
  // The floor is set far above what 1000 bytes in a 300 ms window can reach, so the guard has to
  // cut each attempt.
  opts.minRate = 1 << 20;
  Manager m = manager();
  auto stalled = m.Update("hysteria");
  ASSERT_FALSE(stalled.has_value());
  EXPECT_THAT(stalled.error().message(), StartsWith("下载中断: 低速熔断：近 300ms 平均 "));
  EXPECT_EQ(*files::readFile(bin("hysteria")), working);
  // A stalled download is requested five times in all before Update gives up.
  EXPECT_EQ(mirror.count(at(kHysteriaURL)), 5u);

  // Broken off after 64 KiB by a server without ranges: the partial file and
  // its marker (the address and the reply's ETag) stay for the next attempt.
  FakeReply broken = FakeReply::text(body);
  broken.headers = {{"ETag", "\"v1\""}};
  broken.closeAfter = 64 * 1024;
  mirror.on(at(kHysteriaURL), broken);
  // With the floor this low the closed connection ends the attempt, not the speed guard. The new
  // options need a new Manager.
  opts.minRate = 1;
  Manager m2 = manager();
  auto cut = m2.Update("hysteria");
  ASSERT_FALSE(cut.has_value());
  EXPECT_THAT(cut.error().message(), StartsWith("下载中断: "));
  // The retries get the body from its start again and break off at the same place. The exact size
  // shows that such a reply is not appended to the part already there.
  EXPECT_EQ(files::fileSize(bin("hysteria.download")), 64 * 1024);
  EXPECT_EQ(files::readFile(bin("hysteria.download.meta")).value_or(""), mirror.url(at(kHysteriaURL)) + "\n\"v1\"\n");
  EXPECT_EQ(*files::readFile(bin("hysteria")), working);

  // The next update asks for the rest only, while the ETag still holds.
  FakeReply full = FakeReply::text(body);
  full.headers = {{"ETag", "\"v1\""}};
  full.ranges = true;
  mirror.on(at(kHysteriaURL), full);
  auto done = m2.Update("hysteria");
  ASSERT_TRUE(done.has_value()) << done.error().message();
  std::string range, ifRange;
  // The mirror has recorded the earlier attempts as well. The loop overwrites its results, so the
  // headers of the last request remain.
  for (const auto& r : mirror.requests()) {
    if (r.path == at(kHysteriaURL)) {
      range = r.header("Range");
      ifRange = r.header("If-Range");
    }
  }
  // Offsets count from 0, so a part of 64 * 1024 = 65536 bytes continues at byte 65536. The
  // remaining 139268 bytes complete the 204804.
  EXPECT_EQ(range, "bytes=65536-");
  EXPECT_EQ(ifRange, "\"v1\"");
  EXPECT_EQ(*files::readFile(bin("hysteria")), body);
  EXPECT_FALSE(files::exists(bin("hysteria.download.meta")));
}

TEST_F(ComponentsTest, RetriesBusyServersAndBoundsRedirects) {
  std::atomic<int> calls{0};
  const std::string zip = makeZip({{"xray", script("Xray 1.2.3"), 0755}});
  mirror.on(at(kXrayURL), [&](const SeenRequest&) {
    // The counter is raised in the condition before the status is chosen, so the first call
    // answers 503, the second 429 and the third the archive. It is atomic because the handler need
    // not run on the test's thread.
    return ++calls <= 2 ? FakeReply::text("busy", calls == 1 ? 503 : 429) : FakeReply::text(zip);
  });
  Manager m = manager();
  auto ok = m.Update("xray");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(calls.load(), 3);

  // A mirror that keeps redirecting: the tenth redirect is refused.
  for (int i = 0; i < 20; ++i) {
    mirror.on("/loop/" + std::to_string(i), FakeReply::redirect(302, mirror.url("/loop/" + std::to_string(i + 1))));
  }
  mirror.on(at(kXrayURL), FakeReply::redirect(302, mirror.url("/loop/0")));
  auto loop = m.Update("xray");
  ASSERT_FALSE(loop.has_value());
  EXPECT_THAT(loop.error().message(), HasSubstr("重定向次数过多"));
  // The asset's own address gives the first redirect, to /loop/0, so redirect n leads to
  // /loop/(n-1). Nine are followed and reach /loop/8, whose answer is the tenth. The count of 1
  // there also shows that the refusal is not retried.
  EXPECT_EQ(mirror.count("/loop/9"), 0u);
  EXPECT_EQ(mirror.count("/loop/8"), 1u);

  auto unknown = m.Update("nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(Is(unknown.error(), components::kUnknown));
}

TEST_F(ComponentsTest, VersionRunsOnceUntilTheBinaryChanges) {
  const std::string counter = dir.path() + "/runs";
  // The script adds a line to the counter file on each run, so the file shows how often the
  // manager really started the binary.
  writeFileMode(bin("microsocks"), "#!/bin/sh\necho run >> " + counter + "\necho 'MicroSocks 1.0.4'\n", 0755);
  Manager m = manager();
  EXPECT_EQ(m.List()[7].Version, "1.0.4");
  EXPECT_EQ(m.List()[7].Version, "1.0.4");
  EXPECT_EQ(*files::readFile(counter), "run\n");
  // A binary that prints nothing and fails is asked with the next argument.
  writeFileMode(bin("microsocks"),
                "#!/bin/sh\necho \"$1\" >> " + counter + "\n[ \"$1\" = -h ] && echo 'microsocks 1.0.5'\nexit 1\n",
                0755);
  // Replacing the file makes the remembered version stale, so List runs the binary again.
  EXPECT_EQ(m.List()[7].Version, "1.0.5");
  // The arguments are tried in the order -v, --version, -h until one yields a version. The script
  // exits with 1 even for -h, so the output counts and not the exit status.
  EXPECT_EQ(*files::readFile(counter), "run\n-v\n--version\n-h\n");
}

TEST_F(ComponentsTest, EndpointsReportAndRecordUpdates) {
  serveSingBox("1.9.3");
  Manager m = manager();
  ApiServer api;
  // The manager is handed over before the server starts.
  api.deps().components = &m;
  api.start();
  auto c = api.login();

  auto list = c->get("/api/components");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json()["components"].size(), 8u);
  // Nothing is installed yet, and the version member is then left out instead of being sent empty.
  EXPECT_EQ(list.json()["components"][0].contains("version"), false);

  auto unknown = c->post("/api/components/nope/update", "");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json()["error"], "未知组件");
  auto unsupported = c->post("/api/components/ss-rust/update", "");
  EXPECT_EQ(unsupported.status, 400);
  EXPECT_EQ(unsupported.json()["error"], "当前平台不支持该组件的在线更新，请手动放置二进制");
  // The mirror has no release for this component, so the update starts and fails: that is a 500,
  // while names that cannot be updated at all get a 400.
  auto failed = c->post("/api/components/chinadns-ng/update", "");
  EXPECT_EQ(failed.status, 500);
  auto ok = c->post("/api/components/sing-box/update", "");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["component"]["version"], "1.9.3");
  // This client has not logged in, unlike c, and is turned away even for an update that has just
  // worked.
  EXPECT_EQ(api.client()->post("/api/components/sing-box/update", "").status, 401);

  auto lines = api.diary().Read(50);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("组件 sing-box 更新完成（版本 1.9.3）"));
  EXPECT_THAT(all, HasSubstr("组件 chinadns-ng 更新失败: "));
  // A request refused with a 400 is recorded in the diary too.
  EXPECT_THAT(all, HasSubstr("组件 nope 更新失败: 未知组件"));
}

// A partial download is continued only with the part's validator, so that a
// release published between two attempts never splices two builds.
TEST_F(ComponentsTest, ResumesOnlyThePartOfTheSameRelease) {
  // Both builds have the same length and differ only in their filling, so a file spliced from the
  // two would have the right size. Only comparing the content reveals it.
  const std::string v1 = "\x7f" "ELF" + std::string(200 * 1024, '1');
  const std::string v2 = "\x7f" "ELF" + std::string(200 * 1024, '2');
  auto reply = [](const std::string& body, std::vector<std::pair<std::string, std::string>> headers) {
    FakeReply r = FakeReply::text(body);
    r.headers = std::move(headers);
    return r;
  };
  const std::string path = at(kHysteriaURL);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> first;   // headers of the reply that breaks off
    std::vector<std::pair<std::string, std::string>> second;  // headers of the new release's reply
    bool sameRelease;                                         // the second reply is of the first's build
    bool marked;                                              // a validator was kept, and a range asked for
  };
  // The two flags are independent. With a new ETag a range is asked for, yet the whole new build
  // must be installed. A weak ETag does not promise identical bytes, so it cannot serve as a
  // validator for a range; no marker is kept and the download starts from the beginning.
  const Case cases[] = {
      {"same ETag", {{"ETag", "\"a\""}}, {{"ETag", "\"a\""}}, true, true},
      {"new ETag", {{"ETag", "\"a\""}}, {{"ETag", "\"b\""}}, false, true},
      {"same Last-Modified", {{"Last-Modified", "Mon, 01 Dec 2026 10:00:00 GMT"}},
       {{"Last-Modified", "Mon, 01 Dec 2026 10:00:00 GMT"}}, true, true},
      {"new Last-Modified", {{"Last-Modified", "Mon, 01 Dec 2026 10:00:00 GMT"}},
       {{"Last-Modified", "Tue, 02 Dec 2026 10:00:00 GMT"}}, false, true},
      {"weak ETag only", {{"ETag", "W/\"a\""}}, {{"ETag", "W/\"b\""}}, false, false},
      {"no validator", {}, {}, false, false},
  };
  opts.minRate = 1;
  for (const auto& c : cases) {
    // Each case gets its own directory, so no part or marker carries over from the case before.
    TempDir d;
    Manager m(d.path(), mirror.base(), opts);
    FakeReply broken = reply(v1, c.first);
    broken.closeAfter = 64 * 1024;
    mirror.on(path, broken);
    ASSERT_FALSE(m.Update("hysteria").has_value()) << c.what;
    EXPECT_EQ(files::exists(d.path() + "/bin/hysteria.download.meta"), c.marked) << c.what;

    // The same body when the validator held, the next release otherwise.
    const std::string& now = c.sameRelease ? v1 : v2;
    FakeReply full = reply(now, c.second);
    full.ranges = true;
    // Remembers where the second update begins, so that the requests of the broken-off attempts
    // are not searched for a Range header.
    const size_t before = mirror.requests().size();
    mirror.on(path, full);
    auto done = m.Update("hysteria");
    ASSERT_TRUE(done.has_value()) << c.what << ": " << done.error().message();
    // A plain comparison under EXPECT_TRUE keeps a failure from printing two bodies of 200 KiB.
    EXPECT_TRUE(files::readFile(d.path() + "/bin/hysteria").value_or("") == now) << c.what << ": spliced";
    std::string range;
    for (size_t i = before; i < mirror.requests().size(); ++i) {
      if (mirror.requests()[i].path == path) range = mirror.requests()[i].header("Range");
    }
    EXPECT_EQ(range.empty(), !c.marked) << c.what << ": " << range;
  }

  // A server that ignores If-Range and sends the rest of another build: the
  // part is dropped and the download starts over.
  {
    TempDir d;
    Manager m(d.path(), mirror.base(), opts);
    FakeReply broken = reply(v1, {{"ETag", "\"a\""}});
    broken.closeAfter = 64 * 1024;
    mirror.on(path, broken);
    ASSERT_FALSE(m.Update("hysteria").has_value());
    // Answers a range with the tail of the other build under its new ETag. That reply looks like a
    // valid continuation except for the ETag, which differs from the marker's. A request without a
    // range gets the whole second build, which lets the fresh start succeed.
    mirror.on(path, [&](const SeenRequest& r) {
      FakeReply out = reply(v2, {{"ETag", "\"b\""}});
      if (!r.header("Range").empty()) {
        out.status = 206;
        out.body = v2.substr(64 * 1024);
        // The last position is inclusive, hence size - 1: here bytes 65536-204803/204804.
        out.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", 64 * 1024, v2.size() - 1, v2.size()));
      }
      return out;
    });
    auto done = m.Update("hysteria");
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_TRUE(files::readFile(d.path() + "/bin/hysteria").value_or("") == v2) << "spliced";
  }

  // A reply that never began leaves no marker behind.
  TempDir d;
  Manager m(d.path(), mirror.base(), opts);
  mirror.on(path, FakeReply::text("no", 404));
  ASSERT_FALSE(m.Update("hysteria").has_value());
  EXPECT_FALSE(files::exists(d.path() + "/bin/hysteria.download.meta"));
  EXPECT_FALSE(files::exists(d.path() + "/bin/hysteria.download"));
}

// In both archives a later member would also fit the name but prints 6.6.6, so an extraction that
// went on and overwrote the first match would show in the version. In the zip, even the exact name
// must not replace the earlier xray.exe.
TEST_F(ComponentsTest, TheFirstMemberOfTheNameIsInstalled) {
  struct Case {
    const char* name;
    std::string archive;
    const char* component;
    std::string asset;
    std::string want;
  };
  const Case cases[] = {
      {"tar.gz",
       makeTarGz({{"sing-box-1.9.3-linux-amd64/sing-box", script("sing-box version 1.9.3"), 0755},
                  {"extra/sing-box", script("sing-box version 6.6.6"), 0755}}),
       "sing-box", kSingBoxURL, "1.9.3"},
      {"zip, the Windows name first",
       makeZip({{"xray.exe", script("Xray 25.1.30 (Xray)"), 0755}, {"xray", script("Xray 6.6.6 (Xray)"), 0755}}),
       "xray", kXrayURL, "25.1.30"},
  };
  for (const auto& c : cases) {
    // Provides the release document that sing-box needs; the next line then replaces its archive.
    // For xray this has no effect.
    serveSingBox("1.9.3");
    mirror.on(at(c.asset), FakeReply::text(c.archive));
    Manager m = manager();
    auto r = m.Update(c.component);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Version, c.want) << c.name;
  }
}

// Which asset of a release each platform row picks.
TEST(ComponentsUnits, AssetChoiceByPlatform) {
  const std::vector<std::string> singBox = {
      "sing-box-1.10.1-android-arm64.tar.gz", "sing-box-1.10.1-linux-386.tar.gz",
      "sing-box-1.10.1-linux-amd64.tar.gz",   "sing-box-1.10.1-linux-arm64.tar.gz",
      "sing-box-1.10.1-linux-armv5.tar.gz",   "sing-box-1.10.1-linux-armv7.tar.gz",
      "sing-box-1.10.1-windows-amd64.zip",
  };
  const std::vector<std::string> geoview = {"geoview-darwin-arm64", "geoview-linux-amd64", "geoview-linux-arm64",
                                            "geoview-windows-amd64.exe"};
  struct Case {
    const char* component;
    const char* os;
    const char* arch;
    const std::vector<std::string>* names;
    std::string want;
    engine::ArchiveFormat format;
  };
  const Case cases[] = {
      {"sing-box", "linux", "amd64", &singBox, "sing-box-1.10.1-linux-amd64.tar.gz", engine::ArchiveFormat::TarGz},
      {"sing-box", "linux", "arm64", &singBox, "sing-box-1.10.1-linux-arm64.tar.gz", engine::ArchiveFormat::TarGz},
      {"sing-box", "linux", "arm", &singBox, "sing-box-1.10.1-linux-armv7.tar.gz", engine::ArchiveFormat::TarGz},
      {"sing-box", "windows", "amd64", &singBox, "sing-box-1.10.1-windows-amd64.zip", engine::ArchiveFormat::Zip},
      {"geoview", "linux", "arm64", &geoview, "geoview-linux-arm64", engine::ArchiveFormat::Raw},
      {"geoview", "windows", "amd64", &geoview, "geoview-windows-amd64.exe", engine::ArchiveFormat::Raw},
  };
  for (const auto& c : cases) {
    auto choice = components::resolveAsset(c.component, c.os, c.arch);
    ASSERT_TRUE(choice.has_value()) << c.component << " " << c.arch;
    // These components have no fixed address, so the pattern alone decides.
    ASSERT_TRUE(choice->url.empty());
    re2::RE2 re(choice->pattern);
    std::string got;
    for (const auto& n : *c.names) {
      // PartialMatch is not anchored, so a pattern may match in the middle of a name.
      if (re2::RE2::PartialMatch(n, re)) {
        got = n;
        break;
      }
    }
    EXPECT_EQ(got, c.want) << c.component << " " << c.os << "/" << c.arch;
    EXPECT_EQ(choice->format, c.format) << c.component << " " << c.os << "/" << c.arch;
  }
  // Named files keep the format their names say.
  EXPECT_EQ(components::resolveAsset("hysteria", "linux", "arm64")->format, engine::ArchiveFormat::Raw);
  EXPECT_EQ(components::resolveAsset("xray", "linux", "arm")->format, engine::ArchiveFormat::Zip);
}

// A release answer whose members have other types is an error like any other:
// the call answers with it, the diary says so, and the next update runs.
TEST_F(ComponentsTest, AMalformedReleaseAnswerLeavesTheComponentUsable) {
  Manager m = manager();
  ApiServer api;
  api.deps().components = &m;
  api.start();
  auto c = api.login();
  // The wrong types sit at three depths: a number as the name, an object as the address, and an
  // object where the asset array belongs.
  const std::string bad[] = {
      R"({"assets":[{"name":7,"browser_download_url":"x"}]})",
      R"({"assets":[{"name":"sing-box-1.9.3-linux-amd64.tar.gz","browser_download_url":{"u":1}}]})",
      R"({"assets":{"name":"x"}})",
  };
  for (const std::string& doc : bad) {
    // The release information can come from three places. All of them get the bad document, so a
    // fallback cannot hide the error.
    mirror.on(at(kCache + "sing-box-release-api.json"), FakeReply::text(doc));
    mirror.on(at(kCache + "sing-box-pre-release-api.json"), FakeReply::text(doc));
    mirror.on("/https://api.github.com/repos/SagerNet/sing-box/releases/latest", FakeReply::text(doc));
    auto r = c->post("/api/components/sing-box/update", "");
    EXPECT_EQ(r.status, 500) << doc;
    // Stops here if the body is empty, because parsing it as JSON below would throw.
    ASSERT_FALSE(r.body.empty()) << doc;
    EXPECT_THAT(r.json()["error"].get<std::string>(), StartsWith("获取最新版本信息失败: 发布信息格式无效: ")) << doc;
  }
  // Calls the manager directly, since the error kind cannot be seen through the HTTP answer.
  auto direct = m.Update("sing-box");
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(Is(direct.error(), components::kBadRelease)) << direct.error().message();

  // Only the first of the three places is repaired, which is enough for the next update to
  // succeed.
  serveSingBox("1.9.3");
  auto ok = c->post("/api/components/sing-box/update", "");
  EXPECT_EQ(ok.status, 200) << ok.body;
  std::string all;
  for (const auto& l : api.diary().Read(50)) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("组件 sing-box 更新失败: 获取最新版本信息失败: 发布信息格式无效"));
}

// A host that cannot be reached: what failed and what to do, in words, with
// the transport's own text kept after them.
TEST_F(ComponentsTest, AnUnreachableHostSaysWhatToDo) {
  // The injected lookup fails for each name, so the test does not depend on the network or the
  // machine's DNS. The resolver is declared ahead of the managers in the loop and outlives them.
  net::Resolver resolver(net::Resolver::Options{.maxThreads = 2, .lookup = [](const std::string&) {
                                                  net::LookupResult r;
                                                  r.error = "temporary failure in name resolution";
                                                  return r;
                                                }});
  opts.resolver = &resolver;
  // Without a release cache, sing-box turns to the GitHub API for its release information, and
  // that host is then the one named in the error.
  opts.releaseCache.clear();
  // A loopback port that nothing listens on stands in for a dead mirror.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port is still zero in the zeroed address, which asks the kernel for a free one;
  // getsockname reads back which it was. Once the socket is closed, connections to that port are
  // refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ::close(fd);
  const std::string deadMirror = fmt::format("http://127.0.0.1:{}/", ntohs(sa.sin_port));
  struct Case {
    const char* component;
    std::string mirror;
    std::string prefix;
    std::string cause;
  };
  // An empty mirror means a direct download: the message names the GitHub host and suggests
  // turning a mirror on. With a mirror set, it names the mirror and suggests changing it or
  // turning it off. That address is numeric and needs no lookup, so the failure comes from the
  // dial.
  const Case cases[] = {
      {"xray", "", "无法连接 github.com，可在组件页启用下载镜像: ", "lookup github.com: temporary failure in name resolution"},
      {"sing-box", "", "无法连接 api.github.com，可在组件页启用下载镜像: ", "lookup api.github.com: "},
      {"hysteria", deadMirror, "无法连接下载镜像 127.0.0.1，可在组件页更换或关闭镜像: ", "dial tcp 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    Manager m(dir.path(), c.mirror, opts);
    auto r = m.Update(c.component);
    ASSERT_FALSE(r.has_value()) << c.component;
    EXPECT_THAT(r.error().message(), StartsWith(c.prefix)) << c.component;
    EXPECT_THAT(r.error().message(), HasSubstr(c.cause)) << c.component;
    // The kind must survive under the reworded message, so that callers can recognise the case
    // without reading the text.
    EXPECT_TRUE(Is(r.error(), http::kUnreachable)) << c.component;
  }
}

}  // namespace
}  // namespace vostrel::testing
