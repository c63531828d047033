#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/time.h"

namespace vostrel::log {

void line(std::string_view message) {
  std::string out = timefmt::logStamp(timefmt::Clock::now());
  out += ' ';
  out += message;
  if (out.back() != '\n') out += '\n';
  // One write call so that lines from several threads never interleave.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void fatal(std::string_view message) {
  line(message);
  std::_Exit(1);
}

}  // namespace vostrel::log
