#include "tproxy/clients.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace vostrel::tproxy {

namespace {

const ErrorKind kListing{"nft set listing"};

bool isAddress(std::string_view s) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
  char buf[INET6_ADDRSTRLEN];
  s.copy(buf, s.size());
  buf[s.size()] = '\0';
  unsigned char out[16];
  return ::inet_pton(AF_INET, buf, out) == 1 || ::inet_pton(AF_INET6, buf, out) == 1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The number that follows `word ` in `s`.
bool numberAfter(std::string_view s, std::string_view word, uint64_t& out) {
  const size_t at = s.find(word);
  if (at == std::string_view::npos) return false;
  s.remove_prefix(at + word.size());
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end != s.data();
}

// One element of the text form: "192.0.2.7 counter packets 5 bytes 500 expires 23h59m".
void addTextElement(std::string_view e, std::vector<ClientCounter>& out) {
  e = trim(e);
  size_t sp = 0;
  while (sp < e.size() && !isSpace(e[sp])) ++sp;
  const std::string_view address = e.substr(0, sp);
  if (!isAddress(address)) return;
  ClientCounter c{std::string(address), 0, 0};
  const size_t counter = e.find(" counter packets ");
  if (counter != std::string_view::npos) {
    const std::string_view rest = e.substr(counter);
    if (!numberAfter(rest, " packets ", c.packets) || !numberAfter(rest, " bytes ", c.bytes)) return;
  }
  out.push_back(std::move(c));
}

}  // namespace

Result<std::vector<ClientCounter>> parseClients(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return Fail(Error::Wrap("nft -j", doc.error()));
  const json::Value* items = doc->is_object() && doc->contains("nftables") ? &(*doc)["nftables"] : nullptr;
  if (items == nullptr || !items->is_array()) return Fail(Error(kListing, "nft -j: no nftables list"));
  std::vector<ClientCounter> out;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    auto set = item.find("set");
    if (set == item.end() || !set->is_object()) continue;
    auto elems = set->find("elem");
    if (elems == set->end() || !elems->is_array()) continue;
    for (const auto& e : *elems) {
      // {"elem": {"val": "192.0.2.7", "counter": {"packets": 5, "bytes": 500}, …}}, or a bare value.
      const json::Value* el = &e;
      if (e.is_object()) {
        auto inner = e.find("elem");
        if (inner != e.end() && inner->is_object()) el = &*inner;
      }
      const json::Value* val = el;
      if (el->is_object()) {
        auto v = el->find("val");
        if (v == el->end()) continue;
        val = &*v;
      }
      if (!val->is_string()) continue;
      const std::string& address = val->get_ref<const std::string&>();
      if (!isAddress(address)) continue;
      ClientCounter c{address, 0, 0};
      if (el->is_object()) {
        auto counter = el->find("counter");
        if (counter != el->end() && counter->is_object()) {
          auto p = counter->find("packets");
          auto b = counter->find("bytes");
          if (p == counter->end() || b == counter->end() || !p->is_number_unsigned() || !b->is_number_unsigned()) continue;
          c.packets = p->get<uint64_t>();
          c.bytes = b->get<uint64_t>();
        }
      }
      out.push_back(std::move(c));
    }
  }
  return out;
}

Result<std::vector<ClientCounter>> parseClientsText(std::string_view text) {
  if (text.find("table inet ") == std::string_view::npos) {
    return Fail(Error(kListing, "nft: no table in the listing"));
  }
  std::vector<ClientCounter> out;
  constexpr std::string_view kElements = "elements = {";
  for (size_t at = text.find(kElements); at != std::string_view::npos; at = text.find(kElements, at)) {
    at += kElements.size();
    const size_t end = text.find('}', at);
    if (end == std::string_view::npos) return Fail(Error(kListing, "nft: an element list without its end"));
    std::string_view list = text.substr(at, end - at);
    while (!list.empty()) {
      const size_t comma = list.find(',');
      addTextElement(list.substr(0, comma), out);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    at = end;
  }
  return out;
}

void keepTop(std::vector<ClientCounter>& clients, size_t n) {
  auto order = [](const ClientCounter& a, const ClientCounter& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.address < b.address;
  };
  if (clients.size() > n) {
    std::partial_sort(clients.begin(), clients.begin() + static_cast<std::ptrdiff_t>(n), clients.end(), order);
    clients.resize(n);
  } else {
    std::sort(clients.begin(), clients.end(), order);
  }
}

}  // namespace vostrel::tproxy
