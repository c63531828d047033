// Installing the Xray core through the API, from a release served by a
// loopback server that stands in as the download mirror.
#include <gtest/gtest.h>

#include <string>

#include "base/ids.h"
#include "core/xray/manager.h"
#include "support/apiserver.h"
#include "support/cores.h"
#include "support/fake_http_server.h"

namespace vostrel::testing {
namespace {

TEST(CoreInstallAPI, InstallsFromTheMirrorAndReportsFailures) {
  auto asset = xray::assetName();
  if (!asset) GTEST_SKIP() << "no release asset for this platform";
  FakeHTTPServer mirror;
  ASSERT_TRUE(mirror.error().empty()) << mirror.error();
  const std::string release = "/" + std::string(xray::kReleaseBase) + *asset;

  ApiServer api;
  xray::Manager manager(api.dataDir(), 1080, 1081, mirror.base() + "/");
  api.deps().xray = &manager;
  api.start();
  auto c = api.login();

  // A failed download answers 500 with the download message and installs nothing.
  auto failed = c->post("/api/core/install", "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.json()["error"].get<std::string>().starts_with("下载失败: HTTP 404")) << failed.body;
  EXPECT_EQ(manager.Status().CoreInstalled, false);

  std::string zip = makeZip({{"xray", "#!/bin/sh\necho 'Xray 25.1.1 (Xray)'\n", 0755}});
  mirror.on(release, FakeReply::text(zip));
  mirror.on(release + ".dgst", FakeReply::text("SHA2-256= " + ids::sha256Hex(zip) + "\n"));
  // Without a session nothing is installed.
  auto anon = api.client()->post("/api/core/install", "");
  EXPECT_EQ(anon.status, 401);
  auto done = c->post("/api/core/install", "");
  ASSERT_EQ(done.status, 200) << done.body;
  auto status = done.json()["status"];
  EXPECT_EQ(status["core_installed"], true);
  EXPECT_EQ(status["version"], "25.1.1");
  EXPECT_EQ(status["running"], false);
}

}  // namespace
}  // namespace vostrel::testing
