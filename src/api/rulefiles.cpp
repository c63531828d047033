#include "api/rulefiles.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/envelope.h"
#include "api/hooks.h"
#include "api/router.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/time.h"
#include "config/config.h"
#include "diary/diary.h"
#include "rules/store.h"
#include "rules/updater.h"

namespace vostrel::api {

namespace {

constexpr std::string_view kSavedHint = "保存成功，重启代理后生效";
constexpr size_t kTaskTableSize = 20;

struct ContentBody {
  std::string Content;
};
VOSTREL_JSON_FIELDS(ContentBody) { v.field("content", r.Content); }

// Both members have a usable default, so a request without a body still describes an update: the
// full target list, no geo conversion.
struct UpdateBody {
  std::vector<std::string> Targets;
  bool Geo2Rule = false;
};
VOSTREL_JSON_FIELDS(UpdateBody) {
  v.field("targets", r.Targets);
  v.field("geo2rule", r.Geo2Rule);
}

// An absent section keeps its stored value; a section that is sent replaces the stored one whole.
struct RuleSettingsBody {
  std::optional<config::RuleSources> Sources;
  std::optional<config::RuleUpdate> Update;
  std::optional<config::XrayExtra> XrayExtra;
  std::optional<config::ListUsage> ListUsage;
  std::optional<std::string> LogLevel;
};
VOSTREL_JSON_FIELDS(RuleSettingsBody) {
  v.field("sources", r.Sources);
  v.field("update", r.Update);
  v.field("xray_extra", r.XrayExtra);
  v.field("list_usage", r.ListUsage);
  v.field("log_level", r.LogLevel);
}

// 16 hexadecimal digits from 8 random bytes; the time in base 36 should the
// random source fail.
std::string newTaskID() {
  if (auto b = ids::randomBytes(8)) return ids::hex(*b);
  auto ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(timefmt::Clock::now().time_since_epoch()).count());
  std::string out;
  // Digits come out lowest first, so each goes in front: 37 gives "1", then the remaining 1 gives
  // "11". The body runs before the test, so 0 still yields "0".
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[ns % 36]);
    ns /= 36;
  } while (ns != 0);
  return out;
}

struct RuleFileDeps {
  config::Config* config = nullptr;
  rules::Store* rules = nullptr;
  diary::Diary* diary = nullptr;  // where the finished update is recorded; may be absent
};

// The update task, its busy flag and the table of recent tasks. Owned by the
// routes; destroying it cancels and joins a task still running.
class RuleFiles {
 public:
  explicit RuleFiles(const RuleFileDeps& d)
      : d_(d), updater_(*d.rules, d.config->GHMirror()), dataDir_(d.config->DataDir) {}

  ~RuleFiles() {
    // Declared outside the inner block so that it is destroyed after the lock is released. Joining
    // under busyMu_ would deadlock, because run() needs that mutex to finish. The join also comes
    // before the members die, so the task can use them to its end.
    std::jthread w;
    {
      MutexLock lk(busyMu_);
      w = std::move(worker_);
    }
    // w's end cancels the downloads and joins, outside the lock the task takes last.
  }

  void list(http::Request&, http::Response& res) {
    writeJSON(res, 200, json::Obj().set("ok", true).set("files", d_.rules->List()));
  }

  void read(http::Request& req, http::Response& res) {
    auto text = d_.rules->Read(req.param("name"));
    if (!text) return writeFailure(res, text.error());
    writeJSON(res, 200, json::Obj().set("ok", true).set("content", *text));
  }

  void write(http::Request& req, http::Response& res) {
    ContentBody body;
    if (!decodeBody(req, res, body)) return;
    // Whatever refused the write (the name, the content, the disk): 400.
    if (auto st = d_.rules->Write(req.param("name"), body.Content); !st) {
      writeError(res, 400, st.error().message());
      return;
    }
    writeJSON(res, 200, json::Obj().set("ok", true).set("hint", kSavedHint));
  }

  void rollback(http::Request& req, http::Response& res) {
    if (auto st = d_.rules->RollbackGeo(req.param("name")); !st) {
      writeError(res, 400, st.error().message());
      return;
    }
    writeJSON(res, 200, json::Obj().set("ok", true));
  }

