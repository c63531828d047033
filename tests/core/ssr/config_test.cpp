/*
 * Checks the JSON that BuildConfig and EncodeConfig produce together from an SSR node, a local
 * port and a listen address. One test fixes the exact text with its defaults, the other parses the
 * text back to show that special characters survive.
 */
#include "core/ssr/config.h"

#include <gtest/gtest.h>

#include <string>

namespace vostrel::ssr {
namespace {

using J = nlohmann::json;

// Leaves Method and Timeout unset, so the first test sees their defaults, aes-256-cfb and 300.
node::Node ssrNode() {
  node::Node n;
  n.Name = "ssr";
  n.Protocol = "ssr";
  n.Address = "ssr.example.com";
  n.Port = 8388;
  n.Password = "pw";
  n.SSRProtocol = "origin";
  n.SSRObfs = "plain";
  return n;
}

TEST(SSRConfig, DefaultsAndSortedKeys) {
  EXPECT_EQ(EncodeConfig(BuildConfig(ssrNode(), 1080, "")),
            "{\n"
            "  \"fast_open\": false,\n"
            "  \"local_address\": \"127.0.0.1\",\n"
            "  \"local_port\": 1080,\n"
            "  \"method\": \"aes-256-cfb\",\n"
            "  \"obfs\": \"plain\",\n"
            "  \"obfs_param\": \"\",\n"
            "  \"password\": \"pw\",\n"
            "  \"protocol\": \"origin\",\n"
            "  \"protocol_param\": \"\",\n"
            "  \"reuse_port\": true,\n"
            "  \"server\": \"ssr.example.com\",\n"
            "  \"server_port\": 8388,\n"
            "  \"timeout\": 300\n"
            "}");
}

// Every text the node gives comes back from the file exactly, whatever it holds.
TEST(SSRConfig, EveryFieldRoundTrips) {
  // Quotes, a backslash, control characters and multi-byte UTF-8 each put the string escaping to
  // the test.
  const std::string nasty = "\"'} :#x\n\r\\\t\x01 中文";
  auto n = ssrNode();
  // Each field gets its own prefix, so two swapped fields would fail the comparison.
  n.Address = "host" + nasty;
  n.Password = "pw" + nasty;
  n.Method = "method" + nasty;
  n.SSRProtocol = "proto" + nasty;
  n.SSRProtoParam = "pp" + nasty;
  n.SSRObfs = "obfs" + nasty;
  n.SSRObfsParam = "op" + nasty;
  n.Timeout = 60;
  J got = J::parse(EncodeConfig(BuildConfig(n, 2080, "::1" + nasty)));
  J want = {{"server", "host" + nasty},        {"server_port", 8388},       {"local_address", "::1" + nasty},
            {"local_port", 2080},              {"password", "pw" + nasty},  {"method", "method" + nasty},
            {"protocol", "proto" + nasty},     {"protocol_param", "pp" + nasty}, {"obfs", "obfs" + nasty},
            {"obfs_param", "op" + nasty},      {"timeout", 60},             {"reuse_port", true},
            {"fast_open", false}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vostrel::ssr
