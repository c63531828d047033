// A text field of one 64-bit word, for records with dozens of mostly empty
// text members (a node has about fifty): empty costs no memory, up to six
// bytes sit inline, longer text lives in one heap block of its exact size.
// The text never changes in place, so copies share the block (counted
// references): records that repeat a value (a provider's SNI, flow, key,
// creation time) hold it once when they are read (see base/intern.h).
// A std::string is four words whatever it holds, which made every node
// record 1.6 KB and a large subscription tens of megabytes of fresh memory.
// Read it as a std::string_view; it converts to one implicitly.
#pragma once

#include <atomic>
#include <bit>
#include <compare>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vostrel {

class CompactString {
 public:
  static constexpr size_t npos = std::string_view::npos;
  // Inline text keeps a terminating NUL, so c_str() never allocates.
  static constexpr size_t kInline = 6;

  CompactString() noexcept = default;
  CompactString(std::string_view s) : word_(encode(s)) {}
  CompactString(const char* s) : CompactString(std::string_view(s)) {}
  CompactString(const std::string& s) : CompactString(std::string_view(s)) {}
  CompactString(const CompactString& o) noexcept : word_(share(o.word_)) {}
  CompactString(CompactString&& o) noexcept : word_(std::exchange(o.word_, 0)) {}
  ~CompactString() { release(word_); }

  CompactString& operator=(const CompactString& o) noexcept {
    // Shared before the old block goes: assigning a string to itself is safe.
    release(std::exchange(word_, share(o.word_)));
    return *this;
  }
  CompactString& operator=(CompactString&& o) noexcept {
    if (this != &o) release(std::exchange(word_, std::exchange(o.word_, 0)));
    return *this;
  }
  CompactString& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  CompactString& operator=(const char* s) { return *this = std::string_view(s); }
  CompactString& operator=(const std::string& s) { return *this = std::string_view(s); }

  // Encodes first and frees after, so assigning a part of itself is safe.
  void assign(std::string_view s) { release(std::exchange(word_, encode(s))); }
  void clear() noexcept { release(std::exchange(word_, 0)); }
  void swap(CompactString& o) noexcept { std::swap(word_, o.word_); }

  CompactString& operator+=(std::string_view s) {
    std::string joined(view());
    joined += s;
    assign(joined);
    return *this;
  }

  bool empty() const noexcept { return word_ == 0; }
  size_t size() const noexcept {
    if (word_ == 0) return 0;
    if (word_ & 1) return (word_ & 0xff) >> 1;
    return header()->size;
  }
  size_t length() const noexcept { return size(); }
  const char* data() const noexcept {
    if (word_ == 0) return "";
    if (word_ & 1) return reinterpret_cast<const char*>(&word_) + kInlineOffset;
    return block() + sizeof(Header);
  }
  const char* c_str() const noexcept { return data(); }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](size_t i) const noexcept { return data()[i]; }
  char front() const noexcept { return data()[0]; }
  char back() const noexcept { return data()[size() - 1]; }

  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }

  size_t find(std::string_view s, size_t pos = 0) const noexcept { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const noexcept { return view().find(c, pos); }
  size_t rfind(std::string_view s, size_t pos = npos) const noexcept { return view().rfind(s, pos); }
  size_t rfind(char c, size_t pos = npos) const noexcept { return view().rfind(c, pos); }
  size_t find_first_of(std::string_view s, size_t pos = 0) const noexcept { return view().find_first_of(s, pos); }
  std::string substr(size_t pos = 0, size_t n = npos) const { return std::string(view().substr(pos, n)); }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  bool contains(std::string_view s) const noexcept { return view().find(s) != npos; }
  bool contains(char c) const noexcept { return view().find(c) != npos; }

  template <class T>
    requires std::convertible_to<const T&, std::string_view>
  friend bool operator==(const CompactString& a, const T& b) noexcept {
    return a.view() == std::string_view(b);
  }
  template <class T>
    requires std::convertible_to<const T&, std::string_view>
  friend std::strong_ordering operator<=>(const CompactString& a, const T& b) noexcept {
    return a.view() <=> std::string_view(b);
  }

  friend std::string operator+(const CompactString& a, std::string_view b) { return join(a.view(), b); }
  friend std::string operator+(const CompactString& a, const char* b) { return join(a.view(), b); }
  friend std::string operator+(const CompactString& a, const std::string& b) { return join(a.view(), b); }
  friend std::string operator+(const CompactString& a, const CompactString& b) { return join(a.view(), b.view()); }
  friend std::string operator+(std::string_view a, const CompactString& b) { return join(a, b.view()); }
  friend std::string operator+(const char* a, const CompactString& b) { return join(a, b.view()); }
  friend std::string operator+(const std::string& a, const CompactString& b) { return join(a, b.view()); }

  friend std::ostream& operator<<(std::ostream& os, const CompactString& s) { return os << s.view(); }

 private:
  // The tag is the word's lowest byte wherever it lies in memory; a heap
  // block's address is aligned, so its lowest bit is clear.
  static constexpr size_t kInlineOffset = std::endian::native == std::endian::little ? 1 : 0;

  static std::string join(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a).append(b);
    return out;
  }

  // A heap block: this header, the text, a NUL.
  struct Header {
    uint32_t refs;  // the strings sharing the block; changed through std::atomic_ref
    uint32_t size;
  };
  static Header* headerOf(uint64_t w) noexcept { return reinterpret_cast<Header*>(static_cast<uintptr_t>(w)); }
  static bool onHeap(uint64_t w) noexcept { return w != 0 && !(w & 1); }

  static uint64_t encode(std::string_view s) {
    if (s.empty()) return 0;
    if (s.size() <= kInline) {
      uint64_t w = (s.size() << 1) | 1;  // the remaining bytes stay zero
      std::memcpy(reinterpret_cast<char*>(&w) + kInlineOffset, s.data(), s.size());
      return w;
    }
    if (s.size() > UINT32_MAX) throw std::length_error("CompactString: text too long");
    size_t n = s.size();
    char* b = static_cast<char*>(::operator new(sizeof(Header) + n + 1));
    ::new (b) Header{1, static_cast<uint32_t>(n)};
    std::memcpy(b + sizeof(Header), s.data(), n);
    b[sizeof(Header) + n] = '\0';
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(b));
  }

  static uint64_t share(uint64_t w) noexcept {
    if (onHeap(w)) std::atomic_ref<uint32_t>(headerOf(w)->refs).fetch_add(1, std::memory_order_relaxed);
    return w;
  }

  static void release(uint64_t w) noexcept {
    if (!onHeap(w)) return;
    if (std::atomic_ref<uint32_t>(headerOf(w)->refs).fetch_sub(1, std::memory_order_acq_rel) == 1) {
      ::operator delete(reinterpret_cast<char*>(headerOf(w)));
    }
  }

  const char* block() const noexcept { return reinterpret_cast<const char*>(static_cast<uintptr_t>(word_)); }
  const Header* header() const noexcept { return headerOf(word_); }

  uint64_t word_ = 0;
};

static_assert(sizeof(CompactString) == 8);

}  // namespace vostrel

template <>
struct std::hash<vostrel::CompactString> {
  size_t operator()(const vostrel::CompactString& s) const noexcept { return std::hash<std::string_view>{}(s.view()); }
};

template <>
struct fmt::formatter<vostrel::CompactString> : fmt::formatter<std::string_view> {
  auto format(const vostrel::CompactString& s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.view(), ctx);
  }
};
