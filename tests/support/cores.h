// Fixtures for tests of the engines: the fake core script, tiny geo
// databases, zip archives built at test time, and small clients that fetch a
// page through a local SOCKS5 or HTTP proxy port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/process.h"

namespace vostrel::testing {

// Writes `text` to `path` with `mode` (parents created).
void writeFileMode(const std::string& path, const std::string& text, mode_t mode);

// Installs tests/fixtures/cores/fake-xray.sh as bin/xray of `dataDir` and
// creates the directory "fake" that steers it (see the script).
void installFakeCore(const std::string& dataDir);
// Installs tests/fixtures/cores/fake-engine.sh as bin/<binary> ("sing-box",
// "hysteria" or "ssr-local") of `dataDir`; it is steered by fake/<binary>.*
// (see the script).
void installFakeEngine(const std::string& dataDir, const std::string& binary);
// Installs tests/fixtures/cores/fake-server.sh as bin/<binary> of `dataDir`
// (any server core's binary name); steered by fake/<binary>.* (see the script).
void installFakeServer(const std::string& dataDir, const std::string& binary);
// Writes fake/<name> (behaviour, version, exit).
void setFake(const std::string& dataDir, const std::string& name, const std::string& text = "");
// How often "version" was run.
int fakeVersionCalls(const std::string& dataDir);

// Writes geoip.dat (categories PRIVATE and CN) and geosite.dat (PRIVATE, CN,
// GEOLOCATION-!CN) into `dir`, hand-encoded as the protobuf lists the cores read.
void writeGeoFixtures(const std::string& dir);

struct ZipEntry {
  enum Kind { File, Dir, Symlink, Hardlink };
  std::string name;
  std::string data;  // file contents, or the link target (hard links: tar only)
  mode_t mode = 0644;
  Kind kind = File;
};
// A zip archive holding `entries`, written with libarchive.
std::string makeZip(const std::vector<ZipEntry>& entries);
// The same as a gzip-compressed tar archive.
std::string makeTarGz(const std::vector<ZipEntry>& entries);

// GET http://host:port/path through a SOCKS5 proxy on 127.0.0.1:socksPort,
// with the host name handed to the proxy (never resolved here). Returns the
// whole reply (status line, headers, body) or "" on failure.
std::string fetchViaSocks(int socksPort, const std::string& host, int port, const std::string& path,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The same through an HTTP proxy on 127.0.0.1:httpPort (absolute-form request).
std::string fetchViaHTTPProxy(int httpPort, const std::string& host, int port, const std::string& path,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Installs bin/xray in `dataDir`: a wrapper that takes the Xray command line
// ("run -c FILE", "run -test -c FILE", "version") and hands it to Debian's
// v2ray (at `v2ray`), with `caFile` (when given) as the trusted authorities
// of the core.
void installXrayWrapper(const std::string& dataDir, const std::string& v2ray, const std::string& caFile = "");

// A v2ray server core on a free loopback port with one inbound (`inbound`:
// the members of the inbound object after "listen" and "port"), whose DNS
// resolves each of `hosts` to 127.0.0.1 and whose access log is `accessLog`.
struct V2rayServer {
  int port = 0;
  std::string accessLog;
  process::Child child;  // killed when the record goes
};
// Waits until the port listens; port 0 when the core did not come up.
V2rayServer startV2rayServer(const std::string& v2ray, const std::string& dir, const std::string& inbound,
                             const std::vector<std::string>& hosts);

// curl -sS through a proxy on 127.0.0.1:port: `kind` "socks5" hands the
// target to the proxy unresolved, "http" uses it as an HTTP proxy. `user` as
// "name:password", or empty. The whole output (body or curl's complaint).
std::string curlThrough(const std::string& kind, int port, const std::string& user, const std::string& url);

// Whether a process with this pid exists (a zombie counts).
bool processExists(pid_t pid);
// Running and not a zombie: an orphan is reaped by whoever adopts it, which
// may be slow or never on some machines.
bool processAlive(pid_t pid);

}  // namespace vostrel::testing
