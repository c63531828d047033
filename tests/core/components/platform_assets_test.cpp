// Which release file each processor gets: the platform read from cpuinfo
// texts of real router processors, and the asset picked by a real update
// out of release answers that list every file the projects' release builds
// publish (all operating systems, architectures and variants).
#include <re2/re2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "core/components/manager.h"
#include "base/ids.h"
#include "core/engine/installer.h"
#include "core/xray/manager.h"
#include "support/cores.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace vostrel::testing {
namespace {

using namespace std::chrono_literals;
using engine::CPUProbe;
using engine::Platform;

// ---- cpuinfo of real processors -------------------------------------------------------------

// MT7621 (1004Kc): no FPU; the kernel emulates it.
const char* kMT7621 =
    "system type\t\t: MediaTek MT7621 ver:1 eco:3\n"
    "machine\t\t\t: Xiaomi Mi Router 4A Gigabit Edition\n"
    "processor\t\t: 0\n"
    "cpu model\t\t: MIPS 1004Kc V2.15\n"
    "BogoMIPS\t\t: 586.13\n"
    "wait instruction\t: yes\n"
    "isa\t\t\t: mips1 mips2 mips32r1 mips32r2\n"
    "ASEs implemented\t: mips16 dsp mt\n"
    "Options implemented\t: tlb 4kex 4k_cache prefetch mcheck ejtag llsc pindexed_dcache userlocal vint perf_cntr_intr_bit perf\n"
    "shadow register sets\t: 1\n";
// QCA9558 (74Kc): an FPU, named after the model and among the options.
const char* kQCA9558 =
    "system type\t\t: Qualcomm Atheros QCA9558 ver 1 rev 0\n"
    "processor\t\t: 0\n"
    "cpu model\t\t: MIPS 74Kc V5.0  FPU V0.0\n"
    "isa\t\t\t: mips1 mips2 mips32r1 mips32r2\n"
    "Options implemented\t: tlb 4kex 4k_cache prefetch mcheck ejtag llsc dc_aliases userlocal vint perf_cntr_intr_bit fpu 32fpr\n";
// A MIPS kernel that says outright that it emulates.
const char* kEmulatorLine =
    "cpu model\t\t: MIPS 24KEc V5.0\n"
    "FPU emulator\t\t: yes\n"
    "Options implemented\t: tlb 4kex 4k_cache prefetch mcheck ejtag llsc\n";
// Cortex-A7: ARMv7 with VFPv4.
const char* kCortexA7 =
    "processor\t: 0\nmodel name\t: ARMv7 Processor rev 5 (v7l)\nBogoMIPS\t: 48.00\n"
    "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt vfpd32 lpae evtstrm\n"
    "CPU implementer\t: 0x41\nCPU architecture: 7\nCPU variant\t: 0x0\nCPU part\t: 0xc07\n";
// ARM1176JZF-S: the kernel says "7", but the VFP is version 2: Go's level 6.
const char* kARM1176 =
    "processor\t: 0\nmodel name\t: ARMv6-compatible processor rev 7 (v6l)\n"
    "Features\t: half thumb fastmult vfp edsp java tls\n"
    "CPU implementer\t: 0x41\nCPU architecture: 7\nCPU part\t: 0xb76\n";
// ARM926EJ-S: ARMv5, no VFP.
const char* kARM926 =
    "processor\t: 0\nmodel name\t: ARM926EJ-S rev 5 (v5l)\n"
    "Features\t: swp half thumb fastmult edsp java\n"
    "CPU implementer\t: 0x41\nCPU architecture: 5TEJ\nCPU part\t: 0x926\n";

// Each row feeds a cpuinfo text to engine::platformFrom as plain data, so every processor can be
// tried on any build machine. The architecture has to come back unchanged, while the FPU,
// emulation and ARM level are worked out from the text and the emulation flag.
TEST(PlatformProbe, FloatingPointAndArmLevelFromCpuinfo) {
  struct Case {
    const char* what;
    const char* arch;
    const char* cpuinfo;
    // Evidence of emulation that does not come from the cpuinfo text. The same MT7621 text is
    // expected to give emulated = true with this flag and false without it.
    bool kernelEmulates;
    // No row expects both fpu and emulated: emulation stands in for a missing FPU. Keeping the two
    // apart matters later, because a processor without an FPU still prefers a soft-float file but
    // can fall back to a hard-float one if the kernel emulates.
    bool fpu;
    bool emulated;
    // Only the arm rows move this away from 7. MIPS and x86-64 rows expect 7 as well, so the field
    // says nothing about those processors.
    int armLevel;
  };
  // The ARM rows show why the architecture line is not enough. Cortex-A7 and ARM1176 both print
  // "CPU architecture: 7", yet the second, whose features list vfp but no vfpv3, must give 6.
  // ARM926 prints "5TEJ", which must still be read as 5. The last row passes a MIPS text without
  // an FPU to amd64 and expects fpu = true, so a probe that read it there would fail.
  const Case cases[] = {
      {"MT7621, emulator counters present", "mipsle", kMT7621, true, false, true, 7},
      {"MT7621, no sign of emulation", "mipsle", kMT7621, false, false, false, 7},
      {"QCA9558", "mips", kQCA9558, false, true, false, 7},
      {"FPU emulator line", "mipsle", kEmulatorLine, false, false, true, 7},
      {"unreadable cpuinfo on MIPS: soft-float is safe", "mipsle", "", false, false, false, 7},
      {"Cortex-A7", "arm", kCortexA7, false, true, false, 7},
      {"ARM1176", "arm", kARM1176, false, true, false, 6},
      {"ARM926", "arm", kARM926, false, false, false, 5},
      {"x86-64 ignores cpuinfo", "amd64", kMT7621, false, true, false, 7},
  };
  for (const auto& c : cases) {
    Platform p = engine::platformFrom("linux", c.arch, CPUProbe{c.cpuinfo, c.kernelEmulates});
    EXPECT_EQ(p.arch, c.arch) << c.what;
    EXPECT_EQ(p.fpu, c.fpu) << c.what;
    EXPECT_EQ(p.fpuEmulated, c.emulated) << c.what;
    EXPECT_EQ(p.armLevel, c.armLevel) << c.what;
  }
  // The build this runs on is one of the router forms or the desktop.
  const std::string_view host = engine::buildArch();
  EXPECT_TRUE(host == "amd64" || host == "arm64" || host == "mipsle") << host;
  // Only the architecture is compared, since the FPU and ARM level depend on the machine that runs
  // the test.
  EXPECT_EQ(engine::hostPlatform().arch, host);
}

// ---- what the projects publish ----------------------------------------------------------------

// Xray: "Xray-" + the friendly name of every row of the release matrix, each
// with its digest file; the MIPS zips hold "xray" and "xray_softfloat".
std::vector<std::string> xrayAssets() {
  std::vector<std::string> out;
  for (const char* n :
       {"windows-64", "windows-32", "freebsd-64", "freebsd-32", "openbsd-64", "openbsd-32", "linux-64", "linux-32",
        "macos-64", "macos-arm64-v8a", "linux-arm32-v7a", "linux-arm32-v6", "linux-arm32-v5", "android-arm64-v8a",
        "android-amd64", "windows-arm64-v8a", "linux-arm64-v8a", "linux-riscv64", "linux-loong64", "linux-mips64",
        "linux-mips64le", "linux-mips32le", "linux-mips32", "linux-ppc64", "linux-ppc64le", "freebsd-arm64-v8a",
        "freebsd-arm32-v7a", "linux-s390x", "openbsd-arm64-v8a", "openbsd-arm32-v7a"}) {
    out.push_back(std::string("Xray-") + n + ".zip");
    // The digest's name starts with the full name of its zip, so the two differ only at the end. A
    // check on the ".zip" ending, as in serve(), does not take the digest for an archive.
    out.push_back(std::string("Xray-") + n + ".zip.dgst");
  }
  return out;
}

// sing-box: "sing-box-VERSION-os-arch" + "vN" for ARM, "-softfloat" for soft
// MIPS and 386, "-glibc"/"-musl" for the variant builds.
std::vector<std::string> singBoxAssets() {
  // Many names here are beginnings of others: linux-mipsle, linux-mipsle-softfloat and
  // linux-mipsle-softfloat-musl, for example. Big-endian linux-mips exists only as a softfloat
  // build, which is why even a mips platform with an FPU is expected to get that one below.
  std::vector<std::string> out;
  for (const char* n :
       {"linux-amd64", "linux-amd64-glibc", "linux-amd64-musl", "linux-arm64", "linux-arm64-glibc", "linux-arm64-musl",
        "linux-386", "linux-386-glibc", "linux-386-musl", "linux-armv7", "linux-armv7-glibc", "linux-armv7-musl",
        "linux-mipsle-glibc", "linux-mipsle-softfloat-musl", "linux-mips64le-glibc", "linux-riscv64-glibc",
        "linux-riscv64-musl", "linux-loong64-glibc", "linux-loong64-musl", "linux-386-softfloat", "linux-armv5",
        "linux-armv6", "linux-mips-softfloat", "linux-mipsle", "linux-mipsle-softfloat", "linux-mips64-softfloat",
        "linux-mips64le", "linux-mips64le-softfloat", "linux-s390x", "linux-ppc64le", "linux-riscv64", "linux-loong64",
        "windows-amd64-legacy-windows-7", "windows-386-legacy-windows-7", "android-arm64", "android-arm", "android-amd64",
        "android-386"}) {
    // The version is part of the file name, so the name changes with each release and has to be
    // found by an expression over the release answer.
    out.push_back(std::string("sing-box-1.12.4-") + n + ".tar.gz");
  }
  for (const char* n : {"windows-amd64", "windows-386", "windows-arm64"}) {
    out.push_back(std::string("sing-box-1.12.4-") + n + ".zip");
  }
  for (const char* n : {"darwin-amd64", "darwin-arm64", "darwin-amd64-legacy-macos-10.13"}) {
    out.push_back(std::string("sing-box-1.12.4-") + n + ".tar.gz");
  }
  // Packages for the same kind of processor, which no expression may pick: the update expects the
  // executable inside a tar.gz.
  out.push_back("sing-box_1.12.4_linux_mipsel.deb");
  out.push_back("sing-box_1.12.4_openwrt_mipsel_24kc.ipk");
  return out;
}

// Hysteria: "hysteria-os-arch" of every entry of its platform list, and the hashes.
std::vector<std::string> hysteriaAssets() {
  // These names carry no version. For 32-bit ARM there are only linux-arm and linux-armv5, so
  // level 6 has to settle for armv5, and there is no big-endian MIPS file at all.
  std::vector<std::string> out;
  for (const char* n : {"windows-amd64.exe", "windows-amd64-avx.exe", "windows-386.exe", "windows-arm64.exe",
                        "darwin-amd64", "darwin-amd64-avx", "darwin-arm64", "linux-amd64", "linux-amd64-avx",
                        "linux-386", "linux-arm", "linux-armv5", "linux-arm64", "linux-s390x", "linux-mipsle",
                        "linux-mipsle-sf", "linux-riscv64", "linux-loong64", "android-386", "android-amd64",
                        "android-armv7", "android-arm64", "freebsd-amd64", "freebsd-amd64-avx", "freebsd-386",
                        "freebsd-arm", "freebsd-arm64"}) {
    out.push_back(std::string("hysteria-") + n);
  }
  out.push_back("hashes.txt");
  return out;
}

// geoview: one file per row of its build matrix; MIPS only hard-float.
std::vector<std::string> geoviewAssets() {
  return {"geoview-linux-amd64",  "geoview-linux-i386",   "geoview-linux-armv5",     "geoview-linux-armv6",
          "geoview-linux-armv7",  "geoview-linux-arm64",  "geoview-linux-mips",      "geoview-linux-mipsle",
          "geoview-linux-mips64", "geoview-linux-mips64le", "geoview-linux-riscv64", "geoview-windows-amd64.exe",
          "geoview-windows-i386.exe"};
}

// ChinaDNS-NG: "name[+wolfssl[_noasm]]@target@cpu@mode" for every target and
// cpu of its build list.
std::vector<std::string> chinadnsAssets() {
  // The cpu part is easy to match too widely: mips32 also begins mips32r2 and mips32+soft_float,
  // so an expression has to go on to the following "@". The "+" is an operator in regular
  // expressions and must be escaped. ARMv7 appears under both musleabi and musleabihf, and the
  // cases below expect the first.
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"i386-linux-musl", "i686"},
      {"i386-linux-musl", "pentium4"},
      {"x86_64-linux-musl", "x86_64"},
      {"x86_64-linux-musl", "x86_64_v2"},
      {"x86_64-linux-musl", "x86_64_v3"},
      {"x86_64-linux-musl", "x86_64_v4"},
      {"arm-linux-musleabi", "generic+v5t+soft_float"},
      {"arm-linux-musleabi", "generic+v5te+soft_float"},
      {"arm-linux-musleabi", "generic+v6+soft_float"},
      {"arm-linux-musleabi", "generic+v6t2+soft_float"},
      {"arm-linux-musleabi", "generic+v7a"},
      {"arm-linux-musleabihf", "generic+v7a"},
      {"aarch64-linux-musl", "generic+v8a"},
      {"aarch64-linux-musl", "generic+v9a"},
      {"mips-linux-musl", "mips32+soft_float"},
      {"mips-linux-musl", "mips32r2+soft_float"},
      {"mips-linux-musl", "mips32r3+soft_float"},
      {"mips-linux-musl", "mips32r5+soft_float"},
      {"mipsel-linux-musl", "mips32+soft_float"},
      {"mipsel-linux-musl", "mips32r2+soft_float"},
      {"mipsel-linux-musl", "mips32r3+soft_float"},
      {"mipsel-linux-musl", "mips32r5+soft_float"},
      {"mips-linux-musl", "mips32"},
      {"mips-linux-musl", "mips32r2"},
      {"mips-linux-musl", "mips32r3"},
      {"mips-linux-musl", "mips32r5"},
      {"mipsel-linux-musl", "mips32"},
      {"mipsel-linux-musl", "mips32r2"},
      {"mipsel-linux-musl", "mips32r3"},
      {"mipsel-linux-musl", "mips32r5"},
      {"mips64-linux-muslabi64", "mips64r2"},
      {"mips64el-linux-muslabi64", "mips64r2"},
      {"riscv64-linux-musl", "baseline_rv64"},
  };
  std::vector<std::string> out;
  for (const auto& [target, cpu] : targets) {
    // Version order puts the variants before the plain build, so that a
    // loose expression would pick the wrong one.
    std::vector<std::string> names = {"chinadns-ng+wolfssl", "chinadns-ng"};
    // Inserting at the second place gives wolfssl, wolfssl_noasm, plain. Six of the 33 targets get
    // this third name, so the list holds 33 * 2 + 6 = 72 files.
    if (target.starts_with("x86_64") || target.starts_with("aarch64")) names.insert(names.begin() + 1, "chinadns-ng+wolfssl_noasm");
    for (const auto& n : names) out.push_back(n + "@" + target + "@" + cpu + "@fast+lto");
  }
  return out;
}

