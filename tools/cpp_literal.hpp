// What the build-time tools write into generated C++ sources.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kaldo::tools {

// `s` as one C++ string literal. Octal escapes stop after three digits, so unlike \x they cannot
// swallow a following character.
inline std::string cpp_string_literal(std::string_view s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace kaldo::tools
