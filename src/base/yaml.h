// Text values in the YAML files that cores read (the Hysteria client file,
// the Hysteria server file).
//
// A value taken from a record (a password, an address, a path) can hold
// quotes, ": ", '#', line breaks, or text that a reader would take for a
// number, a boolean, a null or a list. Every such value goes through one of
// these two functions, so no record can add a key to the file or reach the
// core changed.
#pragma once

#include <string>
#include <string_view>

namespace vostrel::yaml {

// `s` as a double-quoted scalar that every YAML reader takes back as exactly
// `s`: backslash and double quote are escaped, and so is every character a
// reader would not keep as it is inside quotes — line breaks (which would be
// folded into blanks), the other control characters, the Unicode line and
// paragraph separators and the byte-order mark. Invalid UTF-8 is replaced by
// U+FFFD, which the file could not carry otherwise.
std::string quoted(std::string_view s);

// `s` bare where that cannot be misread, so that ordinary addresses and paths
// stay readable: made only of letters, digits and "._:/-", not starting with
// '-', ':' or '.', not ending with ':', and either a path (holds a '/') or a
// host:port whose host has a dot ("127.0.0.1:1080"), which no YAML version
// reads as anything but that string. Anything else comes back quoted().
std::string plainOrQuoted(std::string_view s);

}  // namespace vostrel::yaml
