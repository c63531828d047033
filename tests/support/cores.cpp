/*
 * Builds what tests of the engines run against: scripts and wrappers below a data directory,
 * hand-encoded geo lists, archives in memory, a v2ray process, and clients that speak raw bytes to
 * a proxy port. Files are written through writeFileMode, which creates missing parents, so a test
 * can begin with an empty directory. The installers put the executable under bin/, while setFake
 * and fakeVersionCalls exchange state with it through files under fake/. A missing fixture or a
 * failed write throws; the proxy clients instead return an empty string, and startV2rayServer
 * reports failure as port 0.
 */
#include "support/cores.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/daemon.h"

#ifndef VOSTREL_SOURCE_DIR
// Without a definition from the build, fixtures are looked up relative to the working directory,
// so the tests must then run from the source root.
#define VOSTREL_SOURCE_DIR "."
#endif

namespace vostrel::testing {

namespace {

// A file that cannot be opened reads as an empty string, just like an empty file. installScript
// takes that as a missing fixture, fakeVersionCalls as no calls yet, and processAlive as no such
// process.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- protobuf, the few pieces the geo lists need ----------------------------------

void varint(std::string& out, uint64_t v) {
  // Seven bits go into each byte, lowest group first, and the top bit is set on all but the last
  // byte. 300 becomes 0xAC 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void bytesField(std::string& out, int field, const std::string& data) {
  // The key is the field number shifted by three plus wire type 2, length-delimited: field 1 gives
  // 0x0A, field 2 gives 0x12. The byte count must come before the data.
  varint(out, static_cast<uint64_t>(field) << 3 | 2);
  varint(out, data.size());
  out += data;
}

void varintField(std::string& out, int field, uint64_t v) {
  // Wire type 0 means the value itself follows as a varint; field 2 has the key 0x10.
  varint(out, static_cast<uint64_t>(field) << 3 | 0);
  varint(out, v);
}

// CIDR{bytes ip = 1; uint32 prefix = 2}
std::string cidr(const std::string& text) {
  // The text has to contain a slash: the address stands before it, the prefix length after it.
  auto slash = text.find('/');
  std::string addr = text.substr(0, slash);
  int prefix = std::stoi(text.substr(slash + 1));
  unsigned char buf[16];
  std::string ip;
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    ip.assign(reinterpret_cast<char*>(buf), 4);
  } else if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    ip.assign(reinterpret_cast<char*>(buf), 16);
  } else {
    throw std::runtime_error("bad CIDR " + text);
  }
  std::string m;
  bytesField(m, 1, ip);
  varintField(m, 2, static_cast<uint64_t>(prefix));
  return m;
}

// GeoIP{string country_code = 1; repeated CIDR cidr = 2}
std::string geoip(const std::string& code, const std::vector<std::string>& blocks) {
  std::string m;
  bytesField(m, 1, code);
  // A repeated field has no count of its own: each block is simply written as another field 2, in
  // the given order.
  for (const auto& b : blocks) bytesField(m, 2, cidr(b));
  return m;
}

// Domain{Type type = 1; string value = 2}; Type: Plain 0, Regex 1, Domain 2, Full 3
std::string domain(int type, const std::string& value) {
  std::string m;
  varintField(m, 1, static_cast<uint64_t>(type));
  bytesField(m, 2, value);
  return m;
}

// GeoSite{string country_code = 1; repeated Domain domain = 2}
std::string geosite(const std::string& code, const std::vector<std::string>& domains) {
  std::string m;
  bytesField(m, 1, code);
  // The entries arrive already encoded by domain(), so they are only wrapped here.
  for (const auto& d : domains) bytesField(m, 2, d);
  return m;
}

// ---- sockets ---------------------------------------------------------------------------

