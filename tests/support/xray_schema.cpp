/*
 * Judges Xray configurations in two passes that both produce lists of fault strings. The table
 * pass compares a JSON document with the key table for one release, whose version string is
 * derived from the core version. The semantic pass then follows references inside the document: it
 * collects the tags first and looks up the names used by rules and dialer proxies afterwards. The
 * faults of both passes go into one list, and the test passes only if that list is empty. A single
 * object gets the table pass alone.
 */
#include "support/xray_schema.h"

#include <set>

#include <fmt/format.h>

namespace vostrel::testing {

namespace {

using nlohmann::json;

// Reads a member that may be written as one string or as a list. Anything else, including the null
// used as the default for a missing member, gives an empty list, and list elements that are not
// strings are dropped.
std::vector<std::string> strings(const json& v) {
  std::vector<std::string> out;
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_array()) {
    for (const auto& s : v) {
      if (s.is_string()) out.push_back(s.get<std::string>());
    }
  }
  return out;
}

::testing::AssertionResult verdict(const std::vector<std::string>& faults, std::string_view version) {
  if (faults.empty()) return ::testing::AssertionSuccess();
  auto f = ::testing::AssertionFailure();
  f << faults.size() << " fault(s) against Xray " << (version.empty() ? "newest" : version) << ":";
  for (const auto& x : faults) f << "\n  " << x;
  return f;
}

}  // namespace

const schema::Table& xrayTable() { return schema::Table::named("xray-26"); }

std::string xrayTableVersion(const xray::CoreVersion& v) {
  // Tested before v2ray, so a v2ray core of unknown version also gets the empty string, which the
  // verdict prints as "newest".
  if (!v.known) return {};
  if (v.v2ray) return "0.0.0";
  return fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
}

