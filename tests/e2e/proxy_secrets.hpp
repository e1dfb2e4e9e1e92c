// What would give away a proxy's user name or password in a text, for the tests that look for it
// in outputs, journal records and the page.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kaldo::e2e {

// Every byte but the unreserved ones as %XX, upper- or lower-case.
inline std::string percent_encoded(std::string_view text, bool lower = false) {
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    char hex[4];
    std::snprintf(hex, sizeof hex, lower ? "%%%02x" : "%%%02X", c);
    out += keep ? std::string(1, static_cast<char>(c)) : std::string{hex};
  }
  return out;
}

// The secret, its percent-encoded forms, and every piece of at least four bytes that a cut at
// '/', '#', '?', '@', ':' or a blank leaves of it.
inline std::vector<std::string> giveaways(const std::string& secret) {
  std::vector<std::string> forms{secret, percent_encoded(secret), percent_encoded(secret, true)};
  std::size_t start = 0;
  for (std::size_t i = 0; i <= secret.size(); ++i) {
    if (i < secret.size() && std::string_view{"/#?@: "}.find(secret[i]) == std::string::npos)
      continue;
    if (i - start >= 4) forms.push_back(secret.substr(start, i - start));
    start = i + 1;
  }
  return forms;
}

// The first giveaway of `secrets` (an empty one stands for none) in `text`, or "".
inline std::string found_in(const std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (const auto& form : giveaways(secret)) {
      if (text.find(form) != std::string::npos) return form;
    }
  }
  return {};
}

// Every proxy variable empty but `name`, which is `value`.
inline std::map<std::string, std::string> proxy_variable(const std::string& name,
                                                         const std::string& value) {
  std::map<std::string, std::string> env;
  for (const char* each : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                           "http_proxy", "NO_PROXY", "no_proxy"})
    env[each] = "";
  env[name] = value;
  return env;
}

}  // namespace kaldo::e2e
