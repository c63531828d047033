#include "tproxy/kernel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "base/process.h"
#include "tproxy/netlink.h"

namespace vostrel::tproxy {

const ErrorKind kUnsupported{"透明代理需要 nftables 的 tproxy 支持（OpenWrt: kmod-nft-tproxy kmod-nft-socket）",
                             Fault::kInvalid};

namespace {

const ErrorKind kNft{"nft"};
const ErrorKind kInvalidSettings{"invalid tproxy settings", Fault::kInvalid};

std::string tempDir(const Host& host) {
  if (!host.tempDir.empty()) return host.tempDir;
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t == '/') return t;
  return "/tmp";
}

// A ruleset file that only this process can read, gone when this ends.
class TempFile {
 public:
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Status write(const std::string& dir, std::string_view text) {
    std::string tmpl = dir + "/vostrel-nft-XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return Fail(ErrnoError("create", tmpl, errno));
    path_ = tmpl;
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return Fail(ErrnoError("write", path_, err));
      }
      done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return Fail(ErrnoError("close", path_, errno));
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The kernel lacks an expression the mode depends on (TPROXY, socket, fib):
// it answers a rule with an unknown expression by "No such file or
// directory" (no module to load for it), and nft names the rule under its
// error line. A kernel without nf_tables has no netlink family for nft at
// all.
bool missingSupport(std::string_view out) {
  if (out.find("Protocol not supported") != std::string_view::npos) return true;
  constexpr std::string_view kMissing = "Could not process rule: No such file or directory";
  for (size_t at = out.find(kMissing); at != std::string_view::npos; at = out.find(kMissing, at + 1)) {
    const size_t line = out.find('\n', at);
    if (line == std::string_view::npos) break;
    const std::string_view rule = out.substr(line + 1, out.find('\n', line + 1) - line - 1);
    for (std::string_view expression : {"tproxy", "socket", " fib "}) {
      if (rule.find(expression) != std::string_view::npos) return true;
    }
  }
  return false;
}

Result<std::string> nftPath(const Host& host) {
  auto p = process::lookPath(host.nft);
  if (!p) return Fail(kUnsupported);
  return *p;
}

// Runs nft with `args`; its standard output, or its complaint as the error.
Result<std::string> runNft(const std::string& nft, std::vector<std::string> args, const Host& host,
                           process::Output output = process::Output::Pipe) {
  process::Options o;
  o.output = output;
  o.argv = {nft};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = process::runWithTimeout(o, host.timeout);
  if (!r) return Fail(Error::Wrap("nft", r.error()));
  if (r->killed) return Fail(Error(kNft, fmt::format("nft: no answer within {} ms", host.timeout.count())));
  if (!r->status.success()) {
    if (missingSupport(r->output)) return Fail(kUnsupported);
    std::string out = r->output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return Fail(Error(kNft, fmt::format("nft: {}", out.empty() ? "failed" : out)));
  }
  return std::move(r->output);
}

Status loadText(const std::string& nft, const std::string& text, const Host& host) {
  TempFile f;
  if (auto st = f.write(tempDir(host), text); !st) return st;
  auto r = runNft(nft, {"-f", f.path()}, host);
  if (!r) return Fail(r.error());
  return {};
}

Status policyRouting(int family, const Settings& s) {
  if (auto st = netlink::addRule(family, uint32_t(s.Mark), uint32_t(s.Table)); !st) return st;
  return netlink::addLocalRoute(family, uint32_t(s.Table));
}

void add(Counter& c, const json::Value& counter) {
  c.packets += counter.value("packets", uint64_t(0));
  c.bytes += counter.value("bytes", uint64_t(0));
}

}  // namespace

Result<Applied> applyRuleset(const std::string& ruleset, const Settings& s, const Host& host) {
  // The ruleset quotes interface names as they are: only validated ones may reach it.
  if (auto bad = validate(s)) return Fail(Error(kInvalidSettings, *bad));
  auto nft = nftPath(host);
  if (!nft) return Fail(nft.error());
  // What is not applied whole is not left at all.
  auto undo = [&](Error e) -> Result<Applied> {
    if (auto st = remove(uint32_t(s.Table), host); !st) {
      // The first failure keeps its kind; the removal's is told beside it.
      std::string msg = fmt::format("{}; and removing what was applied: {}", e.message(), st.error().message());
      return Fail(e.kind() != nullptr ? Error(*e.kind(), std::move(msg)) : Error(std::move(msg)));
    }
    return Fail(std::move(e));
  };
  // Rules and routes of an earlier load first, so that a change of settings
  // leaves one rule per family, not two.
  if (auto st = netlink::removeTable(uint32_t(s.Table)); !st) return undo(st.error());
  if (auto st = loadText(*nft, ruleset, host); !st) return undo(st.error());
  Applied a;
  if (auto st = policyRouting(AF_INET, s); !st) return undo(st.error());
  a.v4 = true;
  if (proxiesIPv6(s)) {
    auto st = policyRouting(AF_INET6, s);
    // A kernel without IPv6 has no IPv6 traffic to intercept.
    if (!st && !Is(st.error(), netlink::kNoFamily)) return undo(st.error());
    a.v6 = st.has_value();
  }
  return a;
}

Result<Applied> apply(const Settings& s, const Inputs& in, const Host& host) {
  return applyRuleset(buildRuleset(s, in), s, host);
}

Status remove(uint32_t table, const Host& host) {
  // The table first: once it is gone nothing is marked or diverted, and the
  // rule and route left for a moment only concern marked packets. The
  // routing goes even when nft fails.
  Status rules;
  if (auto nft = process::lookPath(host.nft)) rules = loadText(*nft, removalRuleset(), host);
  auto routing = netlink::removeTable(table);
  return rules ? routing : rules;
}

Result<Counters> parseCounters(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return Fail(Error::Wrap("nft -j", doc.error()));
  Counters c;
  const json::Value* items = doc->is_object() ? &(*doc)["nftables"] : nullptr;
  if (items == nullptr || !items->is_array()) return Fail(Error(kNft, "nft -j: no nftables list"));
  try {
    for (const auto& item : *items) {
      if (!item.is_object() || !item.contains("rule")) continue;
      const auto& rule = item["rule"];
      if (!rule.is_object()) continue;
      const std::string what = rule.value("comment", std::string());
      if (what.size() < 2) continue;
      FamilyCounters& f = what.back() == '6' ? c.v6 : c.v4;
      const std::string_view kind = std::string_view(what).substr(0, what.size() - 1);
      Counter* into = kind == "intercept" ? &f.intercepted
                      : kind == "dns"     ? &f.dns
                      : kind == "bypass"  ? &f.bypassed
                      : kind == "block"   ? &f.blocked
                                          : nullptr;
      if (into == nullptr || !rule.contains("expr") || !rule["expr"].is_array()) continue;
      for (const auto& e : rule["expr"]) {
        if (e.is_object() && e.contains("counter") && e["counter"].is_object()) add(*into, e["counter"]);
      }
    }
  } catch (const json::Value::exception& e) {
    return Fail(Error(kNft, fmt::format("nft -j: {}", e.what())));
  }
  return c;
}

Result<Counters> parseCountersText(std::string_view text) {
  Counters c;
  bool table = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("table inet ")) table = true;
    const size_t counter = line.find(" counter packets ");
    const size_t comment = line.rfind(" comment \"");
    if (counter == std::string_view::npos || comment == std::string_view::npos) continue;
    std::string_view what = line.substr(comment + 10);
    if (what.size() < 3 || what.back() != '"') continue;
    what = what.substr(0, what.size() - 1);
    FamilyCounters& f = what.back() == '6' ? c.v6 : c.v4;
    const std::string_view kind = what.substr(0, what.size() - 1);
    Counter* into = kind == "intercept" ? &f.intercepted
                    : kind == "dns"     ? &f.dns
                    : kind == "bypass"  ? &f.bypassed
                    : kind == "block"   ? &f.blocked
                                        : nullptr;
    if (into == nullptr) continue;
    uint64_t packets = 0;
    uint64_t bytes = 0;
    if (std::sscanf(std::string(line.substr(counter)).c_str(), " counter packets %" SCNu64 " bytes %" SCNu64, &packets,
                    &bytes) != 2) {
      return Fail(Error(kNft, fmt::format("nft: cannot read the counter of: {}", line)));
    }
    into->packets += packets;
    into->bytes += bytes;
  }
  if (!table) return Fail(Error(kNft, "nft: no table in the listing"));
  return c;
}

