// The record store: one mutex, one JSON file (an array indented by two blanks),
// records in insertion order, copies handed out, and the in-memory list left
// exactly as it was when a file write fails.
//
// Every change works on a copy of the list of references; the copy is written
// to the file and only then becomes the list, so a failed write needs no undo.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/intern.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"

namespace vostrel {

namespace json {
template <class T>
void write(Writer& w, const std::shared_ptr<const T>& p) {
  write(w, *p);
}
}  // namespace json

template <class T>
class RecordStore {
 public:
  using Ptr = std::shared_ptr<const T>;
  using List = std::vector<Ptr>;

  RecordStore(std::string path, const ErrorKind& notFound) : path_(std::move(path)), notFound_(&notFound) {}

  // Reads the file: a missing file or `null` gives an empty store; any other
  // read or decode failure is returned.
  Status load() {
    MutexLock lk(mu_);
    // Record by record, and from the file in blocks: a large file never
    // exists as one text or one value tree. A file with invalid UTF-8 (and
    // one that cannot be opened, for the error) goes the way of a whole text.
    List list;
    Interner shared;
    auto add = [&](T&& r) {
      shared.record(r);
      list.push_back(std::make_shared<const T>(std::move(r)));
    };
    Status st;
    bool streamed = false;
    if (std::FILE* f = std::fopen(path_.c_str(), "rbe")) {
      if (json::validUTF8(f) && std::fseek(f, 0, SEEK_SET) == 0) {
        st = json::decodeEach<T>(f, add);
        streamed = true;
      }
      std::fclose(f);
    }
    if (!streamed) {
      list.clear();
      auto text = files::readFile(path_);
      if (!text) {
        if (Is(text.error(), files::kNotExist)) return {};
        return std::unexpected(text.error());
      }
      st = json::decodeEach<T>(std::string_view(*text), add);
    }
    if (!st) return st;
    items_ = std::move(list);
    cache_.reset();
    ++version_;
    return {};
  }

  const std::string& path() const { return path_; }

  List list() const {
    MutexLock lk(mu_);
    return items_;
  }

  size_t size() const {
    MutexLock lk(mu_);
    return items_.size();
  }

  // A number that grows with every change of the records (a load included),
  // so that a caller can keep something derived from them until it moves.
  uint64_t version() const {
    MutexLock lk(mu_);
    return version_;
  }

  // The records together with the version they belong to.
  struct Snapshot {
    uint64_t version = 0;
    List items;
  };
  Snapshot snapshot() const {
    MutexLock lk(mu_);
    return Snapshot{version_, items_};
  }

  Result<T> get(std::string_view id) const {
    MutexLock lk(mu_);
    auto it = findLocked(items_, id);
    if (it == items_.end()) return std::unexpected(Error(*notFound_));
    return **it;
  }

  // The compact JSON array of all records, kept until the next change so that
  // listing a large store does not re-encode it on every request.
  std::shared_ptr<const std::string> compactJSON() const {
    MutexLock lk(mu_);
    if (!cache_) {
      std::string out;
      json::Writer w(out, 0);
      w.beginArray();
      for (const auto& p : items_) json::write(w, *p);
      w.endArray();
      cache_ = std::make_shared<const std::string>(std::move(out));
    }
    return cache_;
  }

  // Appends a record with a fresh id (and creation time where the record has one).
  Result<T> add(T rec) {
    return mutate([&](List& list) -> Result<T> {
      stamp(rec);
      list.push_back(std::make_shared<const T>(rec));
      return rec;
    });
  }

  // Appends several records in one file write; all or none are kept.
  Result<std::vector<T>> addMany(std::vector<T> recs) {
    return mutate([&](List& list) -> Result<std::vector<T>> {
      Interner shared;
      for (auto& r : recs) {
        stamp(r);
        shared.record(r);
        list.push_back(std::make_shared<const T>(r));
      }
      return std::move(recs);
    });
  }

  // Replaces the record with `id` in its position, keeping its id and creation time.
  Result<T> update(std::string_view id, T rec) {
    return mutate([&](List& list) -> Result<T> {
      auto it = findLocked(list, id);
      if (it == list.end()) return std::unexpected(Error(*notFound_));
      rec.ID = (*it)->ID;
      if constexpr (requires { rec.CreatedAt; }) rec.CreatedAt = (*it)->CreatedAt;
      *it = std::make_shared<const T>(rec);
      return rec;
    });
  }

  Result<Ptr> remove(std::string_view id) {
    return mutate([&](List& list) -> Result<Ptr> {
      auto it = findLocked(list, id);
      if (it == list.end()) return std::unexpected(Error(*notFound_));
      Ptr removed = *it;
      list.erase(it);
      return removed;
    });
  }

  // Removes every record that `drop` picks, in one file write; the
  // removed records are returned in stored order.
  template <class Pred>
  Result<List> removeIf(Pred&& drop) {
    return mutate([&](List& list) -> Result<List> {
      List removed;
      std::erase_if(list, [&](const Ptr& p) {
        if (!drop(*p)) return false;
        removed.push_back(p);
        return true;
      });
      return removed;
    });
  }

  // Runs `fn` on a copy of the list under the lock; when it succeeds, the copy
  // is written to the file and becomes the list. `fn` returns a Result.
  template <class F>
  auto mutate(F&& fn) -> decltype(fn(std::declval<List&>())) {
    MutexLock lk(mu_);
    List copy = items_;
    auto res = fn(copy);
    if (!res) return res;
    auto st = writeLocked(copy);
    if (!st) return std::unexpected(st.error());
    items_ = std::move(copy);
    cache_.reset();
    ++version_;
    return res;
  }

  static typename List::iterator findLocked(List& list, std::string_view id) {
    return std::find_if(list.begin(), list.end(), [&](const Ptr& p) { return p->ID == id; });
  }
  static typename List::const_iterator findLocked(const List& list, std::string_view id) {
    return std::find_if(list.begin(), list.end(), [&](const Ptr& p) { return p->ID == id; });
  }

 private:
  static void stamp(T& rec) {
    rec.ID = ids::newID();
    if constexpr (requires { rec.CreatedAt; }) rec.CreatedAt = timefmt::rfc3339(timefmt::Clock::now(), true);
  }

  Status writeLocked(const List& list) const REQUIRES(mu_) {
    std::string out;
    out.reserve(list.size() * 512 + 16);
    json::Writer w(out, 2);
    w.beginArray();
    for (const auto& p : list) json::write(w, *p);
    w.endArray();
    return files::atomicWrite(path_, out, 0600);
  }

  mutable Mutex mu_;  // held for each whole operation, file write included
  std::string path_;
  const ErrorKind* notFound_;
  List items_ GUARDED_BY(mu_);
  uint64_t version_ GUARDED_BY(mu_) = 0;
  mutable std::shared_ptr<const std::string> cache_ GUARDED_BY(mu_);
};

}  // namespace vostrel
