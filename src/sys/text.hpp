#pragma once

#include <string>
#include <string_view>

namespace kaldo::sys {

// Removes Unicode white space (the White_Space property) at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view utf8);

// Blanks and tabs only, as HTTP header values are trimmed.
std::string_view trim_blanks(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// ASCII case-insensitive equality, as header names compare.
bool iequals_ascii(std::string_view a, std::string_view b);

// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Full Unicode upper-casing ("straße" -> "STRASSE"); invalid input is made valid first.
std::string to_upper_unicode(std::string_view utf8);

}  // namespace kaldo::sys
