// The standard logger: "YYYY/MM/DD HH:MM:SS message" lines on standard error.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vostrel::log {

void line(std::string_view message);
[[noreturn]] void fatal(std::string_view message);

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatal(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vostrel::log