int connectLoopback(int port, std::chrono::milliseconds timeout) {
  // Returns a connected descriptor that the caller must close, or -1 when there is none to close.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{};
  // 1500 ms is split into 1 s and 500000 µs. The limit applies to each single socket call, not to
  // the whole exchange, and a zero timeout would mean waiting without limit.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so the loop continues from `done`. MSG_NOSIGNAL makes a
// closed peer an ordinary error instead of a SIGPIPE that would end the test process; a timeout
// also ends in false.
bool sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool readExact(int fd, size_t n, std::string& out) {
  out.clear();
  char buf[512];
  while (out.size() < n) {
    // Asking for no more than is still missing leaves later bytes in the socket for the next read,
    // which the SOCKS handshake depends on.
    ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    out.append(buf, static_cast<size_t>(k));
  }
  return true;
}

// Ends when the peer closes, and also on an error or timeout; what arrived until then is returned,
// so a reply can be cut short. requestText asks for "Connection: close" so that the normal end
// comes promptly.
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

std::string requestText(const std::string& target, const std::string& host, int port) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
         "\r\nUser-Agent: vostrel-test\r\nConnection: close\r\n\r\n";
}

}  // namespace

void writeFileMode(const std::string& path, const std::string& text, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner scope closes the stream before chmod. A script still open for writing could not be
    // executed, and chmod is needed because the stream creates the file without execute
    // permission.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  ::chmod(path.c_str(), mode);
}

namespace {
// Installs the fixture script `fixture` as bin/<binary> and creates "fake".
void installScript(const std::string& dataDir, const std::string& fixture, const std::string& binary) {
  std::string script = readAll(std::string(VOSTREL_SOURCE_DIR) + "/tests/fixtures/cores/" + fixture);
  // Stops here if the source directory is wrong, rather than installing an empty file as the core.
  if (script.empty()) throw std::runtime_error("fixture missing: " + fixture);
  writeFileMode(dataDir + "/bin/" + binary, script, 0755);
  // The fake cores open their ports through it.
  std::string listener = readAll(std::string(VOSTREL_SOURCE_DIR) + "/tests/fixtures/cores/listen.py");
  if (listener.empty()) throw std::runtime_error("fixture missing: listen.py");
  writeFileMode(dataDir + "/fake/listen.py", listener, 0755);
}
}  // namespace

void installFakeCore(const std::string& dataDir) { installScript(dataDir, "fake-xray.sh", "xray"); }

void installFakeEngine(const std::string& dataDir, const std::string& binary) {
  installScript(dataDir, "fake-engine.sh", binary);
}

void installFakeServer(const std::string& dataDir, const std::string& binary) {
  installScript(dataDir, "fake-server.sh", binary);
}

void setFake(const std::string& dataDir, const std::string& name, const std::string& text) {
  writeFileMode(dataDir + "/fake/" + name, text, 0644);
}

// Counts line ends, so a last line without a newline does not count.
int fakeVersionCalls(const std::string& dataDir) {
  std::string calls = readAll(dataDir + "/fake/version-calls");
  int n = 0;
  for (char c : calls) n += c == '\n';
  return n;
}

void writeGeoFixtures(const std::string& dir) {
  std::string ipList;
  // The whole file is a repeated field 1, one entry per category, so appending another encoded
  // entry extends the list.
  bytesField(ipList, 1,
             geoip("PRIVATE", {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                               "172.16.0.0/12", "192.168.0.0/16", "::1/128", "fc00::/7", "fe80::/10"}));
  bytesField(ipList, 1, geoip("CN", {"1.0.1.0/24"}));
  std::string siteList;
  bytesField(siteList, 1, geosite("PRIVATE", {domain(3, "localhost")}));
  bytesField(siteList, 1, geosite("CN", {domain(2, "cn.example")}));
  bytesField(siteList, 1, geosite("GEOLOCATION-!CN", {domain(2, "example.org")}));
  writeFileMode(dir + "/geoip.dat", ipList, 0644);
  writeFileMode(dir + "/geosite.dat", siteList, 0644);
}

