/*
 * Turns the desktop's proxy settings on and off and reads them back by running the desktop's own
 * command-line tools. Enable, Disable and Current each look the tools up afresh and keep no state
 * between calls. gsettings is preferred wherever it is found; a kwriteconfig variant is used only
 * in its absence, and with neither the two setters fail with kNoDesktop.
 */
#include "sysproxy/sysproxy.h"

#include <chrono>
#include <optional>
#include <vector>

#include "base/net/address.h"
#include "base/process.h"
#include "base/strings.h"

namespace vostrel::sysproxy {

const ErrorKind kNoDesktop{"未检测到受支持的桌面环境（gsettings/kwriteconfig），请手动配置系统代理"};

namespace {

using namespace std::chrono_literals;
// A settings tool that hangs (no session bus, say) must not hold the request.
constexpr auto kToolTimeout = 10s;

// The same hosts and networks as in kKdeNoProxy, written as the string array gsettings parses; a
// change to one list belongs in the other too.
constexpr std::string_view kGnomeIgnore = "['localhost','127.0.0.0/8','::1','10.0.0.0/8','172.16.0.0/12','192.168.0.0/16']";
constexpr std::string_view kKdeNoProxy = "localhost,127.0.0.0/8,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16";

bool gsettings() { return process::lookPath("gsettings").has_value(); }

std::string kwriteconfig() {
  for (const char* name : {"kwriteconfig5", "kwriteconfig6", "kwriteconfig"}) {
    if (process::lookPath(name)) return name;
  }
  return {};
}

// Runs the tool to its end; its exit error. With `output`, standard output is kept there.
::vostrel::Status run(const std::string& program, std::vector<std::string> args, std::string* output = nullptr) {
  process::Options o;
  o.argv.push_back(program);
  for (auto& a : args) o.argv.push_back(std::move(a));
  o.output = output != nullptr ? process::Output::StdoutPipe : process::Output::Null;
  auto r = process::runWithTimeout(o, kToolTimeout);
  if (!r) return std::unexpected(r.error());
  // Stored before the exit is judged, so a failed run may leave text here; callers must look at
  // the status first.
  if (output != nullptr) *output = std::move(r->output);
  // Comes before the exit checks so that a timeout is reported as one, not as the signal that
  // ended the tool.
  if (r->killed) return Failf("{}: 超时", program);
  if (r->status.exited && r->status.code != 0) return Failf("{}: exit status {}", program, r->status.code);
  if (!r->status.exited) return Failf("{}: signal {}", program, r->status.signal);
  return {};
}

std::optional<std::pair<std::string, std::string>> splitServer(std::string_view server) {
  auto hp = net::splitHostPort(server);
  if (!hp || hp->host.empty() || hp->port.empty()) return std::nullopt;
  return std::make_pair(std::string(hp->host), std::string(hp->port));
}

std::vector<std::string> kdeKey(std::string key, std::string value) {
  return {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", std::move(key), std::move(value)};
}

}  // namespace

::vostrel::Status Enable(std::string_view server) {
  // Checked before any tool runs, so a bad address leaves the desktop's settings as they were.
  auto hp = splitServer(server);
  if (!hp) return Failf("系统代理地址无效: {}", server);
  const auto& [host, port] = *hp;
  if (gsettings()) {
    // Each setting on its own: one that fails does not keep the others back.
    (void)run("gsettings", {"set", "org.gnome.system.proxy", "mode", "manual"});
    for (const char* scheme : {"http", "https", "ftp", "socks"}) {
      const std::string schema = std::string("org.gnome.system.proxy.") + scheme;
      (void)run("gsettings", {"set", schema, "host", host});
      (void)run("gsettings", {"set", schema, "port", port});
    }
    (void)run("gsettings", {"set", "org.gnome.system.proxy", "ignore-hosts", std::string(kGnomeIgnore)});
    // The results of the single calls were dropped, so success means that the tool was found, not
    // that each setting took.
    return {};
  }
  if (std::string kde = kwriteconfig(); !kde.empty()) {
    const std::string url = "http://" + std::string(server);
    (void)run(kde, kdeKey("ProxyType", "1"));
    (void)run(kde, kdeKey("httpProxy", url));
    (void)run(kde, kdeKey("httpsProxy", url));
    (void)run(kde, kdeKey("NoProxyFor", std::string(kKdeNoProxy)));
    return {};
  }
  return Fail(kNoDesktop);
}

::vostrel::Status Disable() {
  // Only the mode changes; the host and port written by Enable stay stored. Unlike there, the
  // tool's error reaches the caller.
  if (gsettings()) return run("gsettings", {"set", "org.gnome.system.proxy", "mode", "none"});
  if (std::string kde = kwriteconfig(); !kde.empty()) {
    (void)run(kde, kdeKey("ProxyType", "0"));
    return {};
  }
  return Fail(kNoDesktop);
}

// Status here is this namespace's own type, which is why the other functions spell out
// ::vostrel::Status.
Status Current() {
  if (gsettings()) {
    std::string mode;
    // gsettings prints strings in single quotes with a newline after them, hence the trim and the
    // quotes in the comparison. A mode that cannot be read counts as off.
    if (!run("gsettings", {"get", "org.gnome.system.proxy", "mode"}, &mode) ||
        strings::trimASCIISpace(mode) != "'manual'") {
      return Status{true, false, ""};
    }
    std::string host, port;
    if (!run("gsettings", {"get", "org.gnome.system.proxy.http", "host"}, &host) ||
        !run("gsettings", {"get", "org.gnome.system.proxy.http", "port"}, &port)) {
      // The mode is already known to be manual, so an unreadable address still reports the proxy
      // as on, with no server.
      return Status{true, true, ""};
    }
    std::string_view h = strings::trimASCIISpace(host);
    while (h.starts_with('\'')) h.remove_prefix(1);
    while (h.ends_with('\'')) h.remove_suffix(1);
    return Status{true, true, std::string(h) + ":" + std::string(strings::trimASCIISpace(port))};
  }
  if (!kwriteconfig().empty()) return Status{true, false, ""};
  return Status{false, false, ""};
}

}  // namespace vostrel::sysproxy
