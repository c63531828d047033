// A name lookup for a net::Resolver in tests: names given an answer get it at
// once, every other name hangs, as behind a name server that never replies,
// until release(). It counts the calls and how many hang at the same time.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/resolver.h"

namespace vostrel::testing {

class LookupGate {
 public:
  // `ip` answers `host`; an empty list answers with no address at all.
  void answer(const std::string& host, std::vector<std::string> ips) {
    std::lock_guard lk(state_->mu);
    state_->answers[host] = std::move(ips);
  }
  // `host` fails with this text ("no such host").
  void fail(const std::string& host, std::string error) {
    std::lock_guard lk(state_->mu);
    state_->errors[host] = std::move(error);
  }

  net::LookupFn fn() const {
    return [s = state_](const std::string& host) { return s->lookup(host); };
  }

  void release() {
    std::lock_guard lk(state_->mu);
    state_->open = true;
    state_->cv.notify_all();
  }

  size_t calls(const std::string& host) const {
    std::lock_guard lk(state_->mu);
    return state_->calls.count(host) ? state_->calls.at(host) : 0;
  }
  size_t peakHeld() const {
    std::lock_guard lk(state_->mu);
    return state_->peak;
  }
  // Waits until `n` lookups hang at once; false after `within`.
  bool waitHeld(size_t n, std::chrono::milliseconds within) const {
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, within, [&] { return state_->held >= n; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::vector<std::string>> answers;
    std::map<std::string, std::string> errors;
    std::map<std::string, size_t> calls;
    size_t held = 0;
    size_t peak = 0;
    bool open = false;

    net::LookupResult lookup(const std::string& host) {
      std::unique_lock lk(mu);
      ++calls[host];
      net::LookupResult r;
      if (auto e = errors.find(host); e != errors.end()) {
        r.error = e->second;
        return r;
      }
      if (auto a = answers.find(host); a != answers.end()) {
        for (const std::string& ip : a->second) r.addrs.push_back(parse(ip));
        return r;
      }
      ++held;
      peak = std::max(peak, held);
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
      --held;
      r.error = "server misbehaving";
      return r;
    }

    static net::Address parse(const std::string& ip) {
      net::Address a;
      if (ip.find(':') != std::string::npos) {
        a.sa.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, ip.c_str(), &a.sa.sin6_addr);
        a.len = sizeof(sockaddr_in6);
      } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a.sa);
        v4->sin_family = AF_INET;
        ::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr);
        a.len = sizeof(sockaddr_in);
      }
      return a;
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vostrel::testing
