/*
 * Pulls one entry out of a geo database by walking the protobuf wire format by hand. findEntry
 * scans the file with Reader until the code matches and returns the rest of that entry;
 * ReadGeoSite and ReadGeoIP then parse those bytes with Bytes, which hands out views instead of
 * copies. ReadGeoIP and parseIPBlock put both address families into one 16-byte form, so
 * blockContains needs no case for the family and expects its address in that form too.
 */
#include "rules/geodat.h"

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/strings.h"

namespace vostrel::rules {

const ErrorKind kGeoCodeMissing{"地理数据库中没有该条目"};

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// A protobuf reader over a file, buffered by stdio; positions are absolute.
class Reader {
 public:
  explicit Reader(FILE* f) : f_(f) {}
  // Builds the value from 7-bit groups, lowest first, until a byte without the top bit: AC 02
  // gives 44 + (2 << 7) = 300. Ten bytes fill 64 bits, so a tenth byte that still asks for more is
  // refused.
  bool varint(uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      int c = std::fgetc(f_);
      if (c == EOF) return false;
      ++pos_;
      *v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if ((c & 0x80) == 0) return true;
    }
    return false;
  }
  // A short read leaves pos_ behind the stdio position; skipTo seeks to an absolute place and so
  // brings the two together again.
  bool bytes(size_t n, std::string* out) {
    out->resize(n);
    if (n > 0 && std::fread(out->data(), 1, n, f_) != n) return false;
    pos_ += n;
    return true;
  }
  bool skipTo(uint64_t pos) {
    if (pos < pos_) return false;
    if (std::fseek(f_, static_cast<long>(pos), SEEK_SET) != 0) return false;
    pos_ = pos;
    return true;
  }
  // Skips one field's value of wire type `wt`.
  bool skip(uint64_t wt) {
    uint64_t n = 0;
    switch (wt) {
      case 0: return varint(&n);
      case 1: return skipTo(pos_ + 8);
      // The && matters: varint first moves pos_ past the length, and pos_ + n counts from there.
      case 2: return varint(&n) && skipTo(pos_ + n);
      case 5: return skipTo(pos_ + 4);
      default: return false;
    }
  }
  uint64_t pos() const { return pos_; }
  // Peeks by reading a byte and putting it back, because stdio sets its own end flag only after a
  // read has failed.
  bool eof() {
    int c = std::fgetc(f_);
    if (c == EOF) return true;
    std::ungetc(c, f_);
    return false;
  }

 private:
  FILE* f_;
  uint64_t pos_ = 0;
};

// The same over bytes in memory (one entry, read whole).
class Bytes {
 public:
  explicit Bytes(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  bool varint(uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64 && i_ < s_.size(); shift += 7) {
      auto c = static_cast<unsigned char>(s_[i_++]);
      *v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if ((c & 0x80) == 0) return true;
    }
    return false;
  }
  // A key holds the field number above three bits of wire type: 0x12 is 18, so field 2 (18 >> 3)
  // of type 2 (18 & 7).
  bool field(uint64_t* num, uint64_t* wt) {
    uint64_t key = 0;
    if (!varint(&key)) return false;
    *num = key >> 3;
    *wt = key & 7;
    return true;
  }
  // The view points into s_ and lives only as long as the buffer beneath. Comparing n with what is
  // left, not i_ + n with the size, keeps a huge n from wrapping around.
  bool lengthDelimited(std::string_view* out) {
    uint64_t n = 0;
    if (!varint(&n) || n > s_.size() - i_) return false;
    *out = s_.substr(i_, n);
    i_ += n;
    return true;
  }
  bool skip(uint64_t wt) {
    uint64_t n = 0;
    std::string_view ignored;
    switch (wt) {
      case 0: return varint(&n);
      case 1: return advance(8);
      case 2: return lengthDelimited(&ignored);
      case 5: return advance(4);
      default: return false;
    }
  }

 private:
  bool advance(size_t n) {
    if (n > s_.size() - i_) return false;
    i_ += n;
    return true;
  }
  std::string_view s_;
  size_t i_ = 0;
};

