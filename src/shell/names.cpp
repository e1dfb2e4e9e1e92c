/*
 * Tests the names the host has chosen, one character test per kind of name, and returns the first
 * failure as text. The tests use GLib's ASCII functions, so the locale has no say and bytes above
 * 127 are refused.
 */
#include "shell/names.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <string_view>

namespace webshell {
namespace {

// The names go into the bridge scripts as they are, so they are held to plain characters.
bool is_identifier(std::string_view name) {
  // The empty test comes first because front() needs a character. "page1" passes; "1page" does
  // not, as a JavaScript identifier cannot start with a digit.
  if (name.empty() || g_ascii_isdigit(name.front())) return false;
  for (char c : name) {
    if (!g_ascii_isalnum(c) && c != '_' && c != '$') return false;
  }
  return true;
}

bool is_scheme(std::string_view name) {
  if (name.empty() || !g_ascii_islower(name.front())) return false;
  for (char c : name) {
    if (!g_ascii_islower(c) && !g_ascii_isdigit(c) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

bool is_world(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!g_ascii_isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> check_names(const Names& names) {
  auto bad = [](std::string_view what, const std::string& value) {
    // The debug format quotes and escapes the value, so an empty name or a control character can
    // be seen in the message.
    return std::unexpected(fmt::format("invalid {} name {:?}", what, value));
  };
  if (!is_scheme(names.scheme)) return bad("URI scheme", names.scheme);
  if (!is_identifier(names.message_handler)) return bad("message handler", names.message_handler);
  if (!is_identifier(names.page_global)) return bad("page global", names.page_global);
  if (!is_world(names.script_world)) return bad("script world", names.script_world);
  return {};
}

}  // namespace webshell
