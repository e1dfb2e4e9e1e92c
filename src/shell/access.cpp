#include "shell/access.hpp"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "sys/handle.hpp"

namespace webshell {
namespace {

using kaldo::sys::Owned;
using UniqueCurlUrl = Owned<CURLU, curl_url_cleanup>;

// Permission sets and the permissions they stand for.
const std::map<std::string, std::vector<std::string>, std::less<>>& permission_sets() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> sets{
      {"core:default",
       {"core:event:allow-listen", "core:event:allow-unlisten", "core:event:allow-emit",
        "core:event:allow-emit-to", "core:app:allow-name", "core:app:allow-version",
        "core:window:allow-title", "core:window:allow-inner-size",
        "core:window:allow-outer-position", "core:window:allow-is-resizable",
        "core:window:allow-is-maximizable", "core:window:allow-is-minimizable",
        "core:window:allow-is-closable", "core:window:allow-is-decorated",
        "core:window:allow-is-visible", "core:window:allow-is-focused",
        "core:window:allow-is-maximized", "core:window:allow-scale-factor"}},
      {"opener:default", {"opener:allow-open-url", "opener:allow-reveal-item-in-dir"}},
      {"http:default",
       {"http:allow-fetch", "http:allow-fetch-send", "http:allow-fetch-read-body",
        "http:allow-fetch-cancel", "http:allow-fetch-cancel-body"}},
  };
  return sets;
}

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
  UniqueCurlUrl handle;
  std::string scheme;
  std::string host;
  int port = 0;
  std::string path;
  bool has_userinfo = false;
};

std::optional<ParsedUrl> parse_url(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  ParsedUrl url{UniqueCurlUrl{curl_url()}};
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

bool same_host(std::string_view a, std::string_view b) {
  return g_ascii_strcasecmp(std::string{a}.c_str(), std::string{b}.c_str()) == 0;
}

}  // namespace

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
    permissions_.insert(permission);
    if (auto set = permission_sets().find(permission); set != permission_sets().end()) {
      permissions_.insert(set->second.begin(), set->second.end());
    }
  }
}

bool AccessRules::allows(std::string_view permission) const {
  return permissions_.contains(permission);
}

std::optional<std::string> AccessRules::allowed_http_url(std::string_view text) const {
  auto url = parse_url(text);
  if (!url || url->scheme != "https" || url->has_userinfo) return std::nullopt;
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
