// Equal texts of records read together, held once: a subscription's nodes
// repeat their SNI, flow, security, public key and creation time, and ten
// thousand copies of each cost megabytes.
#pragma once

#include <concepts>
#include <cstddef>
#include <unordered_set>

#include "base/cstring.h"

namespace vostrel {

class Interner {
 public:
  // Makes `s` share the block of an equal text seen before, or remembers it.
  void intern(CompactString& s) {
    if (s.size() <= CompactString::kInline) return;  // inline: nothing to share
    if (auto it = seen_.find(s); it != seen_.end()) {
      s = *it;
      return;
    }
    // Unique texts (ids, names) would make the table as large as what it
    // saves: it starts afresh now and then, and repeated texts come back
    // into it at once.
    if (seen_.size() >= kMaxSeen) seen_.clear();
    seen_.insert(s);
  }

  // Every text member of a record that describes its members with
  // VOSTREL_JSON_FIELDS.
  template <class T>
  void record(T& r) {
    Visitor v{this};
    visitFields(v, r);
  }

 private:
  static constexpr size_t kMaxSeen = 4096;

  struct Visitor {
    Interner* in;
    template <class X, class... O>
    void field(const char*, X& x, const O&...) {
      if constexpr (std::same_as<X, CompactString>) in->intern(x);
    }
  };

  std::unordered_set<CompactString> seen_;
};

}  // namespace vostrel