Result<Counters> readCounters(const Host& host) {
  auto nft = nftPath(host);
  if (!nft) return Fail(nft.error());
  // -t leaves the sets' elements out: the China lists are thousands of them.
  // Standard output alone: a warning on standard error is not JSON.
  const std::vector<std::string> list = {"-t", "list", "table", "inet", std::string(kTableName)};
  std::vector<std::string> json = list;
  json.insert(json.begin(), "-j");
  auto out = runNft(*nft, json, host, process::Output::StdoutPipe);
  if (out) return parseCounters(*out);
  // OpenWrt's nftables-nojson has no -j: its text listing carries the same counters.
  auto text = runNft(*nft, list, host, process::Output::StdoutPipe);
  if (!text) return Fail(out.error());
  return parseCountersText(*text);
}

Result<std::vector<ClientCounter>> readClients(bool v6, const Host& host) {
  auto nft = nftPath(host);
  if (!nft) return Fail(nft.error());
  // Once an nft without JSON has answered in text, the next set is read so too.
  bool json = true;
  auto readSet = [&](std::string_view set) -> Result<std::vector<ClientCounter>> {
    const std::vector<std::string> list = {"list", "set", "inet", std::string(kTableName), std::string(set)};
    std::optional<Error> jsonError;  // told rather than the text's: the text is the fall-back
    if (json) {
      std::vector<std::string> args = list;
      args.insert(args.begin(), "-j");
      auto out = runNft(*nft, args, host, process::Output::StdoutPipe);
      if (out) return parseClients(*out);
      jsonError = out.error();
      json = false;
    }
    auto text = runNft(*nft, list, host, process::Output::StdoutPipe);
    if (!text) return Fail(jsonError ? *jsonError : text.error());
    return parseClientsText(*text);
  };
  std::vector<ClientCounter> all;
  for (std::string_view set : {kClientSet4, kClientSet6}) {
    if (set == kClientSet6 && !v6) break;
    auto got = readSet(set);
    if (!got) return Fail(got.error());
    all.insert(all.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
  }
  keepTop(all);
  return all;
}

// The lock is held across nft and netlink on purpose: two loads or a load
// and a removal interleaved would leave a table without its routes.
Status Interception::applyLocked() {
  auto a = applyRuleset(buildRuleset(settings_, inputs_), settings_, host_);
  if (!a) {
    state_ = State{};
    state_.reason = a.error().message();
    return Fail(a.error());
  }
  state_ = State{};
  state_.applied = true;
  state_.families = *a;
  state_.port = settings_.Port;
  return {};
}

Status Interception::start(const Settings& s, const Inputs& in) {
  MutexLock l(mu_);
  // Rules that name an earlier table number would outlive the change.
  if (armed_ && settings_.Table != s.Table) {
    if (auto st = remove(uint32_t(settings_.Table), host_); !st) return st;
  }
  armed_ = true;
  settings_ = s;
  inputs_ = in;
  return applyLocked();
}

Status Interception::suspend(std::string reason) {
  MutexLock l(mu_);
  if (!armed_) return {};
  state_ = State{};
  state_.reason = std::move(reason);
  return remove(uint32_t(settings_.Table), host_);
}

Status Interception::resume() {
  MutexLock l(mu_);
  if (!armed_) return {};
  return applyLocked();
}

Status Interception::stop() {
  MutexLock l(mu_);
  const bool was = armed_;
  armed_ = false;
  state_ = State{};
  if (!was) return {};
  return remove(uint32_t(settings_.Table), host_);
}

namespace {
struct StateFields {
  const Interception::State& s;
};
VOSTREL_JSON_FIELDS(StateFields) {
  v.field("applied", r.s.applied);
  v.field("reason", r.s.reason);
  v.field("families", r.s.families);
  v.field("port", r.s.port);
  v.field("counters", r.s.counters);
  v.field("clients", r.s.clients);
}
}  // namespace

std::string Interception::encode(const State& s) { return json::encode(StateFields{s}); }

Interception::State Interception::state() const {
  State st;
  {
    MutexLock l(mu_);
    st = state_;
  }
  if (st.applied) {
    if (auto c = readCounters(host_)) st.counters = *c;
    if (auto c = readClients(st.families.v6, host_)) st.clients = std::move(*c);
  }
  return st;
}

}  // namespace vostrel::tproxy
