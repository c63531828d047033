#include "api/proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <filesystem>
#include <sys/stat.h>
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/envelope.h"
#include "api/router.h"
#include "api/socks.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net/address.h"
#include "base/net/resolver.h"
#include "config/config.h"
#include "core/engine/core_engine.h"
#include "core/engine/engine.h"
#include "core/hysteria/manager.h"
#include "core/singbox/config.h"
#include "core/singbox/manager.h"
#include "core/socksengine/engine.h"
#include "core/ssr/manager.h"
#include "core/xray/lists.h"
#include "core/xray/manager.h"
#include "core/xray/release.h"
#include "diary/diary.h"
#include "node/node.h"
#include "routing/rules.h"
#include "rules/store.h"
#include "shunt/shunt.h"
#include "socks/socks.h"
#include "supervise/health.h"
#include "tproxy/kernel.h"

namespace vostrel::api {

namespace {

// Hysteria and ShadowsocksR have no transparent inbound.
constexpr std::string_view kTransparentNeedsCore = "透明代理模式需要 Xray 或 sing-box 核心";

struct StartBody {
  std::string NodeID;
  std::vector<std::string> NodeIDs;
};
VOSTREL_JSON_FIELDS(StartBody) {
  v.field("node_id", r.NodeID);
  v.field("node_ids", r.NodeIDs);
}

// A number with an optional sign; anything else, and anything below 1, means all lines (0).
int tailCount(std::string_view s) {
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n < 1) return 0;
  return n;
}

void replyStatus(http::Response& res, const engine::EngineStatus& st) {
  writeJSON(res, 200, json::Obj().set("ok", true).set("status", st));
}

// What proxy control works on.
struct ProxyDeps {
  config::Config* config = nullptr;
  node::Store* nodes = nullptr;
  // Every engine that can serve the proxy ports: Xray (the default) first,
  // then Hysteria, sing-box and ShadowsocksR.
  const engine::Engines* engines = nullptr;
  routing::Store* rules = nullptr;  // custom routing rules; may be absent
  shunt::Store* shunt = nullptr;    // split routing; without it no split node starts
  std::string rulesDir;             // the rule files read before each start
  std::string geoDir;               // handed to the core when it holds a geo file
  socks::Store* socks = nullptr;    // the SOCKS instances; may be absent
  socksengine::Engine* socksEngine = nullptr;  // serves the sing-box ones; may be absent
  const supervise::HealthChecker* health = nullptr;  // may be absent
  tproxy::Interception* interception = nullptr;  // transparent proxying; absent: never applied
};

// ---- transparent proxying ------------------------------------------------------------

// How long a start waits for the names of its node servers.
constexpr std::chrono::seconds kServerLookupWait{5};

// What the interception takes beside its settings: the addresses of every
// node server in use (a name is resolved once, now; a later change is picked
// up at the next start), the user's direct IPs, the China lists in the
// bypass-mainland mode, and the DNS inbound's port.
tproxy::Inputs transparentInputs(const xray::BuildOptions& o, const tproxy::Settings& t) {
  tproxy::Inputs in;
  std::vector<std::string> names;
  auto add = [&](const node::Node& n) {
    std::string a(n.Address.view());
    if (a.empty()) return;
    if (net::isIPLiteral(a)) {
      in.servers.push_back(std::move(a));
    } else {
      names.push_back(std::move(a));
    }
  };
  add(o.Primary);
  for (const auto& n : o.Failovers) add(n);
  for (const auto& s : o.SocksInstances) {
    if (s.Node) add(*s.Node);
  }
  if (!names.empty()) {
    const auto until = net::SteadyClock::now() + kServerLookupWait;
    auto lookups = net::Resolver::shared().start(names, until);
    for (size_t i = 0; i < lookups->size(); ++i) {
      if (!lookups->wait(i, until)) continue;
      for (const auto& a : lookups->result(i).addrs) in.servers.push_back(a.host());
    }
  }
  for (const auto e : o.DirectIPs) in.directIPs.push_back(e.str());
  if (o.Mode == "bypass_mainland") {
    for (const auto e : o.ChnIPs) in.china.push_back(e.str());
  }
  if (t.DNSHijack) in.dnsPort = xray::TProxyDNSPort(t);
  return in;
}

// The interception a start applies once its core is ready.
struct Transparent {
  tproxy::Settings settings;
  tproxy::Inputs inputs;
};

// The nodes of the last start asked for, kept in the data directory so that
// the routing explainer can build what a start would write while nothing
// runs (and after a restart of the program).
constexpr std::string_view kLastStartFile = "last_start.json";

std::string lastStartPath(const ProxyDeps& d) { return files::join(d.config->DataDir, std::string(kLastStartFile)); }

void rememberStart(const ProxyDeps& d, const std::vector<std::string>& ids) {
  StartBody b;
  b.NodeIDs = ids;
  // Two starts asked for at once write one after the other (one temporary name).
  static Mutex mu;
  MutexLock lk(mu);
  if (auto st = files::atomicWrite(lastStartPath(d), json::encode(b), 0600, /*durable=*/false); !st) {
    log::printf("记录所选节点失败: {}", st.error().message());
  }
}

// A failure of building a start's options, with the reply's status.
struct OptionsFailure {
  int status;
  std::string message;
};
using OptionsResult = std::expected<xray::BuildOptions, OptionsFailure>;

// What every Xray start takes from the settings beside its routing: the
// local ports and their listen addresses, and the transparent mode when on.
void applyLocalSettings(xray::BuildOptions& o, const config::Config& c) REQUIRES_SHARED(c.mutex()) {
  o.SocksPort = c.SocksPort;
  o.HTTPPort = c.HTTPPort;
  o.SocksListen = c.SocksListen;
  o.HTTPListen = c.HTTPListen;
  if (auto t = config::TProxyOf(c); t.Enabled) o.TProxy = std::move(t);
}

// An Xray start's options for a split node (its default exit carries the main outbound).
OptionsResult shuntStartOptions(const ProxyDeps& d, const shunt::ShuntNode& split) {
  const std::string& def = split.DefaultNode;
  if (def.empty() || shunt::isReserved(def)) {
    return std::unexpected(OptionsFailure{400, "分流节点默认出口需为具体代理节点（承载主出站）"});
  }
  auto main = d.nodes->Get(def);
  if (!main) return std::unexpected(OptionsFailure{404, "分流节点主节点不存在: " + def});
  xray::BuildOptions o;
  o.Primary = std::move(*main);
  {
    const config::Config& c = *d.config;
    ReaderLock lk(c.mutex());
    applyLocalSettings(o, c);
    o.Mode = c.RoutingMode;
    o.DNS = c.DNS;
    o.LogLevel = c.LogLevel;
    o.XrayExtra = c.XrayExtra;
    o.DNSEnhanced = c.DNSEnhanced;
  }
  // The split routing always names geoip:private, and rules may name other
  // geo categories: the core reads them from the downloaded geo files.
  o.GeoDir = d.geoDir;
  o.ShuntNode = split;
  // Rules are tried in the order the user arranged them.
  o.ShuntRules = shunt::byOrder(d.shunt->ListRulesByGroup(split.Group));
  o.ResolveShuntNode = [nodes = d.nodes](std::string_view id, std::string_view) { return nodes->Get(id); };
  return o;
}

// An Xray start's options for main node `main` and the fail-over members
// ids[1…], for the installed Xray release `xv` (nullptr: no Xray engine).
OptionsResult xrayStartOptions(const ProxyDeps& d, const node::Node& main, const std::vector<std::string>& ids,
                               const xray::CoreVersion* xv) {
  xray::BuildOptions o;
  o.Primary = main;
  if (main.IsBalancing()) {
    if (main.BalancingNodes.empty()) return std::unexpected(OptionsFailure{400, "负载均衡节点没有成员"});
    for (const auto& id : main.BalancingNodes) {
      auto member = d.nodes->Get(id);
      if (!member) return std::unexpected(OptionsFailure{404, "负载成员不存在: " + id});
      o.Failovers.push_back(std::move(*member));
    }
  }
  for (size_t i = 1; i < ids.size(); ++i) {
    auto member = d.nodes->Get(ids[i]);
    if (!member) return std::unexpected(OptionsFailure{404, "备用节点不存在: " + ids[i]});
    o.Failovers.push_back(std::move(*member));
  }
  // A balancer or a fail-over set is one Xray outbound set: a member the
  // installed Xray refuses cannot go to another core.
  if (xv != nullptr) {
    for (const node::Node& m : o.Failovers) {
      if (auto why = xray::refuses(m, *xv)) {
        const bool lb = main.IsBalancing();
        return std::unexpected(OptionsFailure{
            400, fmt::format("{} {} 无法由 Xray 承载：{}（{}的成员不能混用核心）", lb ? "负载成员" : "备用节点", m.Name.view(),
                             *why, lb ? "负载均衡" : "故障转移")});
      }
    }
  }
  std::vector<routing::Rule> custom;
  if (d.rules != nullptr) {
    for (const auto& r : d.rules->List()) custom.push_back(*r);
  }
  {
    const config::Config& c = *d.config;
    ReaderLock lk(c.mutex());
    applyLocalSettings(o, c);
    xray::ApplyListFiles(&o, d.rulesDir, d.geoDir, c, std::move(custom));
    o.HealthChecks = c.HealthInterval > 0;
  }
  // Instances on nodes the installed Xray refuses go to their own sing-box.
  if (d.socks != nullptr) {
    const bool sb = d.socksEngine != nullptr && files::exists(d.socksEngine->binPath());
    o.SocksInstances = xraySocksInbounds(*d.socks, *d.nodes, xv != nullptr ? *xv : xray::CoreVersion{}, sb);
  }
  return o;
}

class Proxy {
 public:
  explicit Proxy(ProxyDeps d) : d_(std::move(d)), engines_(*d_.engines) {}

