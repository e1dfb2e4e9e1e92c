// The HTTP bridge's allow-list. The accepted text is what the request is made with: read afresh
// by libcurl, which makes the request, it is https, without user info, on a listed origin (and
// path, where the entry names one), and the check accepts it unchanged.
#include <curl/curl.h>
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "shell/access.hpp"
#include "sys/handle.hpp"

namespace {

using webshell::AccessRules;
using webshell::UrlPattern;

struct Origin {
  std::string host;
  int port;
  std::string path;  // "/**": any
};

const std::vector<Origin>& origins() {
  static const std::vector<Origin> list{{"api.kaldo.de", 443, "/**"},
                                        {"localhost", 18442, "/**"},
                                        {"api.dev.kaldo.de", 443, "/device/v1/deviceinstaller/x"}};
  return list;
}

const AccessRules& rules() {
  static const AccessRules rules = [] {
    std::vector<UrlPattern> allow;
    for (const Origin& origin : origins()) {
      auto pattern = webshell::parse_url_pattern("https://" + origin.host + ":" +
                                                 std::to_string(origin.port) + origin.path);
      KALDO_FUZZ_CHECK(pattern.has_value());
      allow.push_back(*pattern);
    }
    return AccessRules{{"http:default"}, std::move(allow)};
  }();
  return rules;
}

std::optional<std::string> curl_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  kaldo::sys::Owned<char, curl_free> owned{text};
  return std::string{text};
}

bool matches(const Origin& origin, std::string_view host, int port, std::string_view path) {
  return g_ascii_strcasecmp(origin.host.c_str(), std::string{host}.c_str()) == 0 &&
         origin.port == port && (origin.path == "/**" || origin.path == path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input{reinterpret_cast<const char*>(data), size};
  (void)webshell::parse_url_pattern(input);
  auto url = rules().allowed_http_url(input);
  if (!url) return 0;

  // Checked once more, the URL to use is accepted as it stands.
  KALDO_FUZZ_CHECK(rules().allowed_http_url(*url) == url);

  kaldo::sys::Owned<CURLU, curl_url_cleanup> parsed{curl_url()};
  KALDO_FUZZ_CHECK(curl_url_set(parsed.get(), CURLUPART_URL, url->c_str(), 0) == CURLUE_OK);
  KALDO_FUZZ_CHECK(curl_part(parsed.get(), CURLUPART_SCHEME) == "https");
  KALDO_FUZZ_CHECK(!curl_part(parsed.get(), CURLUPART_USER) &&
                   !curl_part(parsed.get(), CURLUPART_PASSWORD));
  auto host = curl_part(parsed.get(), CURLUPART_HOST);
  auto port = curl_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = curl_part(parsed.get(), CURLUPART_PATH);
  KALDO_FUZZ_CHECK(host && port && path);
  bool listed = false;
  for (const Origin& origin : origins())
    listed = listed || matches(origin, *host, std::stoi(*port), *path);
  KALDO_FUZZ_CHECK(listed);
  return 0;
}
