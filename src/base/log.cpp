#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/time.h"

namespace vostrel::log {

void line(std::string_view message) {
  std::string out = timefmt::logStamp(timefmt::Clock::now());
  out += ' ';
  out += message;
  if (out.back() != '\n') out += '\n';
  // One write call so that lines from several threads never interleave; a
  // standard error that cannot be written has no one to tell.
  (void)files::writeAll(STDERR_FILENO, out, "standard error");
}

void fatal(std::string_view message) {
  line(message);
  std::_Exit(1);
}

}  // namespace vostrel::log
