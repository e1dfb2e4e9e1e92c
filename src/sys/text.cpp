/*
 * Trims, checks, repairs and compares text, with GLib doing the UTF-8 work. The two trim functions
 * return views into the caller's bytes, valid only as long as those are, while repairing and
 * upper-casing return new strings. to_upper_unicode goes through utf8_lossy, which copies valid
 * input unchanged.
 */
#include "sys/text.hpp"

#include <glib.h>

#include <algorithm>
#include <array>

#include "sys/handle.hpp"

namespace kaldo::sys {
namespace {

// Code points with the Unicode White_Space property.
constexpr std::array<gunichar, 25> kWhiteSpace{
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_white_space(gunichar c) { return std::ranges::find(kWhiteSpace, c) != kWhiteSpace.end(); }

}  // namespace

std::string_view trim_unicode(std::string_view utf8) {
  const char* begin = utf8.data();
  const char* end = begin + utf8.size();
  while (begin < end) {
    gunichar c = g_utf8_get_char_validated(begin, end - begin);
    // -1 marks a malformed sequence and -2 a cut-off one; trimming stops there.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !is_white_space(c))
      break;
    begin = g_utf8_next_char(begin);
  }
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (prev == nullptr) prev = begin;
    gunichar c = g_utf8_get_char_validated(prev, end - prev);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !is_white_space(c))
      break;
    end = prev;
  }
  return {begin, static_cast<std::size_t>(end - begin)};
}

std::string_view trim_blanks(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  // For " \tx y " first is 2 and last is 4, so three characters remain. Text of blanks alone
  // returns before npos can enter the sum.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool is_valid_utf8(std::string_view bytes) {
  return g_utf8_validate_len(bytes.data(), bytes.size(), nullptr);
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string{bytes};
  // Validation refuses NUL bytes too, so they are replaced as well and cannot cut the C string
  // short.
  Owned<gchar, g_free> valid{g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()))};
  return valid.get();
}

std::string to_upper_unicode(std::string_view utf8) {
  std::string valid = utf8_lossy(utf8);
  // The result can be longer than the input, and GLib's case mapping follows the current locale.
  Owned<gchar, g_free> upper{g_utf8_strup(valid.data(), static_cast<gssize>(valid.size()))};
  return upper.get();
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](char x, char y) { return g_ascii_tolower(x) == g_ascii_tolower(y); });
}

}  // namespace kaldo::sys