// Finds the entry of `code` in a list whose entries are field 1 and whose
// first member is the country code (field 1); returns the entry's bytes.
Result<std::string> findEntry(const std::string& path, std::string_view code) {
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return Fail(ErrnoError("open", path, errno));
  std::string want = strings::lowerASCII(code);
  // Lengths are checked against the file's size before anything is read.
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return Fail(ErrnoError("seek", path, errno));
  long fileSize = std::ftell(f.get());
  if (fileSize < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return Fail(ErrnoError("seek", path, errno));
  Reader r(f.get());
  std::string buf;
  while (!r.eof()) {
    uint64_t key = 0;
    if (!r.varint(&key)) return Failf("{}: 文件损坏", path);
    if ((key >> 3) != 1 || (key & 7) != 2) {
      if (!r.skip(key & 7)) return Failf("{}: 文件损坏", path);
      continue;
    }
    uint64_t len = 0;
    if (!r.varint(&len)) return Failf("{}: 文件损坏", path);
    if (len > static_cast<uint64_t>(fileSize) - r.pos()) return Failf("{}: 文件损坏", path);
    uint64_t end = r.pos() + len;
    uint64_t k2 = 0;
    uint64_t codeLen = 0;
    std::string got;
    // Each step consumes bytes, and k2 must be 10: field 1, wire type 2. The limit of 256 bounds
    // the memory spent on a code. On a match the reader stands after the code, so the returned
    // bytes lack field 1.
    if (r.varint(&k2) && k2 == ((1 << 3) | 2) && r.varint(&codeLen) && codeLen < 256 && r.bytes(codeLen, &got) &&
        strings::lowerASCII(got) == want) {
      // The rest of this entry, whole: one country's list.
      if (!r.bytes(end - r.pos(), &buf)) return Failf("{}: 文件损坏", path);
      return buf;
    }
    if (!r.skipTo(end)) return Failf("{}: 文件损坏", path);
  }
  return Fail(Error(kGeoCodeMissing, std::string(kGeoCodeMissing.text) + ": " + std::string(code)));
}

}  // namespace

Result<std::vector<GeoDomain>> ReadGeoSite(const std::string& path, std::string_view code, std::string_view attr) {
  auto entry = findEntry(path, code);
  if (!entry) return Fail(std::move(entry.error()));
  std::vector<GeoDomain> out;
  Bytes b(*entry);
  uint64_t num = 0;
  uint64_t wt = 0;
  while (!b.done()) {
    if (!b.field(&num, &wt)) return Failf("{}: 文件损坏", path);
    if (num != 2 || wt != 2) {
      if (!b.skip(wt)) return Failf("{}: 文件损坏", path);
      continue;
    }
    std::string_view dom;
    if (!b.lengthDelimited(&dom)) return Failf("{}: 文件损坏", path);
    Bytes d(dom);
    GeoDomain g;
    // Without a requested attribute every domain counts as matching, and field 3 falls through to
    // the plain skip.
    bool hasAttr = attr.empty();
    while (!d.done()) {
      if (!d.field(&num, &wt)) return Failf("{}: 文件损坏", path);
      if (num == 1 && wt == 0) {
        uint64_t t = 0;
        if (!d.varint(&t)) return Failf("{}: 文件损坏", path);
        // The mask keeps the cast inside the enum's 0 to 3; a 6 would read as 2.
        g.type = static_cast<GeoDomain::Type>(t & 3);
      } else if (num == 2 && wt == 2) {
        std::string_view v;
        if (!d.lengthDelimited(&v)) return Failf("{}: 文件损坏", path);
        g.value = std::string(v);
      } else if (num == 3 && wt == 2 && !attr.empty()) {
        std::string_view a;
        if (!d.lengthDelimited(&a)) return Failf("{}: 文件损坏", path);
        Bytes ab(a);
        uint64_t an = 0;
        uint64_t aw = 0;
        // Only the attribute's key (field 1) is compared. Broken bytes in here cost at most this
        // attribute, where elsewhere in the entry they fail the whole read.
        while (!ab.done() && ab.field(&an, &aw)) {
          std::string_view k;
          if (an == 1 && aw == 2 && ab.lengthDelimited(&k)) {
            if (strings::lowerASCII(k) == strings::lowerASCII(attr)) hasAttr = true;
          } else if (!ab.skip(aw)) {
            break;
          }
        }
      } else if (!d.skip(wt)) {
        return Failf("{}: 文件损坏", path);
      }
    }
    if (hasAttr) out.push_back(std::move(g));
  }
  return out;
}

