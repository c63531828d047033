/*
 * Checks two helpers that add a local control endpoint to a configuration that already exists: the
 * metrics listener for Xray and the Clash controller for sing-box. Each test first puts a setting
 * of its own into the JSON object, calls the helper on it in place, then reads back both the new
 * members and the old one. The result is also held against a schema table, which catches key names
 * that the plain comparisons would accept.
 */
#include "core/xray/metrics.h"

#include <gtest/gtest.h>

#include "core/singbox/clashapi.h"
#include "core/xray/config_builder.h"
#include "support/schema.h"

namespace vostrel::xray {
namespace {

BuildOptions plain() {
  BuildOptions o;
  o.Primary.ID = "1111111111111111";
  o.Primary.Name = "main";
  o.Primary.Protocol = "vless";
  o.Primary.Address = "vless.example.net";
  o.Primary.Port = 443;
  o.Primary.UUID = "uuid-main";
  o.SocksPort = 10808;
  o.HTTPPort = 10809;
  o.Mode = "global";
  return o;
}

TEST(XrayMetrics, CountersAndALoopbackListenerTheReleaseTakes) {
  auto c = BuildConfig(plain());
  ASSERT_TRUE(c.has_value());
  auto cfg = json::parse(EncodeConfig(*c));
  ASSERT_TRUE(cfg.has_value());
  (*cfg)["policy"] = {{"levels", {{"0", {{"bufferSize", 4}}}}}};
  // The policy set above holds only levels, so the system switches expected below must be merged
  // in beside it; replacing the object would lose bufferSize.
  addMetrics(*cfg, 23456);
  EXPECT_EQ((*cfg)["metrics"]["listen"], "127.0.0.1:23456");
  EXPECT_EQ((*cfg)["metrics"]["tag"], "metrics");
  EXPECT_TRUE((*cfg)["stats"].is_object());
  EXPECT_EQ((*cfg)["policy"]["system"]["statsOutboundDownlink"], true);
  EXPECT_EQ((*cfg)["policy"]["system"]["statsInboundUplink"], true);
  EXPECT_EQ((*cfg)["policy"]["levels"]["0"]["bufferSize"], 4);  // kept
  // The added members against the release's tables (the rest is the builder's).
  json::Value added = {{"metrics", (*cfg)["metrics"]}, {"policy", (*cfg)["policy"]}, {"stats", (*cfg)["stats"]}};
  EXPECT_TRUE(testing::schema::Conforms(testing::schema::Table::named("xray-26"), added.dump()));
  // The listen key came with 25.6.8: older releases would ignore the listener.
  EXPECT_FALSE(testing::schema::Conforms(testing::schema::Table::named("xray-26"), added.dump(), {}, "24.12.31"));
}

TEST(SingboxClashAPI, ControllerOnLoopbackWithAFreshSecret) {
  auto a = singbox::newClashSecret();
  auto b = singbox::newClashSecret();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // cache_file is there beforehand to show that clash_api joins the experimental object instead of
  // overwriting it.
  json::Value cfg = {{"experimental", {{"cache_file", {{"enabled", true}}}}}};
  singbox::addClashAPI(cfg, 9090, *a);
  EXPECT_EQ(cfg["experimental"]["clash_api"]["external_controller"], "127.0.0.1:9090");
  EXPECT_EQ(cfg["experimental"]["clash_api"]["secret"], *a);
  EXPECT_TRUE(cfg["experimental"]["cache_file"]["enabled"]);
  EXPECT_TRUE(testing::schema::Conforms(testing::schema::Table::named("singbox"), cfg["experimental"].dump(),
                                        "ExperimentalOptions"));
}

}  // namespace
}  // namespace vostrel::xray
