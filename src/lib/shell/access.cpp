/*
 * Decides which permissions are granted and which URLs may be requested. The constructor expands
 * permission sets once, so that allows() is a plain lookup. allowed_http_url() parses a URL with
 * GLib, as parse_url_pattern() does for the patterns, and hands back the text to request only when
 * a pattern covers it.
 */
#include "lib/shell/access.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>

namespace kaldo::shell {
namespace {

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UniqueUri = std::unique_ptr<GUri, UriDeleter>;

// Permission sets and the permissions they stand for.
const std::map<std::string, std::vector<std::string>, std::less<>>& permission_sets() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> sets{
      {"core:default",
       {"core:event:allow-listen", "core:event:allow-unlisten", "core:event:allow-emit",
        "core:event:allow-emit-to", "core:app:allow-name", "core:app:allow-version",
        "core:window:allow-title", "core:window:allow-inner-size", "core:window:allow-outer-position",
        "core:window:allow-is-resizable", "core:window:allow-is-maximizable",
        "core:window:allow-is-minimizable", "core:window:allow-is-closable",
        "core:window:allow-is-decorated", "core:window:allow-is-visible",
        "core:window:allow-is-focused", "core:window:allow-is-maximized",
        "core:window:allow-scale-factor"}},
      {"opener:default", {"opener:allow-open-url"}},
      {"http:default", {"http:allow-fetch"}},
  };
  return sets;
}

// -1 is also what GLib reports for a missing port.
int default_port(std::string_view scheme) { return scheme == "https" ? 443 : scheme == "http" ? 80 : -1; }

// Host names ignore case; the copies give GLib the terminating zero that a string_view need not
// have.
bool same_host(std::string_view a, std::string_view b) { return g_ascii_strcasecmp(std::string{a}.c_str(), std::string{b}.c_str()) == 0; }

}  // namespace

std::optional<UrlPattern> parse_url_pattern(std::string_view pattern) {
  // The encoded flag keeps escapes in the path, so "%2F" is not taken for "/" when paths are
  // compared.
  UniqueUri uri{g_uri_parse(std::string{pattern}.c_str(), G_URI_FLAGS_ENCODED, nullptr)};
  if (!uri || g_uri_get_host(uri.get()) == nullptr) return std::nullopt;
  UrlPattern result;
  result.scheme = g_uri_get_scheme(uri.get());
  result.host = g_uri_get_host(uri.get());
  // Filled in so that a pattern without a port also covers a URL that spells out :443.
  result.port = g_uri_get_port(uri.get()) > 0 ? g_uri_get_port(uri.get()) : default_port(result.scheme);
  result.path = g_uri_get_path(uri.get());
  if (result.path.empty()) result.path = "/";
  return result;
}

AccessRules::AccessRules(const std::vector<std::string>& granted, std::vector<UrlPattern> http_allow)
    : http_allow_(std::move(http_allow)) {
  for (const auto& permission : granted) {
    // The name of a set is kept beside its members, so a check for either succeeds. Expansion goes
    // one level deep: a set listed inside another would not be opened.
    permissions_.insert(permission);
    if (auto set = permission_sets().find(permission); set != permission_sets().end()) {
      permissions_.insert(set->second.begin(), set->second.end());
    }
  }
}

bool AccessRules::allows(std::string_view permission) const { return permissions_.contains(permission); }

std::optional<std::string> AccessRules::allowed_http_url(std::string_view url) const {
  UniqueUri uri{g_uri_parse(std::string{url}.c_str(), G_URI_FLAGS_ENCODED, nullptr)};
  if (!uri || g_uri_get_host(uri.get()) == nullptr) return std::nullopt;
  std::string_view scheme = g_uri_get_scheme(uri.get());
  // A pattern for http can be parsed but never matches, as only https gets past this line. User
  // information is refused because "known@other" leads to "other", whatever the text in front
  // suggests.
  if (scheme != "https" || g_uri_get_userinfo(uri.get()) != nullptr) return std::nullopt;
  std::string_view host = g_uri_get_host(uri.get());
  int port = g_uri_get_port(uri.get()) > 0 ? g_uri_get_port(uri.get()) : 443;
  std::string_view path = g_uri_get_path(uri.get());
  bool allowed = std::ranges::any_of(http_allow_, [&](const UrlPattern& p) {
    if (p.scheme != scheme || !same_host(p.host, host) || p.port != port) return false;
    if (p.path == "/**") return true;
    return p.path == path;
  });
  if (!allowed) return std::nullopt;
  // The request uses the URL exactly as it was read here, so no other parser can disagree.
  std::unique_ptr<char, decltype(&g_free)> text{g_uri_to_string(uri.get()), &g_free};
  return std::string{text.get()};
}

}  // namespace kaldo::shell