Result<GeoIPEntry> ReadGeoIP(const std::string& path, std::string_view code) {
  auto entry = findEntry(path, code);
  if (!entry) return Fail(std::move(entry.error()));
  GeoIPEntry out;
  Bytes b(*entry);
  uint64_t num = 0;
  uint64_t wt = 0;
  while (!b.done()) {
    if (!b.field(&num, &wt)) return Failf("{}: 文件损坏", path);
    if (num == 3 && wt == 0) {
      uint64_t v = 0;
      if (!b.varint(&v)) return Failf("{}: 文件损坏", path);
      out.reverse = v != 0;
      continue;
    }
    if (num != 2 || wt != 2) {
      if (!b.skip(wt)) return Failf("{}: 文件损坏", path);
      continue;
    }
    std::string_view cidr;
    if (!b.lengthDelimited(&cidr)) return Failf("{}: 文件损坏", path);
    Bytes c(cidr);
    std::string_view ip;
    uint64_t prefix = 0;
    // Address and prefix may come in either order, so the block is built after the loop; a prefix
    // that never appears counts as 0.
    while (!c.done()) {
      if (!c.field(&num, &wt)) return Failf("{}: 文件损坏", path);
      if (num == 1 && wt == 2) {
        if (!c.lengthDelimited(&ip)) return Failf("{}: 文件损坏", path);
      } else if (num == 2 && wt == 0) {
        if (!c.varint(&prefix)) return Failf("{}: 文件损坏", path);
      } else if (!c.skip(wt)) {
        return Failf("{}: 文件损坏", path);
      }
    }
    IPBlock blk;
    if (ip.size() == 4) {
      blk.addr[10] = blk.addr[11] = 0xff;
      for (int i = 0; i < 4; ++i) blk.addr[12 + i] = static_cast<uint8_t>(ip[i]);
      blk.prefix = static_cast<int>(std::min<uint64_t>(prefix, 32)) + 96;
    } else if (ip.size() == 16) {
      for (int i = 0; i < 16; ++i) blk.addr[i] = static_cast<uint8_t>(ip[i]);
      blk.prefix = static_cast<int>(std::min<uint64_t>(prefix, 128));
    } else {
      continue;
    }
    out.blocks.push_back(blk);
  }
  return out;
}

bool parseIPBlock(std::string_view text, IPBlock* out) {
  std::string_view host = text;
  int prefix = -1;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    host = text.substr(0, slash);
    std::string_view p = text.substr(slash + 1);
    auto [q, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    // The number must fill the whole rest: "24x", an empty prefix and "-1" are refused.
    if (ec != std::errc() || q != p.data() + p.size() || prefix < 0) return false;
  }
  std::string h(host);
  IPBlock b;
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    if (prefix > 32) return false;
    b.addr[10] = b.addr[11] = 0xff;
    std::memcpy(&b.addr[12], &a4, 4);
    b.prefix = (prefix < 0 ? 32 : prefix) + 96;
  } else if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (prefix > 128) return false;
    std::memcpy(b.addr.data(), &a6, 16);
    b.prefix = prefix < 0 ? 128 : prefix;
  } else {
    return false;
  }
  *out = b;
  return true;
}

bool blockContains(const IPBlock& b, const std::array<uint8_t, 16>& ip) {
  int bits = b.prefix;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((b.addr[i] & mask) != (ip[i] & mask)) return false;
  }
  return true;
}

}  // namespace vostrel::rules