// `doc` must be a JSON object, because value() throws on any other type. It also throws when a tag
// is present but is not a string.
std::vector<std::string> xraySemanticFaults(const json& doc) {
  std::vector<std::string> faults;
  std::set<std::string> outbounds;
  std::set<std::string> balancers;
  std::set<std::string> inbounds;
  const json outs = doc.value("outbounds", json::array());
  for (size_t i = 0; i < outs.size(); ++i) {
    std::string tag = outs[i].value("tag", "");
    // A missing tag counts as "", so only one outbound may go untagged: tags "a", "", "" give a
    // fault at index 2. Inbounds below may all be untagged.
    if (!outbounds.insert(tag).second) faults.push_back(fmt::format("$.outbounds[{}].tag: \"{}\" twice", i, tag));
  }
  const json ins = doc.value("inbounds", json::array());
  for (size_t i = 0; i < ins.size(); ++i) {
    std::string tag = ins[i].value("tag", "");
    if (!tag.empty() && !inbounds.insert(tag).second) faults.push_back(fmt::format("$.inbounds[{}].tag: \"{}\" twice", i, tag));
  }
  // The health check's inbounds serve this machine only.
  for (size_t i = 0; i < ins.size(); ++i) {
    // A missing `listen` reads as "" and is a fault too; the address must be written out.
    if (ins[i].value("tag", "").starts_with("health-") && ins[i].value("listen", "") != "127.0.0.1") {
      faults.push_back(fmt::format("$.inbounds[{}].listen: a health inbound not on 127.0.0.1", i));
    }
  }
  const json routing = doc.value("routing", json::object());
  for (const auto& b : routing.value("balancers", json::array())) balancers.insert(b.value("tag", ""));

  // Every rule reaches exactly one existing outbound or balancer.
  const json rules = routing.value("rules", json::array());
  // Rules are tried in order and the first match wins, so position matters. With a rule lacking
  // inboundTag at 0 and one for "inst-1" at 1, rule 1 is a fault; swapped, both pass.
  bool generalSeen = false;
  for (size_t i = 0; i < rules.size(); ++i) {
    const json& r = rules[i];
    const std::string at = fmt::format("$.routing.rules[{}]", i);
    const std::string out = r.value("outboundTag", "");
    const std::string bal = r.value("balancerTag", "");
    // The two are equal when both tags are set or neither is.
    if (out.empty() == bal.empty()) faults.push_back(at + ": needs exactly one of outboundTag and balancerTag");
    if (!out.empty() && !outbounds.contains(out)) {
      faults.push_back(fmt::format("{}.outboundTag: \"{}\" names no outbound{}", at, out,
                                   balancers.contains(out) ? " (a balancer: use balancerTag)" : ""));
    }
    if (!bal.empty() && !balancers.contains(bal)) faults.push_back(fmt::format("{}.balancerTag: \"{}\" names no balancer", at, bal));
    // A rule for instance or health-check inbounds only after a rule that could take their traffic.
    const auto tags = strings(r.value("inboundTag", json()));
    // all_of is true for an empty list, so the emptiness test keeps a rule without inboundTag from
    // counting as an instance's. One other tag in the list also makes this false.
    const bool instanceOnly = !tags.empty() && std::all_of(tags.begin(), tags.end(), [](const std::string& t) {
      return t.starts_with("inst-") || t.starts_with("health-");
    });
    if (instanceOnly && generalSeen) faults.push_back(at + ": a SOCKS instance's or health check's rule after a rule that takes its traffic");
    if (tags.empty()) generalSeen = true;
  }

  // Balancers that measure need an observatory.
  for (const auto& b : routing.value("balancers", json::array())) {
    // contains() must come first: operator[] on a const json must not be given a missing key.
    const std::string type = b.contains("strategy") ? b["strategy"].value("type", "") : "";
    if ((type == "leastPing" || type == "leastLoad") && !doc.contains("observatory") && !doc.contains("burstObservatory")) {
      faults.push_back("$.routing.balancers: " + type + " without an observatory");
    }
  }

  // A server with skipFallback and no domains is never asked.
  bool fake = false;
  if (doc.contains("dns")) {
    const json servers = doc["dns"].value("servers", json::array());
    for (size_t i = 0; i < servers.size(); ++i) {
      const json& s = servers[i];
      // A server may be a plain string, on which value() would throw.
      if (!s.is_object()) continue;
      if (s.value("address", "") == "fakedns") fake = true;
      if (s.value("skipFallback", false) && strings(s.value("domains", json())).empty()) {
        faults.push_back(fmt::format("$.dns.servers[{}]: skipFallback without domains: never asked", i));
      }
    }
  }
  // Fake-DNS answers need a fakedns sniffer somewhere.
  if (fake) {
    bool sniffs = false;
    for (const auto& in : ins) {
      if (in.contains("sniffing")) {
        // The prefix match also accepts "fakedns+others". One sniffing inbound is enough for the
        // whole document.
        for (const auto& d : strings(in["sniffing"].value("destOverride", json()))) sniffs = sniffs || d.starts_with("fakedns");
      }
    }
    if (!sniffs) faults.push_back("$.dns: a fakedns server but no inbound sniffs fakedns");
  }

  // An outbound that dials through another names one that exists.
  for (size_t i = 0; i < outs.size(); ++i) {
    if (!outs[i].contains("streamSettings") || !outs[i]["streamSettings"].contains("sockopt")) continue;
    const std::string via = outs[i]["streamSettings"]["sockopt"].value("dialerProxy", "");
    // Only outbound tags count here, so a balancer's tag is a fault. The set is already complete,
    // so the name may belong to a later outbound.
    if (!via.empty() && !outbounds.contains(via)) {
      faults.push_back(fmt::format("$.outbounds[{}].streamSettings.sockopt.dialerProxy: \"{}\" names no outbound", i, via));
    }
  }

  // Every connection logged unless the level asks for it.
  if (doc.contains("log")) {
    const json& log = doc["log"];
    // {"loglevel": "warning"} is a fault, while adding any `access` member, such as "none", clears
    // it.
    if (!log.contains("access") && log.value("loglevel", "") != "debug") faults.push_back("$.log: access log on");
  }
  return faults;
}

::testing::AssertionResult XrayConformsText(std::string_view text, const xray::CoreVersion& v) {
  // The last argument turns exceptions off, so bad text comes back as a discarded value and fails
  // the assertion instead of throwing.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return ::testing::AssertionFailure() << "not JSON";
  const std::string version = xrayTableVersion(v);
  std::vector<std::string> faults = schema::check(xrayTable(), doc, "", version);
  for (auto& f : xraySemanticFaults(doc)) faults.push_back(std::move(f));
  return verdict(faults, version);
}

::testing::AssertionResult XrayConforms(const xray::Config& c, const xray::CoreVersion& v) {
  // Goes through the encoded text, so the encoder's output is judged along with the configuration.
  return XrayConformsText(xray::EncodeConfig(c), v);
}

::testing::AssertionResult XrayKindConforms(const json& doc, std::string_view kind, const xray::CoreVersion& v) {
  const std::string version = xrayTableVersion(v);
  // No semantic pass: a lone object lacks the other sections its references would be looked up in.
  return verdict(schema::check(xrayTable(), doc, kind, version), version);
}

}  // namespace vostrel::testing