  // The first running engine after Xray answers in its own form, else Xray.
  void status(http::Request&, http::Response& res) {
    engine::Engine* e = engines_.current();
    engine::EngineStatus st = e->Status();
    if (d_.health != nullptr && e == engines_.find("xray")) st.Health = d_.health->report();
    replyStatus(res, st);
  }

  void logs(http::Request& req, http::Response& res) {
    int tail = tailCount(req.query("tail"));
    std::string name = req.query("engine");
    std::vector<std::string> lines;
    if (name == "xray" || name == "singbox" || name == "hysteria" || name == "ssr") {
      if (engine::Engine* e = engines_.find(name)) lines = e->Logs(tail);
    } else {
      lines = engines_.current()->Logs(tail);
    }
    writeJSON(res, 200, json::Obj().set("ok", true).set("lines", lines));
  }

  void stop(http::Request&, http::Response& res) {
    MutexLock control(engines_.control());
    // Every engine in order; a not-running engine counts as stopped.
    auto st = engines_.stopAll();
    if (d_.interception != nullptr) (void)d_.interception->stop();
    if (d_.socksEngine != nullptr) d_.socksEngine->StopAll();
    if (!st) return writeFailure(res, st.error());
    diary::DiaryEvent(diary::kState, "代理已停止");
    engine::Engine* e = engines_.current();
    replyStatus(res, e == engines_.all().front() ? e->Status() : engine::xrayForm(e->Status()));
  }

