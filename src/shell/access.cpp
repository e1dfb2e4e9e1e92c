/*
 * Decides which permissions are held and which URLs may be requested. The constructor expands
 * default sets once, so a permission check is a plain set lookup. Allow-list entries and requested
 * URLs go through the same parse_url, so both sides are compared in the same parsed form. A
 * permitted URL is handed back as written out from that parse, and callers are to request that
 * text.
 */
#include "shell/access.hpp"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <charconv>

#include "shell/facilities.hpp"
#include "sys/handle.hpp"

namespace webshell {
namespace {

using kaldo::sys::Owned;
using UniqueCurlUrl = Owned<CURLU, curl_url_cleanup>;

// A part the URL lacks and a failed call both give nullopt. The text belongs to libcurl and is
// freed with curl_free after the copy.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  CURLUcode code = curl_url_get(url, part, &raw, flags);
  Owned<char, curl_free> text{raw};
  if (code != CURLUE_OK || !text) return std::nullopt;
  return std::string{text.get()};
}

// A URL as libcurl, which makes the requests, reads it: GLib's reading would differ, for one in
// resolving "%2E%2E" as a dot segment, which libcurl sends as it stands.
struct ParsedUrl {
  // Kept beside the extracted parts so that allowed_http_url can write the URL from the very parse
  // it checked.
  UniqueCurlUrl handle;
  std::string scheme;
  std::string host;
  int port = 0;
  std::string path;
  bool has_userinfo = false;
};

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // The text goes to libcurl as a C string, which would end at the first zero byte and leave the
  // rest unchecked.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  ParsedUrl url{UniqueCurlUrl{curl_url()}};
  // No flags means no guessing: a text without a scheme, such as "example.com/x", is rejected.
  if (!url.handle ||
      curl_url_set(url.handle.get(), CURLUPART_URL, std::string{text}.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = url_part(url.handle.get(), CURLUPART_SCHEME);
  auto host = url_part(url.handle.get(), CURLUPART_HOST);
  auto port = url_part(url.handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = url_part(url.handle.get(), CURLUPART_PATH);
  if (!scheme || !host || host->empty() || !port || !path) return std::nullopt;
  auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), url.port);
  if (error != std::errc{} || end != port->data() + port->size()) return std::nullopt;
  url.scheme = std::move(*scheme);  // libcurl writes it in lower case
  url.host = std::move(*host);
  url.path = std::move(*path);
  url.has_userinfo = url_part(url.handle.get(), CURLUPART_USER) ||
                     url_part(url.handle.get(), CURLUPART_PASSWORD) ||
                     url_part(url.handle.get(), CURLUPART_OPTIONS);
  return url;
}

// The facility whose default set `permission` names, if it names one.
const Facility* default_set_owner(std::string_view permission) {
  // For a facility called "fs", "fs:default" leaves ":default" and matches. The rest is compared
  // whole, so "fs-extra:default", which has the same prefix, does not.
  for (const Facility& facility : kFacilities) {
    if (permission.starts_with(facility.name) &&
        permission.substr(facility.name.size()) == ":default") {
      return &facility;
    }
  }
  return nullptr;
}

// Host names ignore ASCII case, whatever the locale. The copies supply the terminating zero that
// the GLib function needs.
bool same_host(std::string_view a, std::string_view b) {
  return g_ascii_strcasecmp(std::string{a}.c_str(), std::string{b}.c_str()) == 0;
}

}  // namespace

// Keeps only scheme, host, port and path; a query or fragment in the pattern is dropped. An http
// pattern parses too but never matches, because allowed_http_url accepts https alone.
std::optional<UrlPattern> parse_url_pattern(std::string_view pattern) {
  auto url = parse_url(pattern);
  if (!url || url->has_userinfo) return std::nullopt;
  return UrlPattern{url->scheme, url->host, url->port, url->path};
}

std::string url_not_allowed(std::string_view url) {
  return std::string{"url not allowed on the configured scope: "}.append(url);
}

AccessRules::AccessRules(const std::vector<std::string>& granted,
                         std::vector<UrlPattern> http_allow)
    : http_allow_(std::move(http_allow)) {
  for (const auto& permission : granted) {
    // The name of a default set stays in the set beside its members, and a permission granted
    // twice is stored once.
    permissions_.insert(permission);
    if (const Facility* facility = default_set_owner(permission)) {
      for (const FacilityPermission& member : facility->permissions) {
        if (member.in_default_set) permissions_.emplace(member.id);
      }
    }
  }
}

bool AccessRules::allows(std::string_view permission) const {
  return permissions_.contains(permission);
}

std::optional<std::string> AccessRules::allowed_http_url(std::string_view text) const {
  auto url = parse_url(text);
  if (!url || url->scheme != "https" || url->has_userinfo) return std::nullopt;
  // An empty allow-list matches nothing, so every URL is refused.
  bool allowed = std::ranges::any_of(http_allow_, [&](const UrlPattern& p) {
    if (p.scheme != url->scheme || !same_host(p.host, url->host) || p.port != url->port)
      return false;
    return p.path == "/**" || p.path == url->path;
  });
  if (!allowed) return std::nullopt;
  // The request is made with this text, so the check and the request cannot read it differently.
  return url_part(url->handle.get(), CURLUPART_URL);
}

std::expected<std::string, std::string> AccessRules::check_http_url(std::string_view url) const {
  auto allowed = allowed_http_url(url);
  if (!allowed) return std::unexpected(url_not_allowed(url));
  return std::move(*allowed);
}

}  // namespace webshell
