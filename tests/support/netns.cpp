/*
 * Starts the running test binary again under unshare, filtered to the current test, and turns the
 * child's exit status and printed summary into the outer test's result. An environment variable
 * tells the two runs apart, and the inner run checks it against the kernel's interface list before
 * going on. The outer run returns false on every path, whatever the child did.
 */
#include "support/netns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"

namespace vostrel::testing {

namespace {

constexpr const char* kInsideVar = "VOSTREL_TEST_NETNS";

// Only "lo" among the interfaces of this process's network namespace (as
// /proc/self/net/dev lists them: two header lines, then "name: counters").
bool onlyLoopback() {
  std::ifstream dev("/proc/self/net/dev");
  std::string line;
  int n = 0;
  bool lo = false;
  while (std::getline(dev, line)) {
    if (++n <= 2) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) return false;
    auto name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") return false;
    lo = true;
  }
  // Stays false when the file could not be read or listed no interface.
  return lo;
}

// GTEST_SKIP() returns from the function it stands in, which must be void; callers of this wrapper
// still have to return themselves.
void skip(const std::string& why) { GTEST_SKIP() << why; }

}  // namespace

bool insideLoopbackNamespace() {
  if (const char* v = std::getenv(kInsideVar); v != nullptr && std::string(v) == "1") {
    if (!onlyLoopback()) {
      ADD_FAILURE() << "expected to run in a namespace with the loopback interface only";
      return false;
    }
    return true;
  }

  auto unshare = process::lookPath("unshare");
  auto ip = process::lookPath("ip");
  if (!unshare || !ip) {
    skip("unshare and ip (util-linux, iproute2) are needed for a loopback-only network namespace");
    return false;
  }
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    ADD_FAILURE() << "cannot find this test executable: " << ec.message();
    return false;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();

  // A probe first: without the right to make namespaces the test is skipped,
  // never run outside one.
  auto probe = process::runWithTimeout({*unshare, "-n", "true"}, std::chrono::seconds(10));
  if (!probe || !probe->status.success()) {
    skip("network namespaces cannot be made here (unshare -n failed)");
    return false;
  }

  process::Options o;
  // sh takes the first argument after the script as $0, so "$0" is this executable and "$@" the
  // filter and the colour switch. Colour codes would split the summary texts searched for below.
  o.argv = {*unshare, "-n", "--", "/bin/sh", "-c", "'" + *ip + "' link set lo up && exec \"$0\" \"$@\"", self, filter,
            "--gtest_color=no"};
  // Without this mark the child would take the outer path too and start yet another child.
  o.env = {std::string(kInsideVar) + "=1"};
  auto run = process::runWithTimeout(o, std::chrono::minutes(5));
  if (!run) {
    ADD_FAILURE() << "cannot run the test in a namespace: " << run.error().message();
    return false;
  }
  const std::string& out = run->output;
  if (run->killed || !run->status.success()) {
    ADD_FAILURE() << "in the loopback-only namespace:\n" << out;
  } else if (out.find("[  SKIPPED ]") != std::string::npos) {
    // A skipped test also exits with success, so the text has to be looked at before the run
    // counts as passed.
    skip("skipped in the loopback-only namespace:\n" + out);
  } else if (out.find("[  PASSED  ] 1 test") == std::string::npos) {
    ADD_FAILURE() << "the test did not run in the namespace:\n" << out;
  }
  return false;
}

}  // namespace vostrel::testing