  void start(http::Request& req, http::Response& res) {
    StartBody body;
    if (!decodeBody(req, res, body)) return;
    std::vector<std::string> ids = body.NodeIDs;
    if (ids.empty() && !body.NodeID.empty()) ids.push_back(body.NodeID);
    if (ids.empty()) {
      writeError(res, 400, "缺少 node_id");
      return;
    }

    auto main = d_.nodes->Get(ids[0]);
    if (!main) {
      if (d_.shunt != nullptr) {
        if (auto split = d_.shunt->GetNode(ids[0])) {
          rememberStart(d_, ids);
          startShuntProxy(*split, res);
          return;
        }
      }
      writeError(res, 404, "主节点不存在: " + ids[0]);
      return;
    }

    rememberStart(d_, ids);
    Engine engine = engineFor(*main);
    // A node the installed Xray refuses at load is carried by sing-box when
    // that is installed (and the node is not bound to Xray), else refused here.
    std::optional<std::string> xrayWhy;
    if (engine == Engine::Xray && !main->IsBalancing()) {
      if ((xrayWhy = xrayRefusal(*main))) {
        auto* sb = dynamic_cast<engine::CoreEngine*>(engines_.find("singbox"));
        if (main->Core == "xray" || sb == nullptr || !files::exists(sb->binPath())) {
          writeError(res, 400, *xrayWhy + (main->Core == "xray" ? "" : "（需要 sing-box，但未安装）"));
          return;
        }
        engine = Engine::Singbox;
      }
    }
    // A node the installed sing-box cannot carry either (a feature its
    // release lacks, a release too old) is refused before anything is
    // stopped, with the reasons of both cores when Xray sent it there (as
    // the real latency test words them); any other fault of the node is the
    // start's failure, as on every engine. A group's members are built, and
    // named, by the start itself.
    if (engine == Engine::Singbox && !main->IsUrltest()) {
      if (auto why = singboxRefusal(*main, /*anyFault=*/xrayWhy.has_value())) {
        writeError(res, 400, xrayWhy ? fmt::format("Xray: {}；sing-box: {}", *xrayWhy, *why) : *why);
        return;
      }
    }
    // Checked before anything is stopped: a refused start leaves the running proxy alone.
    if (engine != Engine::Xray && ids.size() > 1) {
      writeError(res, 400, "故障转移暂仅支持 Xray 引擎节点");
      return;
    }
    if ((engine == Engine::Hysteria || engine == Engine::SSR) && transparentOn()) {
      writeError(res, 400, std::string(kTransparentNeedsCore));
      return;
    }
    switch (engine) {
      case Engine::Singbox:
        startSingbox(*main, res);
        return;
      case Engine::Hysteria: {
        hysteria::Inputs in;
        in.node = *main;
        startEngine(in, "代理启动(hysteria2): " + main->Name, res);
        return;
      }
      case Engine::SSR: {
        ssr::Inputs in;
        in.node = *main;
        startEngine(in, "代理启动(ssr): " + main->Name, res);
        return;
      }
      case Engine::Xray:
        startXray(*main, ids, res);
        return;
    }
  }

