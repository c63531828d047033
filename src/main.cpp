// Start-up and shutdown of the service.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "api/hooks.h"
#include "api/proxy.h"
#include "api/router.h"
#include "api/socks.h"
#include "api/subscriptions.h"
#include "auth/auth.h"
#include "base/files.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/net/resolver.h"
#include "config/config.h"
#include "config/settings.h"
#include "core/components/manager.h"
#include "core/engine/engine.h"
#include "core/engine/limits.h"
#include "core/engine/traffic.h"
#include "core/hysteria/manager.h"
#include "core/serverengine/manager.h"
#include "core/singbox/manager.h"
#include "core/socksengine/engine.h"
#include "core/ssr/manager.h"
#include "core/xray/explain.h"
#include "core/xray/manager.h"
#include "diary/diary.h"
#include "logsink/sink.h"
#include "node/node.h"
#include "routing/rules.h"
#include "rules/store.h"
#include "rules/updater.h"
#include "server/store.h"
#include "shunt/shunt.h"
#include "socks/socks.h"
#include "subscribe/subscription.h"
#include "supervise/health.h"
#include "supervise/orphans.h"
#include "supervise/subrefresh.h"
#include "supervise/tasks.h"
#include "tproxy/kernel.h"

using namespace vostrel;

namespace {

// The body cap of a request without a valid session: the login's body, the
// only one such a request may carry, is a few dozen bytes.
constexpr size_t kStrangerBodyLimit = 64 * 1024;

}  // namespace