// ---- the choice, through a real update ------------------------------------------------------------

const std::string kGH = "https://github.com/";
// Ends in a slash because "<component>-release-api.json" is appended directly. serve() registers
// the answers under it and install() hands it to the manager, so both must use the same value. It
// is built from kGH, which therefore has to be defined first.
const std::string kCache = kGH + "example/cache/releases/download/api-cache/";

// An executable's text that names the asset it came from.
std::string script(const std::string& words) { return "#!/bin/sh\n# asset=" + words + "\n"; }
// Raw assets must look like executables.
std::string elf(const std::string& words) { return "\x7f" "ELF\n# asset=" + words + "\n"; }

// One component and what its release publishes. The component name is what Update() and the asset
// table know it by; the binary name is the file expected under bin/ and inside a tar.gz.
struct Project {
  const char* component;
  const char* repo;
  const char* binary;
  std::vector<std::string> assets;
  bool listed;  // found through the release answer (not named exactly)
};

// SetUp() loads one mirror with the releases of all five projects, and install() then runs a real
// update against it for a given platform. Because each served executable carries its asset's name,
// reading the installed file back tells which asset was chosen.
class PlatformAssets : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so a mirror that could not start is
    // reported once and not as a failure of every update.
    ASSERT_TRUE(mirror.error().empty()) << mirror.error();
    // The order is part of the contract: the expected words of each case below are matched to
    // these entries by position.
    projects = {
        {"xray", "XTLS/Xray-core", "xray", xrayAssets(), false},
        {"sing-box", "SagerNet/sing-box", "sing-box", singBoxAssets(), true},
        {"hysteria", "apernet/hysteria", "hysteria", hysteriaAssets(), false},
        {"geoview", "snowie2000/geoview", "geoview", geoviewAssets(), true},
        {"chinadns-ng", "zfl9/chinadns-ng", "chinadns-ng", chinadnsAssets(), true},
    };
    for (const auto& p : projects) serve(p);
  }

  // Every asset of the project at its address; the release answer lists them
  // all. Each asset's executable says which file it came from.
  void serve(const Project& p) {
    nlohmann::json assets = nlohmann::json::array();
    for (const auto& name : p.assets) {
      // The same file is put at the tagged address, which the release answer lists, and at the
      // "latest" address, which can be built from a fixed name alone. An update may reach it
      // either way.
      const std::string tagged = kGH + p.repo + "/releases/download/v9/" + name;
      const std::string latest = kGH + p.repo + "/releases/latest/download/" + name;
      assets.push_back({{"name", name}, {"browser_download_url", tagged}});
      std::string body;
      // The ending alone decides the form of the body. Both float builds go into the zip with
      // different words, "hard" and "soft", because there the choice is made inside the archive
      // and the asset name would not reveal it.
      if (name.ends_with(".zip")) {
        body = makeZip({{"xray", script(name + " hard"), 0755},
                        {"xray_softfloat", script(name + " soft"), 0755},
                        {"geoip.dat", "geo"}});
      } else if (name.ends_with(".tar.gz")) {
        // Cuts the 7 characters of ".tar.gz": sing-box-1.12.4-linux-arm64.tar.gz holds its files
        // under sing-box-1.12.4-linux-arm64/.
        const std::string dir = name.substr(0, name.size() - 7);
        body = makeTarGz({{dir + "/LICENSE", "text"}, {dir + "/" + p.binary, script(name), 0755}});
      } else {
        body = elf(name);
      }
      for (const auto& url : {tagged, latest}) {
        // The whole upstream address, scheme included, is the path on the mirror, since the
        // manager is given the mirror's base to go in front of it.
        mirror.on("/" + url, FakeReply::text(body));
        mirror.on("/" + url + ".dgst", FakeReply::text("", 404));
      }
    }
    // Registered after the loop, when the list of assets is complete.
    mirror.on("/" + kCache + p.component + "-release-api.json",
              FakeReply::text(nlohmann::json{{"tag_name", "v9"}, {"assets", assets}}.dump()));
  }

  // The installed executable's text, or the error of the update.
  std::string install(const Project& p, const Platform& platform) {
    // A fresh directory for each call, so a binary from an earlier platform cannot pass for the
    // result of this one. It is declared before the manager and so outlives it.
    TempDir dir;
    components::Options o;
    o.platform = platform;
    o.releaseCache = kCache;
    o.deadline = 20s;
    components::Manager m(dir.path(), mirror.base(), o);
    auto r = m.Update(p.component);
    // The prefix lets one string carry either outcome, and the caller tells them apart by it.
    if (!r) return "error: " + r.error().message();
    // "missing" covers an update that reports success but leaves no file; it cannot match any
    // expected asset.
    std::string out = files::readFile(dir.path() + "/bin/" + p.binary).value_or("missing");
    // The other float build of a zip is never installed beside it.
    if (files::exists(dir.path() + "/bin/xray_softfloat")) out += " +xray_softfloat";
    // A marker added above comes after the final newline of the asset line, so the caller's
    // ends_with check fails on it.
    return out;
  }

  FakeHTTPServer mirror;
  std::vector<Project> projects;
};