 private:
  bool transparentOn() {
    ReaderLock lk(d_.config->mutex());
    return config::TProxyOf(*d_.config).Enabled;
  }

  // Why the installed Xray would refuse the node, if it would.
  std::optional<std::string> xrayRefusal(const node::Node& n) {
    if (engines_.find("xray") == nullptr) return std::nullopt;
    return xray::refuses(n, xrayVersion());
  }
  // Why the installed release of sing-box cannot carry the node, if it
  // cannot (with `anyFault`, whatever its builder refuses); nothing when it
  // is not installed (the start says so).
  std::optional<std::string> singboxRefusal(const node::Node& n, bool anyFault) {
    auto* sb = dynamic_cast<singbox::Manager*>(engines_.find("singbox"));
    if (sb == nullptr || !files::exists(sb->binPath())) return std::nullopt;
    const singbox::CoreVersion v = singbox::ParseVersion(sb->Version());
    if (auto ok = singbox::CheckVersion(v); !ok) return ok.error().message();
    auto b = singbox::BuildNode(n, v);
    if (b || (!anyFault && !Is(b.error(), singbox::kNoFeature))) return std::nullopt;
    return b.error().message();
  }
  xray::CoreVersion xrayVersion() {
    engine::Engine* x = engines_.find("xray");
    return x == nullptr ? xray::CoreVersion{} : xray::ParseCoreVersion(x->Status().Version);
  }

  // Xray with the routing of a split node; its default exit must be a node,
  // which then carries the main outbound.
  void startShuntProxy(const shunt::ShuntNode& split, http::Response& res) {
    auto o = shuntStartOptions(d_, split);
    if (!o) return writeError(res, o.error().status, o.error().message);
    std::optional<Transparent> transparent;
    if (o->TProxy) {
      // The split node's exits are node servers in use as well.
      xray::BuildOptions servers = *o;
      {
        ReaderLock lk(d_.config->mutex());
        xray::ApplyListFiles(&servers, d_.rulesDir, d_.geoDir, *d_.config, {});
      }
      for (const auto& [rule, exit] : split.Assignments) {
        for (const std::string* id : {&exit.Node, &exit.Preproxy}) {
          if (id->empty() || shunt::isReserved(*id)) continue;
          if (auto n = d_.nodes->Get(*id)) servers.Failovers.push_back(std::move(*n));
        }
      }
      transparent = Transparent{*o->TProxy, transparentInputs(servers, *o->TProxy)};
    }
    xray::Inputs in;
    in.options = std::move(*o);
    startEngine(in, "", res, transparent);
  }

