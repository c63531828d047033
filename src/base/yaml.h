// Writing text values into YAML files that a core reads.
//
// A value taken from a record (a password, an address, a path) can hold
// quotes, colons, '#', newlines or text that YAML would read as a number, a
// boolean or a date. yamlStr writes any text as a double-quoted scalar that
// reads back as exactly that text; yamlScalar writes it bare only where that
// cannot happen, so that ordinary addresses and paths stay readable.
#pragma once

#include <string>
#include <string_view>

namespace vostrel {

// `s` as a YAML double-quoted scalar. Invalid UTF-8 is replaced by U+FFFD
// first; control characters, DEL, the C1 range, the characters YAML 1.1
// takes as line breaks (U+0085, U+2028, U+2029) and U+FEFF, U+FFFE, U+FFFF
// are escaped.
std::string yamlStr(std::string_view s);

// `s` bare when it is a path (holds a '/') or a host:port with a dot in the
// host, made only of letters, digits and "._/:-", not starting with '-' or ':'
// and not ending with ':'; otherwise yamlStr(s). Such bare values read back as the same string
// under YAML 1.1 and 1.2 alike.
std::string yamlScalar(std::string_view s);

}  // namespace vostrel
