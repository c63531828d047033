/*
 * Runs the executable as a child process and follows it until it has been reaped. Whichever of
 * waitReady and wait sees the exit stores it in status_; after that the pid is neither signalled
 * nor waited for, since the system may reuse it. The destructor kills and reaps a child still
 * unreaped, then removes the log, so log() must be read before.
 */
#include "support/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#ifndef VOSTREL_BINARY
// execve does not search PATH, so this fallback names a file in the working directory.
#define VOSTREL_BINARY "vostrel"
#endif

namespace vostrel::testing {

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. Nothing reserves the
  // port after the close.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool portOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

Daemon::Daemon(const std::string& dataDir, std::map<std::string, std::string> env) {
  port_ = freePort();
  logPath_ = dataDir + ".stderr";
  // emplace keeps a value the test passed in `env`. If that overrides VOSTREL_LISTEN, port() still
  // returns the port chosen here.
  env.emplace("VOSTREL_DATA", dataDir);
  env.emplace("VOSTREL_LISTEN", "127.0.0.1:" + std::to_string(port_));
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (env.count(key) == 0) envStrings.push_back(kv);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into envStrings, which must not change from here on.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  // If execve fails, the child leaves with status 127 through _exit, without running the parent's
  // destructors or exit handlers.
  if (pid_ == 0) {
    ::dup2(logFd, STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    const char* argv[] = {VOSTREL_BINARY, nullptr};
    ::execve(VOSTREL_BINARY, const_cast<char**>(argv), envp.data());
    ::_exit(127);
  }
  ::close(logFd);
}

Daemon::~Daemon() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  ::unlink(logPath_.c_str());
}

bool Daemon::waitReady(std::chrono::milliseconds timeout) {
  return waitFor(
      [&] {
        if (!status_) {
          int st;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            // Death by signal 9 is stored as 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          }
        }
        // True only ends the polling; the final !status_ turns an early exit into false.
        if (status_) return true;
        return portOpen(port_);
      },
      timeout) &&
         !status_;
}

std::string Daemon::log() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<int> Daemon::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  waitFor(
      [&] {
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        }
        return false;
      },
      timeout);
  return status_;
}

std::optional<int> Daemon::stop(int sig, std::chrono::milliseconds timeout) {
  if (status_) return status_;
  ::kill(pid_, sig);
  return wait(timeout);
}

}  // namespace vostrel::testing
