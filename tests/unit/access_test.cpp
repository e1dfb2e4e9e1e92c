#include "shell/access.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace webshell {
namespace {

AccessRules rules() {
  return AccessRules{{"core:default", "http:default"},
                     {*parse_url_pattern("https://svc.example:8443/**"),
                      *parse_url_pattern("https://other.example/**")}};
}

TEST(AccessRules, PermissionSetsGrantTheirMembersOnly) {
  auto access = rules();
  EXPECT_TRUE(access.allows("core:event:allow-listen"));
  EXPECT_TRUE(access.allows("core:window:allow-title"));
  for (const char* step :
       {"http:allow-fetch", "http:allow-fetch-send", "http:allow-fetch-read-body",
        "http:allow-fetch-cancel", "http:allow-fetch-cancel-body"}) {
    EXPECT_TRUE(access.allows(step)) << step;
  }
  EXPECT_FALSE(access.allows("core:window:allow-close"));
  EXPECT_FALSE(access.allows("opener:allow-open-url"));
  EXPECT_FALSE(access.allows("opener:allow-reveal-item-in-dir"));
  EXPECT_TRUE(AccessRules({"core:window:allow-close"}, {}).allows("core:window:allow-close"));
  AccessRules opener{{"opener:default"}, {}};
  EXPECT_TRUE(opener.allows("opener:allow-open-url"));
  EXPECT_TRUE(opener.allows("opener:allow-reveal-item-in-dir"));
  EXPECT_FALSE(opener.allows("http:allow-fetch"));
}

TEST(AccessRules, HttpUrlsMustMatchSchemeHostAndPort) {
  struct Case {
    const char* url;
    std::optional<std::string> allowed;
  };
  const Case cases[] = {
      {"https://svc.example:8443/device/v1/deviceinstaller/ABCD",
       "https://svc.example:8443/device/v1/deviceinstaller/ABCD"},
      {"https://SVC.example:8443/a%2Fb?x=1", "https://SVC.example:8443/a%2Fb?x=1"},
      {"https://other.example/x", "https://other.example/x"},
      {"https://other.example:443/x", "https://other.example:443/x"},
      // Sent as libcurl reads it: encoded dots stay one segment, plain dot segments are resolved.
      {"https://other.example/a/%2E%2E", "https://other.example/a/%2E%2E"},
      {"https://other.example/a/%2e", "https://other.example/a/%2e"},
      {"https://other.example/a/../b", "https://other.example/b"},
      {"http://svc.example:8443/x", std::nullopt},
      {"https://svc.example/x", std::nullopt},
      {"https://svc.example:8444/x", std::nullopt},
      {"https://svc.example.evil:8443/x", std::nullopt},
      {"https://svc.example:8443@evil.example/x", std::nullopt},
      {"https://user@svc.example:8443/x", std::nullopt},
      {"https://evil.example/https://svc.example:8443/", std::nullopt},
      {"kaldo://localhost/index.html", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  auto access = rules();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(access.allowed_http_url(c.url), c.allowed);
  }
}

}  // namespace
}  // namespace webshell