Platform mipsle(bool fpu, bool emulated) {
  Platform p{"linux", "mipsle"};
  p.fpu = fpu;
  p.fpuEmulated = emulated;
  return p;
}
Platform mips(bool fpu, bool emulated) {
  Platform p = mipsle(fpu, emulated);
  p.arch = "mips";
  return p;
}
// The FPU follows the level as in the cpuinfo rows above: 7 and 6 have one, 5 does not.
Platform arm(int level) {
  Platform p{"linux", "arm"};
  p.armLevel = level;
  p.fpu = level > 5;
  return p;
}

// Runs 11 platforms against 5 projects, 55 updates in all, each compared with the asset name
// written in the table.
TEST_F(PlatformAssets, EachProcessorGetsTheBuildItRuns) {
  // Compared in full, including the prefix that install() adds.
  const std::string unsupported = "error: 当前平台不支持该组件的在线更新，请手动放置二进制";
  struct Case {
    const char* what;
    Platform platform;
    // xray, sing-box, hysteria, geoview, chinadns-ng: the executable's words
    std::vector<std::string> want;
  };
  // The cases worth care are the fallbacks. Geoview has only hard-float MIPS files, so mipsle
  // without an FPU gets one if the kernel emulates and is refused otherwise. For riscv64 all five
  // projects do publish a file, so the refusal comes from the asset table having no row, not from
  // the release.
  const std::vector<Case> cases = {
      {"mipsle with FPU",
       mipsle(true, false),
       {"Xray-linux-mips32le.zip hard", "sing-box-1.12.4-linux-mipsle.tar.gz", "hysteria-linux-mipsle",
        "geoview-linux-mipsle", "chinadns-ng+wolfssl@mipsel-linux-musl@mips32@fast+lto"}},
      {"mipsle without FPU, emulated",
       mipsle(false, true),
       {"Xray-linux-mips32le.zip soft", "sing-box-1.12.4-linux-mipsle-softfloat.tar.gz", "hysteria-linux-mipsle-sf",
        "geoview-linux-mipsle", "chinadns-ng+wolfssl@mipsel-linux-musl@mips32+soft_float@fast+lto"}},
      {"mipsle without FPU or emulation",
       mipsle(false, false),
       {"Xray-linux-mips32le.zip soft", "sing-box-1.12.4-linux-mipsle-softfloat.tar.gz", "hysteria-linux-mipsle-sf",
        unsupported, "chinadns-ng+wolfssl@mipsel-linux-musl@mips32+soft_float@fast+lto"}},
      {"mips with FPU",
       mips(true, false),
       {"Xray-linux-mips32.zip hard", "sing-box-1.12.4-linux-mips-softfloat.tar.gz", unsupported,
        "geoview-linux-mips", "chinadns-ng+wolfssl@mips-linux-musl@mips32@fast+lto"}},
      {"mips without FPU",
       mips(false, true),
       {"Xray-linux-mips32.zip soft", "sing-box-1.12.4-linux-mips-softfloat.tar.gz", unsupported,
        "geoview-linux-mips", "chinadns-ng+wolfssl@mips-linux-musl@mips32+soft_float@fast+lto"}},
      {"arm v7",
       arm(7),
       {"Xray-linux-arm32-v7a.zip hard", "sing-box-1.12.4-linux-armv7.tar.gz", "hysteria-linux-arm",
        "geoview-linux-armv7", "chinadns-ng+wolfssl@arm-linux-musleabi@generic+v7a@fast+lto"}},
      {"arm v6",
       arm(6),
       {"Xray-linux-arm32-v6.zip hard", "sing-box-1.12.4-linux-armv6.tar.gz", "hysteria-linux-armv5",
        "geoview-linux-armv6", "chinadns-ng+wolfssl@arm-linux-musleabi@generic+v6+soft_float@fast+lto"}},
      {"arm v5",
       arm(5),
       {"Xray-linux-arm32-v5.zip hard", "sing-box-1.12.4-linux-armv5.tar.gz", "hysteria-linux-armv5",
        "geoview-linux-armv5", "chinadns-ng+wolfssl@arm-linux-musleabi@generic+v5t+soft_float@fast+lto"}},
      {"x86-64",
       Platform{"linux", "amd64"},
       {"Xray-linux-64.zip hard", "sing-box-1.12.4-linux-amd64.tar.gz", "hysteria-linux-amd64", "geoview-linux-amd64",
        "chinadns-ng+wolfssl@x86_64-linux-musl@x86_64@fast+lto"}},
      {"aarch64",
       Platform{"linux", "arm64"},
       {"Xray-linux-arm64-v8a.zip hard", "sing-box-1.12.4-linux-arm64.tar.gz", "hysteria-linux-arm64",
        "geoview-linux-arm64", "chinadns-ng+wolfssl_noasm@aarch64-linux-musl@generic+v8a@fast+lto"}},
      {"riscv64 has no rows", Platform{"linux", "riscv64"}, {unsupported, unsupported, unsupported, unsupported, unsupported}},
  };
  for (const auto& c : cases) {
    // The loop below indexes want by project, so a row with too few entries would be read past its
    // end.
    ASSERT_EQ(c.want.size(), projects.size());
    for (size_t i = 0; i < projects.size(); ++i) {
      std::string got = install(projects[i], c.platform);
      if (c.want[i].starts_with("error: ")) {
        EXPECT_EQ(got, c.want[i]) << c.what << ": " << projects[i].component;
      } else {
        // Only the end is compared, because scripts and raw files begin differently. Including "#
        // asset=" pins the whole name: for soft mipsle, Xray must end in "#
        // asset=Xray-linux-mips32le.zip soft".
        EXPECT_TRUE(got.ends_with("# asset=" + c.want[i] + "\n")) << c.what << ": " << projects[i].component << " got " << got;
      }
    }
  }
}

