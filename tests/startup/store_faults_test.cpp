// Stored records under faults. The service killed with SIGKILL at random
// moments while the API writes records: after each restart every file parses
// and holds every write that was acknowledged; only the one write in flight
// may be there or not. A full disk: writes fail with the system's reason,
// nothing stored is touched, and the service goes on serving.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <time.h>

#include <fstream>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "support/daemon.h"
#include "support/fake_http_server.h"
#include "support/testclient.h"

namespace vostrel::testing {
namespace {

using nlohmann::json;
using Map = std::map<std::string, std::string>;

constexpr const char* kPassword = "crash-test-pw";
const char* const kLists[] = {"direct_host", "proxy_host", "block_host"};

// What the files hold, reduced to what the writes below change.
struct State {
  Map nodes;  // id → name, the test's own nodes (imported ones are named "feed-…")
  Map subs;   // id → name
  Map rules;  // id → first entry
  Map lists;  // rule file → content
  int socksPort = 0;
  bool operator==(const State&) const = default;
};

// Parses one JSON record file; a missing file is an empty list.
json records(const std::string& path) {
  auto text = files::readFile(path);
  if (!text) return json::array();
  json j = json::parse(*text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << path << " does not parse:\n" << *text;
  return j.is_array() ? j : json::array();
}

State readState(const std::string& data) {
  State s;
  for (const auto& n : records(data + "/nodes.json")) {
    std::string name = n.value("name", "");
    if (!name.starts_with("feed-")) s.nodes[n.value("id", "")] = name;
  }
  for (const auto& n : records(data + "/subscriptions.json")) s.subs[n.value("id", "")] = n.value("name", "");
  for (const auto& r : records(data + "/routing_rules.json")) {
    s.rules[r.value("id", "")] = r["entries"].empty() ? "" : r["entries"][0].get<std::string>();
  }
  for (const char* l : kLists) {
    if (auto t = files::readFile(data + "/rules/" + l)) s.lists[l] = *t;
  }
  auto cfg = files::readFile(data + "/config.json");
  json c = cfg ? json::parse(*cfg, nullptr, false) : json();
  EXPECT_TRUE(c.is_object()) << "config.json does not parse";
  if (c.is_object()) s.socksPort = c.value("socks_port", 0);
  return s;
}

// One write: its request, and what it does to the state once acknowledged
// (`reply` is the acknowledgement's JSON; an empty object for a write whose
// reply was lost, when only the part that needs no reply can be applied).
struct Write {
  std::string method, path;
  json body;
  std::function<void(State&, const json& reply)> apply;
  Map State::*kind = nullptr;  // the map an add grows (its new id is unknown without a reply)
  std::string added;           // the value an add stores
};

// Whether `got` is `before` with the unacknowledged write `w` done or not.
bool acceptable(const State& before, const State& got, const Write& w) {
  if (got == before) return true;
  State after = before;
  if (w.kind == nullptr) {
    w.apply(after, json::object());
    return got == after;
  }
  // An add: exactly one new entry, holding the value sent.
  const Map& grown = got.*(w.kind);
  if (grown.size() != (before.*(w.kind)).size() + 1) return false;
  for (const auto& [id, v] : grown) {
    if (!(before.*(w.kind)).contains(id)) {
      if (v != w.added) return false;
      (after.*(w.kind))[id] = v;
    }
  }
  return got == after;
}

class Service {
 public:
  explicit Service(std::string data) : data_(std::move(data)) {}

  void start() {
    d_ = std::make_unique<Daemon>(data_, std::map<std::string, std::string>{{"VOSTREL_INITIAL_PASSWORD", kPassword},
                                                                           {"VOSTREL_ALLOW_PRIVATE_FETCH", "1"}});
    ASSERT_TRUE(d_->waitReady()) << d_->log();
    c_ = std::make_unique<TestClient>(d_->port());
    auto login = c_->postJSON("/api/login", {{"username", "admin"}, {"password", kPassword}});
    ASSERT_EQ(login.status, 200) << login.body;
    c_->setHeader("X-CSRF-Token", login.json()["csrf_token"].get<std::string>());
  }

  Reply send(const Write& w) {
    return c_->request(w.method, w.path, w.body.is_null() ? "" : w.body.dump(), {{"Content-Type", "application/json"}});
  }

  // Sends `w` and kills the service `delay` after sending began.
  Reply sendAndKill(const Write& w, std::chrono::microseconds delay) {
    pid_t pid = d_->pid();
    std::thread killer([pid, delay] {
      struct timespec ts {0, static_cast<long>(delay.count()) * 1000};
      nanosleep(&ts, nullptr);  // the random moment itself, not a wait for anything
      ::kill(pid, SIGKILL);
    });
    Reply r = send(w);
    killer.join();
    EXPECT_TRUE(d_->stop(SIGKILL).has_value());
    c_.reset();
    d_.reset();
    return r;
  }

 private:
  std::string data_;
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<TestClient> c_;
};

bool acked(const Reply& r) { return r.status == 200 || r.status == 201; }

TEST(CrashConsistency, KilledDuringWritesKeepsEveryAcknowledgedWrite) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a thousand writes and their restarts are proven on the normal build";
#endif
  unsigned seed = std::random_device{}();
  if (const char* s = std::getenv("VOSTREL_CRASH_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  SCOPED_TRACE("VOSTREL_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

  FakeHTTPServer feed;
  ASSERT_EQ(feed.error(), "");
  feed.on("/sub",
          FakeReply{.body = "trojan://pw@127.0.0.1:1#feed-a\ntrojan://pw@127.0.0.1:2#feed-b\n"});
  TempDir dir;
  const std::string data = dir.path();
  Service svc(data);
  svc.start();
  if (::testing::Test::HasFatalFailure()) return;
  State expected = readState(data);

  auto anyId = [&](const Map& m) {
    auto it = m.begin();
    std::advance(it, pick(static_cast<int>(m.size())));
    return it->first;
  };
  auto nextWrite = [&](int k) -> Write {
    const std::string tag = std::to_string(k);
    int r = pick(100);
    if (r < 25 || expected.nodes.empty()) {
      std::string name = "n" + tag;
      return {"POST", "/api/nodes",
              {{"name", name}, {"protocol", "trojan"}, {"address", "127.0.0.1"}, {"port", 1 + k}, {"password", "pw"}},
              [name](State& s, const json& rep) {
                if (rep.contains("node")) s.nodes[rep["node"]["id"]] = name;
              },
              &State::nodes, name};
    }
    if (r < 45) {
      std::string id = anyId(expected.nodes), name = "u" + tag;
      return {"PUT", "/api/nodes/" + id,
              {{"name", name}, {"protocol", "trojan"}, {"address", "127.0.0.1"}, {"port", 1 + k}, {"password", "pw"}},
              [id, name](State& s, const json&) { s.nodes[id] = name; }};
    }
    if (r < 55) {
      std::string id = anyId(expected.nodes);
      return {"DELETE", "/api/nodes/" + id, nullptr, [id](State& s, const json&) { s.nodes.erase(id); }};
    }
    if (r < 65 || (r < 70 && expected.rules.empty())) {
      std::string entry = "r" + tag + ".example.com";
      return {"POST", "/api/rules",
              {{"kind", "domain"}, {"action", "direct"}, {"entries", {entry}}},
              [entry](State& s, const json& rep) {
                if (rep.contains("rule")) s.rules[rep["rule"]["id"]] = entry;
              },
              &State::rules, entry};
    }
    if (r < 70) {
      std::string id = anyId(expected.rules);
      return {"DELETE", "/api/rules/" + id, nullptr, [id](State& s, const json&) { s.rules.erase(id); }};
    }
    if (r < 82) {
      std::string list = kLists[pick(3)], content = "l" + tag + ".example.com\n";
      return {"PUT", "/api/rule-files/" + list, {{"content", "l" + tag + ".example.com"}},
              [list, content](State& s, const json&) { s.lists[list] = content; }};
    }
    if (r < 95) {
      int port = 20000 + k;
      return {"PUT", "/api/settings", {{"socks_port", port}}, [port](State& s, const json&) { s.socksPort = port; }};
    }
    std::string name = "s" + tag;
    return {"POST", "/api/subscriptions", {{"name", name}, {"url", feed.url("/sub")}},
            [name](State& s, const json& rep) {
              if (rep.contains("subscription")) s.subs[rep["subscription"]["id"]] = name;
            },
            &State::subs, name};
  };

  constexpr int kWrites = 1000;
  int untilKill = 20 + pick(40), kills = 0, lost = 0;
  for (int k = 0; k < kWrites; ++k) {
    Write w = nextWrite(k);
    if (--untilKill > 0) {
      Reply r = svc.send(w);
      ASSERT_TRUE(acked(r)) << w.method << " " << w.path << ": " << r.status << " " << r.body << r.error;
      w.apply(expected, r.json());
      continue;
    }
    // Anywhere from before the request is read to after the reply is sent.
    Reply r = svc.sendAndKill(w, std::chrono::microseconds(pick(4000)));
    ++kills;
    State got = readState(data);
    if (acked(r)) {
      w.apply(expected, r.json());
      ASSERT_EQ(got, expected) << "an acknowledged " << w.method << " " << w.path << " was lost (write " << k << ")";
    } else {
      ++lost;
      ASSERT_TRUE(acceptable(expected, got, w)) << w.method << " " << w.path << " left a state it never asked for";
      expected = got;
    }
    svc.start();
    if (::testing::Test::HasFatalFailure()) return;
    untilKill = 20 + pick(40);
  }
  EXPECT_EQ(readState(data), expected);
  RecordProperty("kills", kills);
  RecordProperty("unacknowledged", lost);
  EXPECT_GT(kills, 10);
}

// Every file of the data directory with its content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().string().ends_with(".tmp")) continue;
    if (e.path().string().find("/logs/") != std::string::npos) continue;  // the diary may grow or not
    out[e.path().string()] = files::readFile(e.path().string()).value_or("");
  }
  return out;
}

TEST(FullDisk, WritesFailWithTheReasonAndNothingStoredIsDamaged) {
  // A small file system of our own, in a mount namespace of this test
  // process alone: it goes when the process does.
  TempDir dir;
  const std::string mnt = dir.file("fs");
  std::filesystem::create_directories(mnt);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m,mode=0755") != 0) {
    GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
  }
  const std::string data = mnt + "/data";
  Service svc(data);
  svc.start();
  if (HasFatalFailure()) return;
  auto node = [](const std::string& name) {
    return json{{"name", name}, {"protocol", "trojan"}, {"address", "127.0.0.1"}, {"port", 1}, {"password", "pw"}};
  };
  auto write = [&](const char* method, const std::string& path, const json& body) {
    return svc.send(Write{method, path, body, nullptr});
  };
  for (int i = 0; i < 20; ++i) ASSERT_EQ(write("POST", "/api/nodes", node("keep" + std::to_string(i))).status, 201);
  ASSERT_EQ(write("POST", "/api/rules", {{"kind", "domain"}, {"action", "proxy"}, {"entries", {"a.example.com"}}}).status,
            201);
  const auto before = snapshot(data);

