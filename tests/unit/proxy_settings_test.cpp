#include "shell/proxy_settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace webshell {
namespace {

using Strings = std::vector<std::string>;

TEST(ProxySettings, GlibAnswersBecomeLibcurlProxiesInTheirOrder) {
  struct Case {
    const char* name;
    Strings answers;
    Strings proxies;
  };
  const Case cases[] = {
      {"direct", {"direct://"}, {"direct://"}},
      {"http with credentials, then direct",
       {"http://us%20er:p%40ss@proxy.test:3128", "direct://"},
       {"http://us%20er:p%40ss@proxy.test:3128", "direct://"}},
      {"https", {"https://proxy.test:443"}, {"https://proxy.test:443"}},
      // GLib lists the SOCKS versions it would try for one SOCKS proxy.
      {"socks, names resolved by the proxy",
       {"socks5://s.test:1080", "socks4a://s.test:1080", "socks4://s.test:1080"},
       {"socks5h://s.test:1080", "socks4a://s.test:1080", "socks4://s.test:1080"}},
      {"plain socks", {"SOCKS://s.test:1080"}, {"socks5h://s.test:1080"}},
      {"kinds libcurl does not speak are left out",
       {"ftp://f.test:21", "bogus", "http://p.test:8080"},
       {"http://p.test:8080"}},
      {"nothing usable", {"ftp://f.test:21"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(curl_proxies(c.answers), c.proxies);
  }
}

// The variables decide whenever one of them holds something, in either case.
TEST(ProxySettings, AnyProxyVariableLeavesTheDecisionToTheVariables) {
  const std::array<const char*, 8> names{"ALL_PROXY",   "all_proxy",   "HTTP_PROXY", "http_proxy",
                                         "HTTPS_PROXY", "https_proxy", "NO_PROXY",   "no_proxy"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : names) {
    const char* value = ::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>{value} : std::nullopt);
    ::unsetenv(name);
  }
  EXPECT_FALSE(proxy_variables_set());
  EXPECT_TRUE(desktop_proxies());
  for (const char* name : names) {
    SCOPED_TRACE(name);
    ::setenv(name, "", 1);
    EXPECT_FALSE(proxy_variables_set()) << "an empty one counts as unset";
    ::setenv(name, "localhost", 1);
    EXPECT_TRUE(proxy_variables_set());
    EXPECT_FALSE(desktop_proxies());
    ::unsetenv(name);
  }
  ::setenv("FTP_PROXY", "http://proxy.test:3128", 1);
  EXPECT_FALSE(proxy_variables_set());
  ::unsetenv("FTP_PROXY");
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }
}

}  // namespace
}  // namespace webshell