// The dashboard's Xray install takes the same rows: on a MIPS processor
// without an FPU the zip's soft-float build becomes bin/xray, and the
// hard-float one is not installed beside it; the geo files come along.
TEST(PlatformAssetsXray, TheDashboardInstallTakesTheFloatBuildOfThePlatform) {
  FakeHTTPServer mirror;
  ASSERT_TRUE(mirror.error().empty()) << mirror.error();
  const std::string zip = makeZip({{"xray", script("hard"), 0755},
                                   {"xray_softfloat", script("soft"), 0755},
                                   {"geosite.dat", "geo"}});
  const std::string path = "/" + std::string(xray::kReleaseBase) + "Xray-linux-mips32le.zip";
  mirror.on(path, FakeReply::text(zip));
  // The digest is computed from the very bytes served, so it stays right if the zip's contents
  // change.
  mirror.on(path + ".dgst", FakeReply::text("SHA2-256= " + ids::sha256Hex(zip) + "\n"));
  for (bool fpu : {false, true}) {
    TempDir dir;
    xray::ManagerOptions o;
    o.platform = Platform{"linux", "mipsle"};
    o.platform->fpu = fpu;
    // Without an FPU the platform is marked as emulating, so the hard-float build could run as
    // well; the soft-float one must still win.
    o.platform->fpuEmulated = !fpu;
    xray::Manager m(dir.path(), 1080, 1081, mirror.base() + "/", o);
    auto st = m.Install();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // A missing file reads as an empty text, which equals neither script, so it fails here too.
    EXPECT_EQ(files::readFile(dir.path() + "/bin/xray").value_or(""), script(fpu ? "hard" : "soft")) << fpu;
    EXPECT_FALSE(files::exists(dir.path() + "/bin/xray_softfloat")) << fpu;
    EXPECT_TRUE(files::exists(dir.path() + "/bin/geosite.dat")) << fpu;
  }
}