  // Fill what is left, down to the last byte.
  {
    std::ofstream fill(mnt + "/filler", std::ios::binary);
    std::string block(4096, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
    }
  }
  {
    std::ofstream fill(mnt + "/filler2", std::ios::binary);
    while (fill.put('x') && fill.flush()) {
    }
  }

  struct Case {
    const char* method;
    std::string path;
    json body;
    int status;
  };
  const Case cases[] = {
      {"POST", "/api/nodes", node("new"), 500},
      {"PUT", "/api/settings", {{"socks_port", 3456}}, 500},
      {"PUT", "/api/mirror", {{"enabled", true}, {"url", "gh.example.test"}}, 500},
      {"PUT", "/api/rule-settings", {{"log_level", "debug"}}, 500},
      {"POST", "/api/rules", {{"kind", "domain"}, {"action", "direct"}, {"entries", {"b.example.com"}}}, 500},
      {"PUT", "/api/rule-files/direct_host", {{"content", "big.example.com"}}, 400},
  };
  for (const auto& c : cases) {
    Reply r = write(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_NE(r.body.find("No space left on device"), std::string::npos) << c.path << " " << r.body;
  }
  EXPECT_EQ(snapshot(data), before);
  // Still serving, and what it serves is what was stored.
  Reply list = svc.send(Write{"GET", "/api/nodes", nullptr, nullptr});
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json()["nodes"].size(), 20u);
  ASSERT_EQ(svc.send(Write{"GET", "/api/settings", nullptr, nullptr}).json()["settings"]["socks_port"], 1080);
  EXPECT_EQ(svc.send(Write{"GET", "/api/mirrors", nullptr, nullptr}).json()["enabled"], false);
  EXPECT_EQ(svc.send(Write{"GET", "/api/rule-settings", nullptr, nullptr}).json()["log_level"], "warning");

  // Room again: the same writes go through.
  std::filesystem::remove(mnt + "/filler");
  std::filesystem::remove(mnt + "/filler2");
  EXPECT_EQ(write("POST", "/api/nodes", node("new")).status, 201);
  EXPECT_EQ(write("PUT", "/api/settings", {{"socks_port", 3456}}).status, 200);
  EXPECT_EQ(readState(data).nodes.size(), 21u);
}

}  // namespace
}  // namespace vostrel::testing
