// The Xray configurations the tests build, held against the Xray key table
// (tests/fixtures/schema/xray-26.json) for the release they were built for,
// and against what decides whether such a file works at all: every rule
// reaches an existing outbound or balancer, no DNS server is left that is
// never asked, the SOCKS instances' and the health check's rules come before
// any rule that could take their traffic, health inbounds listen on loopback, and no connection is logged unless asked for.
#pragma once

#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/xray/config_builder.h"
#include "support/schema.h"

namespace vostrel::testing {

const schema::Table& xrayTable();

// The table's release for a core version: the newest for an unknown one,
// one older than every Xray for v2ray.
std::string xrayTableVersion(const xray::CoreVersion& v);

// The table check and the semantic checks of a whole configuration.
::testing::AssertionResult XrayConforms(const xray::Config& c, const xray::CoreVersion& v = {});
::testing::AssertionResult XrayConformsText(std::string_view text, const xray::CoreVersion& v = {});
// The table check of one object of `kind` (an "Outbound", say).
::testing::AssertionResult XrayKindConforms(const nlohmann::json& doc, std::string_view kind,
                                            const xray::CoreVersion& v = {});

// The semantic faults alone, each naming its member.
std::vector<std::string> xraySemanticFaults(const nlohmann::json& doc);

}  // namespace vostrel::testing