  void startUpdate(http::Request& req, http::Response& res) {
    UpdateBody body;
    // An oversized or undecodable body is not refused but counts as an empty one. The reset drops
    // whatever a failed decode had already filled in.
    if (req.bodyTooLarge || !json::decode(req.body, body, /*trailing=*/true)) body = UpdateBody{};
    if (body.Targets.empty()) body.Targets = {"gfwlist", "chnlist", "chnroute", "chnroute6", "geoip", "geosite"};

    // Held until the reply is written, so testing the flag, setting it and replacing worker_ are
    // one step to a competing request. setUpdateStatus takes tableMu_ inside it, which fixes the
    // lock order.
    MutexLock lk(busyMu_);
    if (busy_) {
      writeError(res, 429, "已有更新任务在进行中");
      return;
    }
    busy_ = true;
    const std::string id = newTaskID();
    // Stored before the thread starts: the id is known to status() by the time the client receives
    // it, and the task's own "done" entry cannot be overwritten by this one.
    setUpdateStatus(id, false,
                    json::Obj()
                        .set("status", "running")
                        .set("targets", body.Targets)
                        .set("geo2rule", body.Geo2Rule)
                        .set("started_at", timefmt::rfc3339(timefmt::Clock::now()))
                        .str());
    // The task works on its own copy, so it needs no config lock during the downloads, and a
    // settings change made meanwhile applies to the next update.
    config::RuleSources sources;
    {
      ReaderLock rl(d_.config->mutex());
      sources = d_.config->Sources;
    }
    // The previous task has cleared the flag as its last step, so this join is short.
    worker_ = std::jthread([this, id, body = std::move(body), sources = std::move(sources)](std::stop_token stop) {
      run(stop, id, body, sources);
    });
    writeJSON(res, 202, json::Obj().set("ok", true).set("task_id", id));
  }

  // Takes the table's lock alone, so polling does not wait for startUpdate's hold on busyMu_. The
  // entries are JSON already and go in raw, keyed by task id; encoding them again would turn them
  // into strings.
  void status(http::Request&, http::Response& res) {
    json::Obj tasks;
    {
      MutexLock lk(tableMu_);
      for (const auto& [id, t] : table_) tasks.setRaw(id, t.encoded);
    }
    writeJSON(res, 200, json::Obj().set("ok", true).setRaw("tasks", tasks.str()));
  }

 private:
  struct Task {
    bool done = false;
    std::string encoded;  // the status object as sent
  };

  // Body of the worker thread. A failed target does not end the task: it is one entry in the
  // results, and the task still finishes as "done".
  void run(std::stop_token stop, const std::string& id, const UpdateBody& body, const config::RuleSources& sources) {
    // The downloads end at the deadline or when the thread is asked to stop, as the destructor
    // does.
    auto results = updater_.Update(rules::Context::within(rules::kRunDeadline, stop), body.Targets, sources);
    if (body.Geo2Rule) {
      // The conversion runs after the downloads and reports as one more result, in the same form
      // as a target.
      rules::UpdateResult r;
      r.Name = "geo2rule";
      auto st = updater_.GeoToRules(files::join(files::join(dataDir_, "bin"), "geoview"), d_.rules->GeoDir());
      r.Success = st.has_value();
      if (!st) r.Error = st.error().message();
      results.push_back(std::move(r));
    }
    int ok = 0;
    // The conversion counts too: with gfwlist as the one target and geo2rule set, two successes
    // are reported although the list in the text names one.
    for (const auto& r : results) ok += r.Success ? 1 : 0;
    setUpdateStatus(id, true,
                    json::Obj()
                        .set("status", "done")
                        .set("results", results)
                        .set("finished_at", timefmt::rfc3339(timefmt::Clock::now()))
                        .str());
    std::string text = fmt::format("规则更新完成：{}（{} 项成功）", rules::bracketList(body.Targets), ok);
    if (d_.diary != nullptr) {
      d_.diary->Write(diary::kUpdate, text);
    } else {
      diary::DiaryEvent(diary::kUpdate, text);
    }
    // Called while busy_ is still set, so no second update can start changing the files until the
    // hook has returned.
    OnRulesUpdated();
    // Has to stay the last step: startUpdate joins the old thread while holding busyMu_, and once
    // it has seen the flag cleared this thread has nothing left to wait for.
    MutexLock lk(busyMu_);
    busy_ = false;
  }

  // Stores a status object and keeps the table to the last twenty ids, never
  // dropping a task that still runs.
  void setUpdateStatus(const std::string& id, bool done, std::string encoded) EXCLUDES(tableMu_) {
    MutexLock lk(tableMu_);
    table_[id] = Task{done, std::move(encoded)};
    order_.push_back(id);
    // A running task met at the front moves to the back instead of being dropped. Counting these
    // moves ends the loop even when nothing but running tasks is left.
    for (size_t requeued = 0; order_.size() > kTaskTableSize && requeued <= order_.size();) {
      std::string oldest = std::move(order_.front());
      order_.pop_front();
      if (auto it = table_.find(oldest); it != table_.end() && !it->second.done) {
        order_.push_back(std::move(oldest));
        ++requeued;
        continue;
      }
      table_.erase(oldest);
    }
  }

  const RuleFileDeps d_;
  // Used by the worker without a lock; busy_ keeps two tasks from using it together.
  rules::Updater updater_;
  const std::string dataDir_;