// Every file the table names exactly is one the project publishes; every
// expression matches exactly one published file.
TEST_F(PlatformAssets, EveryRowNamesAPublishedFile) {
  // Checks the table itself against the published lists, without any download. This also covers
  // rows that no platform in the cases above selects.
  for (const engine::AssetRow& row : engine::assetTable()) {
    const Project* p = nullptr;
    for (const auto& q : projects) {
      if (row.component == q.component) p = &q;
    }
    // Rows for components outside the fixture and for other systems are passed over, so they get
    // no check here.
    if (p == nullptr || row.os != "linux") continue;
    // A row with a file name is taken as exact; the expression counts only when that name is
    // empty.
    if (!row.file.empty()) {
      EXPECT_THAT(p->assets, ::testing::Contains(std::string(row.file))) << row.component << " " << row.arch;
      continue;
    }
    re2::RE2 re(row.pattern);
    int matches = 0;
    // PartialMatch finds the expression anywhere in the name, so the expression has to bring its
    // own anchors. A bare "linux-amd64" would match three sing-box files: the plain, glibc and
    // musl builds.
    for (const auto& a : p->assets) matches += re2::RE2::PartialMatch(a, re) ? 1 : 0;
    // Zero means the row points at nothing published, or that the expression does not compile, as
    // RE2 then matches nothing. Two or more means the choice would depend on the order of the
    // release answer.
    EXPECT_EQ(matches, 1) << row.component << " " << row.arch << " " << row.pattern;
  }
}

}  // namespace
}  // namespace vostrel::testing