  void startXray(const node::Node& main, const std::vector<std::string>& ids, http::Response& res) {
    const xray::CoreVersion xv = xrayVersion();
    auto o = xrayStartOptions(d_, main, ids, engines_.find("xray") != nullptr ? &xv : nullptr);
    if (!o) return writeError(res, o.error().status, o.error().message);
    std::optional<Transparent> transparent;
    if (o->TProxy) transparent = Transparent{*o->TProxy, transparentInputs(*o, *o->TProxy)};
    xray::Inputs in;
    in.options = std::move(*o);
    startEngine(in, "代理启动(xray): " + main.Name, res, transparent, [this, xv] {
      if (d_.socks != nullptr && d_.socksEngine != nullptr) startSocksInstances(*d_.socks, *d_.nodes, *d_.socksEngine, xv);
    });
  }

  void startSingbox(const node::Node& main, http::Response& res) {
    singbox::Inputs in;
    in.node = main;
    if (main.IsUrltest()) {
      for (const auto& id : main.UrltestNodes) {
        auto member = d_.nodes->Get(id);
        if (!member) {
          writeError(res, 404, "urltest 成员不存在: " + id);
          return;
        }
        in.members.push_back(std::move(*member));
      }
    }
    {
      const config::Config& c = *d_.config;
      ReaderLock lk(c.mutex());
      in.socksPort = c.SocksPort;
      in.httpPort = c.HTTPPort;
      in.logLevel = c.LogLevel;
      if (auto t = config::TProxyOf(c); t.Enabled) in.tproxy = std::move(t);
    }
    std::optional<Transparent> transparent;
    if (in.tproxy) {
      xray::BuildOptions o;
      o.Primary = main;
      o.Failovers = in.members;
      {
        ReaderLock lk(d_.config->mutex());
        xray::ApplyListFiles(&o, d_.rulesDir, d_.geoDir, *d_.config, {});
      }
      transparent = Transparent{*in.tproxy, transparentInputs(o, *in.tproxy)};
    }
    startEngine(in, "代理启动(sing-box): " + main.Name, res, transparent);
  }

  // Stops the other engines, then starts the one `in` is for, all under the
  // proxy-control lock; on success records `diaryText` (unless empty), runs
  // `afterStart` (when given) and answers with that engine's status in its
  // own form.
  //
  // With `transparent`, the interception is applied once the core is ready;
  // a refusal stops the core again and answers with the refusal, leaving
  // nothing applied. Any start first lifts an earlier interception, so that
  // the new core's readiness does not bring back the old one.
  void startEngine(const engine::StartInputs& in, const std::string& diaryText, http::Response& res,
                   const std::optional<Transparent>& transparent = std::nullopt,
                   const std::function<void()>& afterStart = {}) {
    engine::Engine* e = engines_.find(in.engine());
    if (e == nullptr) {
      writeError(res, 500, fmt::format("{} 引擎不可用", in.engine()));
      return;
    }
    MutexLock control(engines_.control());
    // Another engine holds the proxy: a core with a check of its own checks
    // the new file first, and the other engine is stopped only once it
    // passed, so that a refused file leaves the running proxy alone.
    auto* core = dynamic_cast<engine::CoreEngine*>(e);
    const bool othersRun = std::any_of(engines_.all().begin(), engines_.all().end(),
                                       [e](engine::Engine* o) { return o != e && o->Running(); });
    if (core != nullptr && core->HasCheck() && othersRun) {
      core->ReplaceOthers([this, name = std::string(e->Name())]() NO_THREAD_SAFETY_ANALYSIS {
        engines_.stopOthers(name);  // under the proxy-control lock held below
      });
    } else {
      engines_.stopOthers(e->Name());
    }
    // Whatever the cause (a missing binary, a node the build could not find,
    // a core that exited on its configuration: "核心启动失败: " and its own
    // words), a start that fails is the engine's failure: 500.
    if (d_.interception != nullptr) (void)d_.interception->stop();
    auto st = e->Start(in);
    // A start that failed before its launch stops the others as any start does.
    if (core != nullptr && core->DropReplaceOthers()) engines_.stopOthers(e->Name());
    if (!st) return writeError(res, 500, st.error().message());
    if (transparent && d_.interception != nullptr) {
      if (auto st = d_.interception->start(transparent->settings, transparent->inputs); !st) {
        (void)d_.interception->stop();
        (void)e->Stop();
        return writeError(res, 500, st.error().message());
      }
    }
    if (!diaryText.empty()) diary::DiaryEvent(diary::kState, diaryText);
    if (afterStart) afterStart();
    replyStatus(res, e->Status());
  }