  Mutex busyMu_ ACQUIRED_BEFORE(tableMu_);
  bool busy_ GUARDED_BY(busyMu_) = false;
  std::jthread worker_ GUARDED_BY(busyMu_);

  Mutex tableMu_;
  std::map<std::string, Task> table_ GUARDED_BY(tableMu_);
  std::deque<std::string> order_ GUARDED_BY(tableMu_);
};

// Checks a rule-update schedule; the message for the client, or nothing.
std::optional<std::string_view> checkUpdate(const config::RuleUpdate& u) {
  // The fields are checked whatever the mode: a weekday of 7 is refused even with "off". An empty
  // time passes. The views returned point at string literals, so they outlive the call.
  if (u.Mode != "off" && u.Mode != "daily" && u.Mode != "weekly" && u.Mode != "interval") return "无效的更新模式";
  if (u.WeekDay < 0 || u.WeekDay > 6) return "无效的更新星期（0-6，0=周日）";
  if (!u.Time.empty() && !config::ValidClockTime(u.Time)) return "无效的更新时间（应为 HH:MM）";
  return std::nullopt;
}

class RuleSettings {
 public:
  explicit RuleSettings(config::Config& cfg) : cfg_(cfg) {}

  void get(http::Request&, http::Response& res);
  void put(http::Request& req, http::Response& res);

 private:
  config::Config& cfg_;
};

void RuleSettings::get(http::Request&, http::Response& res) {
  json::Obj o;
  {
    ReaderLock rl(cfg_.mutex());
    o.set("sources", cfg_.Sources)
        .set("update", cfg_.Update)
        .set("xray_extra", cfg_.XrayExtra)
        .set("list_usage", cfg_.ListUsage)
        .set("log_level", cfg_.LogLevel);
  }
  writeJSON(res, 200, o.set("ok", true));
}

void RuleSettings::put(http::Request& req, http::Response& res) {
  RuleSettingsBody body;
  if (!decodeBody(req, res, body)) return;
  if (body.Update) {
    if (auto msg = checkUpdate(*body.Update)) {
      writeError(res, 400, *msg);
      return;
    }
  }
  if (body.LogLevel) {
    *body.LogLevel = strings::lowerASCII(*body.LogLevel);
    const std::string& l = *body.LogLevel;
    if (l != "debug" && l != "info" && l != "warning" && l != "error") {
      writeError(res, 400, "无效的日志级别");
      return;
    }
  }
  if (body.XrayExtra) {
    if (!body.XrayExtra->Fragment) body.XrayExtra->Fragment = config::DefaultFragment();
    if (!body.XrayExtra->Noise) body.XrayExtra->Noise = config::DefaultNoise();
    if (auto msg = config::XrayExtraViolation(*body.XrayExtra)) {
      writeError(res, 400, *msg);
      return;
    }
  }
  auto st = config::Change(cfg_, [&](config::Config& cfg) REQUIRES(cfg.mutex()) {
    if (body.Sources) cfg.Sources = std::move(*body.Sources);
    if (body.Update) cfg.Update = std::move(*body.Update);
    if (body.XrayExtra) cfg.XrayExtra = std::move(*body.XrayExtra);
    if (body.ListUsage) cfg.ListUsage = *body.ListUsage;
    if (body.LogLevel) cfg.LogLevel = std::move(*body.LogLevel);
  });
  if (!st) return writeFailure(res, st.error());
  writeJSON(res, 200, json::Obj().set("ok", true).set("hint", kSavedHint));
}

}  // namespace

Routes ruleFileRoutes(const Deps& deps) {
  if (deps.rules == nullptr) return {};
  // Each handler made by bind holds a share of this object. It is destroyed with the last of them,
  // which is when a running update is cancelled and joined.
  auto rf = std::make_shared<RuleFiles>(RuleFileDeps{.config = deps.config, .rules = deps.rules, .diary = deps.diary});
  return bind(rf, {
                      {"GET", "/", &RuleFiles::list},
                      {"GET", "/{name}", &RuleFiles::read},
                      {"PUT", "/{name}", &RuleFiles::write},
                      {"POST", "/update", &RuleFiles::startUpdate},
                      {"GET", "/update/status", &RuleFiles::status},
                      {"POST", "/geo/{name}/rollback", &RuleFiles::rollback},
                  });
}

Routes ruleSettingsRoutes(const Deps& deps) {
  if (deps.config == nullptr) return {};
  return bind(std::make_shared<RuleSettings>(*deps.config), {
                                                                {"GET", "/api/rule-settings", &RuleSettings::get},
                                                                {"PUT", "/api/rule-settings", &RuleSettings::put},
                                                            });
}

}  // namespace vostrel::api
