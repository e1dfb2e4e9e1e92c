#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace webshell {

// An allow-list entry "https://host[:port]/**" or "https://host[:port]/exact/path".
struct UrlPattern {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string path;  // "/**" matches every path
};

std::optional<UrlPattern> parse_url_pattern(std::string_view pattern);

// Why a URL off the allow-list is refused.
std::string url_not_allowed(std::string_view url);

// What one window may do: the permission identifiers granted to it (a facility's default set
// expanded to its members) and the URLs the HTTP bridge may reach.
class AccessRules {
 public:
  AccessRules() = default;
  AccessRules(const std::vector<std::string>& granted, std::vector<UrlPattern> http_allow);

  bool allows(std::string_view permission) const;

  // The URL in the form that was checked and must be used, if it is allowed: https only, no
  // user info, host and port of an allow-list entry.
  std::optional<std::string> allowed_http_url(std::string_view url) const;
  // The same check, failing with the refusal that names the URL.
  std::expected<std::string, std::string> check_http_url(std::string_view url) const;

 private:
  std::set<std::string, std::less<>> permissions_;
  std::vector<UrlPattern> http_allow_;
};

}  // namespace webshell