  ProxyDeps d_;
  const engine::Engines& engines_;
};

}  // namespace

Engine engineFor(const node::Node& n) {
  if (n.Core == "singbox" || (n.Core.empty() && singbox::ShouldUse(n))) return Engine::Singbox;
  if (n.Protocol == "hysteria2") return Engine::Hysteria;
  if (n.Protocol == "ssr") return Engine::SSR;
  return Engine::Xray;
}

std::string_view engineName(Engine e) {
  switch (e) {
    case Engine::Xray:
      return "xray";
    case Engine::Singbox:
      return "singbox";
    case Engine::Hysteria:
      return "hysteria";
    case Engine::SSR:
      return "ssr";
  }
  return "xray";
}

void interceptionFollowsCores(tproxy::Interception& ic, const engine::Engines& engines) {
  for (engine::Engine* e : engines.all()) {
    auto* core = dynamic_cast<engine::CoreEngine*>(e);
    if (core == nullptr) continue;
    core->SetCoreHooks([&ic] { (void)ic.suspend("核心已退出"); },
                       [&ic] {
                         if (auto st = ic.resume(); !st) log::printf("透明代理恢复失败: {}", st.error().message());
                       });
  }
}

namespace {
ProxyDeps proxyDepsOf(const Deps& deps) {
  ProxyDeps d;
  d.config = deps.config;
  d.nodes = deps.nodes;
  d.engines = deps.engines;
  d.rules = deps.routing;
  d.shunt = deps.shunt;
  d.socks = deps.socks;
  d.socksEngine = deps.socksEngine;
  d.health = deps.health;
  d.interception = deps.tproxy;
  if (deps.rules != nullptr) {
    d.rulesDir = deps.rules->RulesDir();
    d.geoDir = deps.rules->GeoDir();
  } else {
    d.rulesDir = files::join(deps.config->DataDir, "rules");
    d.geoDir = files::join(deps.config->DataDir, "geo");
  }
  return d;
}
}  // namespace

namespace {

// What a start of the nodes last asked for would write now, with the node
// behind each outbound tag.
struct Preview {
  std::string text;
  std::map<std::string, std::string, std::less<>> names;
};

Result<Preview> buildPreview(const Deps& deps) {
  if (deps.config == nullptr || deps.nodes == nullptr) return Fail(std::string(kNothingToExplain));
  const ProxyDeps d = proxyDepsOf(deps);
  auto text = files::readFile(lastStartPath(d));
  StartBody last;
  if (!text || !json::decode(*text, last) || last.NodeIDs.empty()) return Fail(std::string(kNothingToExplain));
  OptionsResult o = std::unexpected(OptionsFailure{404, "所选节点已不存在: " + last.NodeIDs[0]});
  if (auto main = d.nodes->Get(last.NodeIDs[0])) {
    if (engineFor(*main) != Engine::Xray) return Failf("所选节点 {} 不由 Xray 承载，没有可解释的配置", main->Name);
    xray::CoreVersion xv;
    engine::Engine* x = deps.engines != nullptr ? deps.engines->find("xray") : nullptr;
    if (x != nullptr) xv = xray::ParseCoreVersion(x->Status().Version);
    o = xrayStartOptions(d, *main, last.NodeIDs, x != nullptr ? &xv : nullptr);
  } else if (d.shunt != nullptr) {
    if (auto split = d.shunt->GetNode(last.NodeIDs[0])) o = shuntStartOptions(d, *split);
  }
  if (!o) return Fail(o.error().message);
  // In the form of the installed release, as the start would write it.
  if (deps.engines != nullptr) {
    if (engine::Engine* x = deps.engines->find("xray")) o->Core = xray::ParseCoreVersion(x->Status().Version);
  }
  if (o->Mode.empty()) o->Mode = "global";
  auto cfg = xray::BuildConfig(*o);
  if (!cfg) return Fail(std::move(cfg.error()));
  return Preview{xray::EncodeConfig(*cfg), std::move(cfg->NodeNames)};
}

// The text's own stamp, so that an unchanged configuration is compiled once;
// with the geo files', whose categories the explainer reads and keeps with
// the compiled form (a new database leaves the text as it was).
std::string stampOf(const std::string& text, const std::string& geo) {
  return fmt::format("preview:{}:{}:{}", text.size(), std::hash<std::string>{}(text), std::hash<std::string>{}(geo));
}

// Every file of `dir` as name, size, modification time and inode (a file
// replaced by a rename has a new inode even within the clock's granularity).
void appendDirStamp(std::string& key, const std::string& dir) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    struct stat st{};
    if (::stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    entries.push_back(fmt::format("{}:{}:{}.{}:{}", e.path().filename().string(), st.st_size, st.st_mtim.tv_sec,
                                  st.st_mtim.tv_nsec, st.st_ino));
  }
  std::sort(entries.begin(), entries.end());  // the directory's order is not stable
  fmt::format_to(std::back_inserter(key), "{}[", dir);
  for (const auto& e : entries) fmt::format_to(std::back_inserter(key), "{};", e);
  key += "]";
}