namespace {

std::string makeArchive(const std::vector<ZipEntry>& entries, bool tarGz) {
  std::string out;
  archive* a = archive_write_new();
  if (tarGz) {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  } else {
    archive_write_set_format_zip(a);
  }
  // Keeps libarchive from padding the last block, so the string ends where the archive ends.
  archive_write_set_bytes_in_last_block(a, 1);
  // The lambda captures nothing because it has to convert to a C callback; the output string
  // reaches it through the user pointer. Returning n reports that the whole buffer was taken.
  auto writeCb = [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, writeCb, nullptr) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("archive open failed");
  }
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    switch (e.kind) {
      case ZipEntry::File:
        archive_entry_set_filetype(en, AE_IFREG);
        // The size belongs to the header and must be set before it is written, since libarchive
        // accepts only as much data as announced.
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        break;
      case ZipEntry::Dir:
        archive_entry_set_filetype(en, AE_IFDIR);
        break;
      case ZipEntry::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.data.c_str());
        break;
      case ZipEntry::Hardlink:
        // A hard link is a regular entry without contents that names another entry, which should
        // come earlier in the list for extraction to find it.
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.data.c_str());
        break;
    }
    archive_entry_set_perm(en, e.mode);
    archive_write_header(a, en);
    if (e.kind == ZipEntry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing appends the trailing parts, such as the zip directory or the gzip trailer, so `out` is
  // complete only afterwards.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace

std::string makeZip(const std::vector<ZipEntry>& entries) { return makeArchive(entries, false); }

std::string makeTarGz(const std::vector<ZipEntry>& entries) { return makeArchive(entries, true); }

std::string fetchViaSocks(int socksPort, const std::string& host, int port, const std::string& path,
                          std::chrono::milliseconds timeout) {
  int fd = connectLoopback(socksPort, timeout);
  if (fd < 0) return {};
  std::string reply;
  std::string req;
  // The bytes are appended singly because a zero inside a C string literal would end it. They
  // offer version 5 with one method, 0, no authentication; a proxy that picks another method fails
  // the check below.
  req += '\x05';
  req += '\x01';
  req += '\x00';
  bool ok = sendAll(fd, req) && readExact(fd, 2, reply) && reply[0] == 5 && reply[1] == 0;
  if (ok) {
    // Version 5, command 1 (connect), a reserved zero, and address type 3 (name) with a one-byte
    // length, so host may have at most 255 bytes.
    std::string connect = {'\x05', '\x01', '\x00', '\x03', static_cast<char>(host.size())};
    connect += host;
    // The port goes high byte first: 8080 is sent as 0x1F 0x90.
    connect += static_cast<char>((port >> 8) & 0xff);
    connect += static_cast<char>(port & 0xff);
    ok = sendAll(fd, connect) && readExact(fd, 4, reply) && reply[1] == 0;
  }
  if (ok) {
    // The bound address: IPv4, a name or IPv6, then the port.
    std::string rest;
    // The reply must be consumed exactly, or its remainder would show up in front of the page. An
    // IPv4 address leaves 4 + 2 bytes to read; a name first gives its own length, read as unsigned
    // so that values above 127 stay positive.
    size_t addrLen = reply[3] == 1 ? 4 : reply[3] == 4 ? 16 : 0;
    if (reply[3] == 3) {
      ok = readExact(fd, 1, rest);
      addrLen = ok ? static_cast<unsigned char>(rest[0]) : 0;
    }
    ok = ok && readExact(fd, addrLen + 2, rest);
  }
  std::string out;
  if (ok && sendAll(fd, requestText(path, host, port))) out = readToEnd(fd);
  ::close(fd);
  return out;
}

std::string fetchViaHTTPProxy(int httpPort, const std::string& host, int port, const std::string& path,
                              std::chrono::milliseconds timeout) {
  int fd = connectLoopback(httpPort, timeout);
  if (fd < 0) return {};
  std::string out;
  std::string target = "http://" + host + ":" + std::to_string(port) + path;
  if (sendAll(fd, requestText(target, host, port))) out = readToEnd(fd);
  ::close(fd);
  return out;
}

// Signal 0 only tests for the process, and EPERM means it exists under another user. Zero and
// negative pids are excluded because kill would address process groups.
bool processExists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool processAlive(pid_t pid) {
  std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself contain spaces or ')', hence the search from the end. In
  // "42 (sh) S 1" the last ')' is at index 6 and the state letter at 8.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

void installXrayWrapper(const std::string& dataDir, const std::string& v2ray, const std::string& caFile) {
  // Paths are placed between single quotes in the script, so they must not contain one.
  std::string caLine = caFile.empty() ? "" : "export SSL_CERT_FILE='" + caFile + "'\n";
  // exec replaces the shell, so the pid the caller started is v2ray itself and signals reach it
  // directly.
  writeFileMode(dataDir + "/bin/xray",
                "#!/bin/sh\n"
                "export V2RAY_LOCATION_ASSET=\"$XRAY_LOCATION_ASSET\"\n" +
                    caLine +
                    "case \"$1\" in\n"
                    "run) [ \"$2\" = -test ] && [ \"$3\" = -c ] && exec '" + v2ray + "' -test -config \"$4\"\n"
                    "  [ \"$2\" = -c ] || exit 2; exec '" + v2ray + "' -config \"$3\" ;;\n"
                    "version) exec '" + v2ray + "' -version ;;\n"
                    "esac\n"
                    "echo \"unsupported arguments: $*\"; exit 2\n",
                0755);
}

V2rayServer startV2rayServer(const std::string& v2ray, const std::string& dir, const std::string& inbound,
                             const std::vector<std::string>& hosts) {
  V2rayServer s;
  const int port = freePort();
  s.accessLog = dir + "/access.log";
  std::string hostTable;
  for (const auto& h : hosts) hostTable += (hostTable.empty() ? "\"" : ",\"") + h + "\":\"127.0.0.1\"";
  // `inbound` is spliced in unchanged and must be valid JSON members without braces. The UseIP
  // strategy makes the outbound resolve names through the core's own DNS, and so through the host
  // table.
  const std::string cfg = R"({"log":{"access":")" + s.accessLog + R"(","loglevel":"warning"},)"
                          R"("dns":{"hosts":{)" + hostTable + R"(}},)"
                          R"("inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(port) + "," + inbound +
                          R"(}],"outbounds":[{"protocol":"freedom","settings":{"domainStrategy":"UseIP"}}]})";
  writeFileMode(dir + "/config.json", cfg, 0600);
  process::Options o;
  o.argv = {v2ray, "-config", dir + "/config.json"};
  o.output = process::Output::Null;
  auto child = process::spawn(o);
  if (!child) return s;
  s.child = std::move(*child);
  // The port is filled in only once it accepts connections; until then the record holds the child
  // but says 0.
  if (waitFor([&] { return portOpen(port); }, std::chrono::seconds(20))) s.port = port;
  return s;
}

std::string curlThrough(const std::string& kind, int port, const std::string& user, const std::string& url) {
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  // curl's limit of 10 seconds is below the 20 given to the runner, so a stalled transfer normally
  // ends with curl's own message.
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "--noproxy", ""};
  if (kind == "http") {
    argv.insert(argv.end(), {"-x", "http://" + proxy});
  } else {
    argv.insert(argv.end(), {"--socks5-hostname", proxy});
  }
  if (!user.empty()) argv.insert(argv.end(), {"--proxy-user", user});
  argv.push_back(url);
  process::Options o;
  o.argv = std::move(argv);
  o.output = process::Output::Pipe;
  auto r = process::runWithTimeout(o, std::chrono::seconds(20));
  if (!r) return "run failed: " + r.error().message();
  return r->output;
}

}  // namespace vostrel::testing
