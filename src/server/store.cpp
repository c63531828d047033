#include "server/store.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"

namespace vostrel::server {

const ErrorKind kNotFound{"服务不存在", Fault::kNotFound};
const ErrorKind kInvalid{"参数无效", Fault::kInvalid};

namespace {

bool oneOf(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::unexpected<Error> invalid(std::string_view detail) { return Fail(Error::WrapKind(kInvalid, detail)); }

constexpr std::string_view kEveryAddress = "0.0.0.0";

// "0.0.0.0", "::" and their other spellings ("0", "[::]" and the like are
// not addresses the cores take, so only what inet_pton reads counts).
bool everyAddress(std::string_view a) {
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  const std::string text(a);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4.s_addr == 0;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6);
}

}  // namespace

// The shared empty vector lets a reference be returned when Users is absent; callers see no
// difference between absent and empty.
const std::vector<User>& Instance::users() const {
  static const std::vector<User> none;
  return Users ? *Users : none;
}

const User* Instance::firstUser() const { return users().empty() ? nullptr : &users().front(); }

Status Instance::Validate() const {
  if (strings::trimUnicodeSpace(Name).empty()) return invalid("名称不能为空");
  if (Port < 1 || Port > 65535) return invalid("端口无效");
  // microsocks can run without a login, so socks is exempt.
  if (users().empty() && Core != "socks") return invalid("至少一个用户");
  if (Core == "xray") {
    // Comes before the general list, which would refuse hysteria2 too but without naming the core
    // to use instead.
    if (Protocol == "hysteria2") return invalid("xray 核心不支持 hysteria2 服务端，请改用 hysteria 核心");
    if (!oneOf(Protocol, {"vless", "vmess", "trojan", "shadowsocks"})) {
      return invalid(fmt::format("xray 不支持 {}", Protocol));
    }
  } else if (Core == "singbox") {
    if (!oneOf(Protocol, {"http", "tuic", "vless", "vmess", "naive", "socks", "anytls", "trojan", "hysteria",
                          "hysteria2", "shadowsocks"})) {
      return invalid(fmt::format("sing-box 不支持 {}", Protocol));
    }
  } else if (Core == "hysteria") {
    if (Protocol != "hysteria2") return invalid("hysteria 核心仅支持 hysteria2");
  } else if (Core == "ss-rust") {
    if (Protocol != "shadowsocks") return invalid("ss-rust 核心仅支持 shadowsocks");
    // The builder writes a single password, so a second user would be dropped silently.
    if (users().size() != 1) return invalid("ss-rust 服务端需恰好一个用户");
  } else if (Core == "ssr") {
    if (Protocol != "shadowsocks") return invalid("ssr 核心仅支持 shadowsocks");
    // The SSR builder copies both values without a default, so they must be filled in here.
    if (SSRProtocol.empty() || SSRObfs.empty()) return invalid("ssr 服务端需配置 protocol 与 obfs");
  } else if (Core == "socks") {
    if (Protocol != "socks") return invalid("microsocks 核心仅支持 socks");
  } else {
    return invalid(fmt::format("未知核心 {}", Core));
  }
  return {};
}

std::string Instance::boundAddress() const {
  if (Core == "xray" || Core == "ssr" || Core == "ss-rust" || Listen.empty()) return std::string(kEveryAddress);
  return Listen;
}

std::string Instance::InsecureWarning() const {
  const std::string bound = boundAddress();
  if (!users().empty() || !everyAddress(bound)) return {};
  return fmt::format("端口 {} 监听 {}，对所有网络开放且无认证", Port, bound);
}

Result<Instance> Store::Add(Instance in) {
  if (auto st = in.Validate(); !st) return std::unexpected(st.error());
  return records_.add(std::move(in));
}

Result<Instance> Store::Update(std::string_view id, Instance in) {
  if (auto st = in.Validate(); !st) return std::unexpected(st.error());
  return records_.update(id, std::move(in));
}

Status Store::Delete(std::string_view id) {
  // The removed record is not passed on, just whether the removal worked.
  auto removed = records_.remove(id);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir) {
  auto s = std::make_unique<Store>(files::join(dataDir, "servers.json"));
  if (auto st = s->Load(); !st) return std::unexpected(st.error());
  return s;
}

}  // namespace vostrel::server