std::string geoStamp(const Deps& deps) {
  std::string geo;
  if (deps.config != nullptr) appendDirStamp(geo, proxyDepsOf(deps).geoDir);
  return geo;
}

// Everything buildPreview reads, or nothing to explain.
Result<std::string> previewKey(const Deps& deps) {
  if (deps.config == nullptr || deps.nodes == nullptr) return Fail(std::string(kNothingToExplain));
  const ProxyDeps d = proxyDepsOf(deps);
  auto last = files::readFile(lastStartPath(d));
  if (!last) return Fail(std::string(kNothingToExplain));
  std::string key = std::move(*last);
  std::string settings;
  {
    ReaderLock lk(d.config->mutex());
    settings = json::encode(*d.config);
  }
  fmt::format_to(std::back_inserter(key), "|nodes {}|rules {}|shunt {}|socks {}|settings {}:{}|", d.nodes->Version(),
                 d.rules != nullptr ? d.rules->Version() : 0, d.shunt != nullptr ? d.shunt->Version() : 0,
                 d.socks != nullptr ? d.socks->Version() : 0, settings.size(), std::hash<std::string>{}(settings));
  appendDirStamp(key, d.rulesDir);
  key += geoStamp(deps);
  if (deps.engines != nullptr) {
    if (engine::Engine* x = deps.engines->find("xray")) key += "|xray " + x->Status().Version;
  }
  if (d.socksEngine != nullptr) key += files::exists(d.socksEngine->binPath()) ? "|sing-box" : "|no sing-box";
  return key;
}

}  // namespace

Result<RouteConfig> previewRouteConfig(const Deps& deps) {
  auto p = buildPreview(deps);
  if (!p) return Fail(std::move(p.error()));
  auto built = std::make_shared<std::string>(std::move(p->text));
  std::string stamp = stampOf(*built, geoStamp(deps));
  return RouteConfig{std::move(stamp), [built] { return Result<std::string>(*built); }, std::move(p->names)};
}

Result<RouteConfig> RoutePreview::get(const Deps& deps) {
  auto key = previewKey(deps);
  if (!key) return Fail(std::move(key.error()));
  MutexLock lk(mu_);
  if (have_ && *key == key_) {
    if (error_) return Fail(*error_);
    // Built again only for an explainer that no longer holds this stamp.
    return RouteConfig{stamp_,
                       [deps]() -> Result<std::string> {
                         auto p = buildPreview(deps);
                         if (!p) return Fail(std::move(p.error()));
                         return std::move(p->text);
                       },
                       names_};
  }
  // Built under the lock: two first queries build once.
  auto p = buildPreview(deps);
  key_ = std::move(*key);
  have_ = true;
  if (!p) {
    error_ = p.error();
    return Fail(std::move(p.error()));
  }
  error_.reset();
  auto built = std::make_shared<std::string>(std::move(p->text));
  stamp_ = stampOf(*built, geoStamp(deps));
  names_ = p->names;
  return RouteConfig{stamp_, [built] { return Result<std::string>(*built); }, std::move(p->names)};
}

Routes proxyRoutes(const Deps& deps) {
  if (deps.engines == nullptr) return {};
  ProxyDeps d = proxyDepsOf(deps);
  return bind(std::make_shared<Proxy>(std::move(d)), {
                                                          {"GET", "/status", &Proxy::status},
                                                          {"POST", "/start", &Proxy::start},
                                                          {"POST", "/stop", &Proxy::stop},
                                                          {"GET", "/logs", &Proxy::logs},
                                                      });
}

}  // namespace vostrel::api