int main() {
  // A router has little memory: keep malloc from growing one arena per thread.
  mallopt(M_ARENA_MAX, 2);
  // Blocks of 1 MiB and more (rule lists, a configuration being written) get
  // pages of their own, which go back to the system when freed. A fixed
  // threshold: glibc would otherwise raise it after the first such block is
  // freed, and later ones would stay in the heap after use.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // Block the stop signals before any thread exists, so every thread inherits
  // the mask and only the main thread takes them (with sigwait). They stay
  // blocked until the end: further signals during shutdown change nothing.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto cfg = config::Load();
  if (!cfg) log::fatalf("加载配置失败: {}", cfg.error().message());
  config::Config& settings = **cfg;
  const std::string dataDir = settings.DataDir;
  // Under memory pressure the kernel ends a core (which the watchdog
  // revives), never the supervisor: the cores' scores are raised at spawn,
  // the service's own lowered where it may be.
  engine::lowerServiceOOMScore();
  engine::SetCoreMemoryLimit([&settings] {
    ReaderLock lk(settings.mutex());
    return config::CoreMemoryLimitInForce(settings);
  });
  // Still one thread here, as the guard's fork needs.
  supervise::guardChildren(dataDir);

  auto authStore = auth::OpenStore(dataDir);
  if (!authStore) log::fatalf("初始化认证存储失败: {}", authStore.error().message());
  auto created = (*authStore)->EnsureAdmin();
  if (!created) log::fatalf("初始化管理员账户失败: {}", created.error().message());
  if (*created) {
    log::line(
        "已创建管理员账户 admin，初始密码取自环境变量 VOSTREL_INITIAL_PASSWORD（未设置时为内置默认密码），"
        "首次登录后必须修改密码");
  }

  auto nodes = node::OpenStore(dataDir);
  if (!nodes) log::fatalf("初始化节点存储失败: {}", nodes.error().message());
  auto subscriptions = subscribe::OpenStore(dataDir);
  if (!subscriptions) log::fatalf("初始化订阅存储失败: {}", subscriptions.error().message());

  auto routingRules = routing::OpenStore(dataDir);
  if (!routingRules) log::fatalf("初始化分流规则失败: {}", routingRules.error().message());

  auto ruleFiles = rules::OpenStore(dataDir);
  if (!ruleFiles) log::fatalf("初始化规则列表失败: {}", ruleFiles.error().message());

  auto shuntStore = shunt::OpenStore(dataDir);
  if (!shuntStore) log::fatalf("初始化分流节点失败: {}", shuntStore.error().message());

  auto socksStore = socks::OpenStore(dataDir);
  if (!socksStore) log::fatalf("初始化 Socks 实例失败: {}", socksStore.error().message());

  // The DNS switch and the listen addresses are fixed until a restart of the
  // program; dns_enhanced is read from the live settings at every start.
  singbox::Manager singboxManager(dataDir, settings.SocksPort, settings.HTTPPort);
  singboxManager.SetDNS(settings.DNS, &settings);
  singboxManager.SetListen(settings.SocksListen, settings.HTTPListen);

  auto servers = server::OpenStore(dataDir);
  if (!servers) log::fatalf("初始化服务端存储失败: {}", servers.error().message());
  serverengine::Manager serverManager(dataDir);

  auto diaryLog = std::make_unique<diary::Diary>(files::join(files::join(dataDir, "logs"), "diary.log"));
  diary::SetProcessDiary(diaryLog.get());

  // The scheduled rule update keeps the mirror in force now until a restart.
  std::jthread ruleUpdates([&settings, &store = **ruleFiles](std::stop_token stop) {
    rules::Updater updater(store, settings.GHMirror());
    supervise::runRuleUpdateScheduler(
        settings,
        [&updater, &stop](const std::vector<std::string>& targets, const config::RuleSources& sources) {
          (void)rules::RunScheduledUpdate(updater, targets, sources, stop);
        },
        supervise::systemClock(), stop);
  });

  // The mirror is taken once: the engines keep it for the life of the process.
  const std::string mirror = settings.GHMirror();
  xray::Manager xrayManager(dataDir, settings.SocksPort, settings.HTTPPort, mirror);
  xrayManager.SetLiveSettings(&settings);
  components::Manager componentManager(dataDir, mirror);

  // Their ports and listen addresses are fixed until a restart of the program.
  hysteria::Manager hysteriaManager(dataDir, settings.SocksPort, settings.HTTPPort);
  hysteriaManager.SetListen(settings.SocksListen, settings.HTTPListen);
  ssr::Manager ssrManager(dataDir, settings.SocksPort, settings.HTTPPort);
  ssrManager.SetListen(settings.SocksListen);
  socksengine::Engine socksEngine(dataDir);

  // Shared by every engine manager; the three values are read once.
  auto sink = logsink::Sink::New(settings.PersistLog, dataDir, settings.LogEventFilter, settings.LogEventCmd);
  xrayManager.SetSink(sink.get());
  hysteriaManager.SetSink(sink.get());
  singboxManager.SetSink(sink.get());
  ssrManager.SetSink(sink.get());
  socksEngine.SetSink(sink.get());
  // A reload of the main core serves the instances on their current nodes.
  xrayManager.SetSocksSource(api::xraySocksSource(**socksStore, **nodes, xrayManager, socksEngine));

  // The engines that serve the proxy ports, in the order of the watchdog, the
  // scheduled restart and the stop.
  const engine::Engines engines({&xrayManager, &hysteriaManager, &singboxManager, &ssrManager});

  // Transparent proxying: what a run that died left is removed first; then
  // the interception exists only while the core that serves it runs.
  tproxy::Interception interception;
  int64_t tproxyTable = 0;
  {
    ReaderLock rl(settings.mutex());
    tproxyTable = config::TProxyOf(settings).Table;
  }
  if (auto st = tproxy::removeLeftovers(uint32_t(tproxyTable)); !st) {
    log::printf("清除透明代理残留失败: {}", st.error().message());
  }
  api::interceptionFollowsCores(interception, engines);

  std::jthread janitor([&store = **authStore](std::stop_token stop) { store.RunSessionJanitor(stop); });
  std::jthread watchdog([&engines](std::stop_token stop) {
    supervise::Clock& clock = supervise::systemClock();
    supervise::Watchdog w(engines, clock.monoNow());
    w.run(clock, stop);
  });
  // The fail-over health check of an Xray start with backup nodes.
  supervise::HealthChecker healthChecker(supervise::xrayHealthDeps(settings, engines, xrayManager));
  std::jthread healthCheck([&healthChecker](std::stop_token stop) {
    healthChecker.run(supervise::systemClock(), stop);
  });
  std::jthread restarter([&settings, &engines](std::stop_token stop) {
    supervise::runRestartScheduler(settings, engines, supervise::systemClock(), stop);
  });

  // Subscriptions with a refresh interval, one at a time, as a refresh through the API.
  std::jthread subRefresher([&subs = **subscriptions, &nodeStore = **nodes, &shunt = **shuntStore,
                             &socks = **socksStore, proxy = api::runningProxy(engines, settings)](std::stop_token stop) {
    supervise::SubRefresher r(subs, [&](const subscribe::Sub& s) -> Result<supervise::SubRefreshResult> {
      auto out = api::refreshSubscription(subs, nodeStore, &shunt, &socks, s, api::kSubscriptionFetchTimeout, proxy);
      if (!out) return Fail(out.error());
      return supervise::SubRefreshResult{out->added, out->failed, out->keptInUse};
    });
    r.run(supervise::systemClock(), stop);
  });

  api::SetOnRulesUpdated(api::reloadXrayAfterRulesUpdate(xrayManager, engines));

  api::Deps deps;
  deps.config = &settings;
  deps.auth = authStore->get();
  deps.nodes = nodes->get();
  deps.subscriptions = subscriptions->get();
  deps.xray = &xrayManager;
  deps.engines = &engines;
  deps.routing = routingRules->get();
  deps.diary = diaryLog.get();
  deps.rules = ruleFiles->get();
  deps.servers = servers->get();
  deps.serverManager = &serverManager;
  deps.shunt = shuntStore->get();
  deps.socks = socksStore->get();
  deps.socksEngine = &socksEngine;
  deps.socksPorts = [&store = **socksStore] { return store.Ports(); };
  deps.components = &componentManager;
  // A core update checks what the engine on that binary runs, and reloads it.
  deps.coreUsers = [&xrayManager, &singboxManager, &hysteriaManager, &ssrManager, &socksEngine,
                    &rules = **ruleFiles](std::string_view component) -> std::optional<components::CoreUser> {
    if (component == "xray") {
      components::CoreUser u{&xrayManager, xrayManager.configPath(), {}, {}};
      // As the engine starts it: the rule files' geo data when there is any.
      if (xray::hasGeo(rules.GeoDir())) u.env.push_back("XRAY_LOCATION_ASSET=" + rules.GeoDir());
      return u;
    }
    if (component == "sing-box") {
      components::CoreUser u{&singboxManager, singboxManager.configPath(), {}, {}};
      // The SOCKS instances' own sing-box processes run on the same binary.
      for (auto& inst : socksEngine.RunningInstances()) {
        u.others.push_back({fmt::format("Socks 实例 {}", inst.id.substr(0, 8)), std::move(inst.configPath),
                            [&socksEngine, id = inst.id] { return socksEngine.Reload(id); }});
      }
      return u;
    }
    if (component == "hysteria") return components::CoreUser{&hysteriaManager, hysteriaManager.configPath(), {}, {}};
    if (component == "ssr") return components::CoreUser{&ssrManager, ssrManager.configPath(), {}, {}};
    return std::nullopt;
  };

  // Traffic counters: from whichever engine runs (Xray's metrics listener,
  // sing-box's clash API; the others serve none).
  engine::TrafficCollector traffic([&engines] { return engine::trafficSourceOf(engines); });
  traffic.start();
  deps.traffic = &traffic;
  // The routing explainer reads the file the running Xray was started with.
  xray::RouteExplainer explainer(xray::ExplainDeps{
      .geoDir = (*ruleFiles)->GeoDir(),
      // The system's answer within 2 s; the core's own DNS servers are named
      // in the answer, not asked.
      .resolve =
          [](const std::string& host) {
            std::vector<std::string> out;
            auto r = net::Resolver::shared().lookup(host, std::chrono::steady_clock::now() + std::chrono::seconds(2));
            if (r) {
              for (const net::Address& a : r->addrs) {
                if (std::find(out.begin(), out.end(), a.host()) == out.end()) out.push_back(a.host());
              }
            }
            return out;
          },
      // The node behind each exit comes with the configuration (RouteConfig::nodeNames).
      .nodeName = {},
      .ruleSource = {},
  });
  deps.explainer = &explainer;
  // The file the running Xray was started with; while none runs, what a
  // start of the last chosen nodes would write now.
  // The preview is kept until what it is built from changes.
  api::RoutePreview routePreview;
  deps.routeConfig = [path = xrayManager.configPath(), &xrayManager, &deps, &routePreview]() -> Result<api::RouteConfig> {
    if (!xrayManager.Running()) return routePreview.get(deps);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return Fail("核心未运行，没有可解释的配置");
    return api::RouteConfig{fmt::format("{}:{}:{}", path, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_size),
                            [path] { return files::readFile(path); }, xrayManager.OutboundNodeNames()};
  };
  deps.health = &healthChecker;
  deps.tproxy = &interception;
  auto router = api::NewRouter(deps);

  http::ServerOptions opts;
  opts.listen = settings.Listen;
  // Without a valid session only the login is served, whose body is small:
  // a stranger cannot make the service hold large bodies in memory.
  opts.bodyLimit = [&store = **authStore](const http::Request& head) -> size_t {
    auto token = head.cookie(auth::kCookieName);
    return token && store.Validate(*token) ? SIZE_MAX : kStrangerBodyLimit;
  };
  http::Server server(opts, [&router](http::Request& req, http::Response& res) { router->serve(req, res); });
  std::thread serving([&server, listen = settings.Listen] {
    log::printf("vostrel 已启动: http://{}", listen);
    auto st = server.listen();
    // Start-up allocated and freed a lot (decoding the stores) and ran much
    // code that is not needed again: give both back.
    if (st) memory::release();
    if (st) st = server.serve();
    if (!st) log::fatalf("HTTP 服务异常退出: {}", st.error().message());
  });

  // The server's loops, the threads above and the first requests touch code
  // after the release at listen; once start-up has settled, give those
  // pages back too. The thread ends then: idle keeps its thread count.
  std::jthread settled([](std::stop_token stop) {
    if (supervise::systemClock().sleep(std::chrono::seconds(2), stop)) memory::release();
  });

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }

  log::line("正在关闭……");
  // The watchdog goes first, so that nothing revives a core being stopped.
  watchdog.request_stop();
  watchdog.join();
  // Nor moves the exit of one.
  healthCheck.request_stop();
  healthCheck.join();
  {
    // Under the proxy-control lock: a start still being answered ends first.
    MutexLock control(engines.control());
    for (engine::Engine* e : engines.all()) (void)e->Stop();
    (void)interception.stop();
  }
  serverManager.StopAll();
  traffic.stop();
  // Their children would die with the process anyway; stopping them here
  // lets them go before the HTTP server does.
  socksEngine.StopAll();
  log::line("代理进程已停止");
  server.shutdown(std::chrono::seconds(5));
  serving.join();
  janitor.request_stop();
  janitor.join();
  // Background tasks that run until the process ends are not waited for.
  std::fflush(nullptr);
  std::_Exit(0);
}
