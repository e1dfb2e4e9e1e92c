#include "net/url_user.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kaldo::net {
namespace {

using Strings = std::vector<std::string>;

// Pasted as is, a password holds what ends a URL's authority; the user part still runs to the
// last '@', and nothing of it is left for the host.
TEST(UrlUser, TheUserPartRunsToTheLastAt) {
  struct Case {
    const char* url;
    const char* user;
    const char* cleaned;
  };
  const Case cases[] = {
      {"http://user:p%40ss@proxy.test:3128", "user:p%40ss", "http://proxy.test:3128"},
      {"http://user:p@ss@proxy.test:3128/", "user:p@ss", "http://proxy.test:3128/"},
      {"socks5://user@[::1]:1080", "user", "socks5://[::1]:1080"},
      {"http://kuser:Se#cret1@127.0.0.1:3128", "kuser:Se#cret1", "http://127.0.0.1:3128"},
      {"http://kuser:Se/cr?et@127.0.0.1:3128/", "kuser:Se/cr?et", "http://127.0.0.1:3128/"},
      {"http://kuser:Se cr:et@host.test:1", "kuser:Se cr:et", "http://host.test:1"},
      {"http://ku#ser:pw@127.0.0.1:9", "ku#ser:pw", "http://127.0.0.1:9"},
      {"HTTP://kuser:Säcret@Host.test", "kuser:Säcret", "HTTP://Host.test"},
      // An '@' after the host cannot be told from one in a password.
      {"http://proxy.test:3128/a@b", "proxy.test:3128/a", "http://b"},
      // libcurl takes a proxy without a scheme.
      {"kuser:Se#cret@127.0.0.1:9", "kuser:Se#cret", "127.0.0.1:9"},
      {"http://@host.test", "", "http://host.test"},
      {"https://host.test/path?q=1#f", "", "https://host.test/path?q=1#f"},
      {"direct://", "", "direct://"},
      {"no URL here", "", "no URL here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(user_part(c.url), c.user);
    EXPECT_EQ(without_user(c.url), c.cleaned);
  }
}

TEST(UrlUser, TextsLoseEveryFormOfAProxysUserAndPassword) {
  struct Case {
    const char* name;
    std::string text;
    Strings proxies;
    std::string shown;
  };
  const Case cases[] = {
      {"a proxy quoted whole",
       "Unsupported proxy syntax in 'http://kuser:Qx7k#Zr9w@127.0.0.1:3128'",
       {"http://kuser:Qx7k#Zr9w@127.0.0.1:3128"},
       "Unsupported proxy syntax in 'http://127.0.0.1:3128'"},
      {"decoded, encoded in either case, and cut",
       "käuser, k%C3%A4user, k%c3%a4user; Qx7k/Zr9w, Qx7k%2FZr9w, Qx7k%2fZr9w; Zr9w and Qx7k",
       {"http://k%C3%A4user:Qx7k%2FZr9w@127.0.0.1:3128"},
       "***, ***, ***; ***, ***, ***; *** and ***"},
      {"each of several proxies",
       "kuser and Uq3v#Kp8y and Wm2n",
       {"http://kuser:pw@a.test:1", "socks5h://Uq3v#Kp8y:Wm2n@b.test:2"},
       "*** and *** and ***"},
      {"a piece of fewer than four bytes stays, with the words it is in",
       "abc: Couldn't resolve proxy",
       {"http://abc:Qx7k?Zr9w@127.0.0.1:3128"},
       "abc: Couldn't resolve proxy"},
      {"a host is no secret",
       "Failed to connect to 127.0.0.1 port 3128 after 0 ms: Couldn't connect to server",
       {"http://kuser:Qx7k:Zr9w@127.0.0.1:3128"},
       "Failed to connect to 127.0.0.1 port 3128 after 0 ms: Couldn't connect to server"},
      {"an empty password is no form",
       "Failed to connect to 127.0.0.1 port 3128 after 0 ms, as kuser",
       {"http://kuser:@127.0.0.1:3128"},
       "Failed to connect to 127.0.0.1 port 3128 after 0 ms, as ***"},
      {"a proxy without a user part changes nothing",
       "Could not resolve proxy: proxy.test kuser",
       {"http://proxy.test:3128"},
       "Could not resolve proxy: proxy.test kuser"},
      {"no proxy", "kuser:Qx7k#Zr9w", {}, "kuser:Qx7k#Zr9w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(without_proxy_users(c.text, c.proxies), c.shown);
  }
}

// libcurl ends the authority at the first '/', '?' or '#', and then takes what stands before
// it for the host.
TEST(UrlUser, APieceOfTheUserPartThatLibcurlTakesForTheHostIsNamed) {
  struct Case {
    const char* proxy;
    Strings pieces;
  };
  const Case cases[] = {
      {"http://Uq3v#Kp8y:Wm2nTz5b@127.0.0.1:9", {"Uq3v"}},
      {"http://Uq3v/Kp8y:Wm2nTz5b@127.0.0.1:9", {"Uq3v"}},
      {"Uq3v?Kp8y:Wm2nTz5b@127.0.0.1:9", {"Uq3v"}},
      {"http://kuser:Wm2nTz5b@127.0.0.1:9", {}},
      {"http://kuser:Wm2n%23Tz5b@proxy.test:9", {}},
      // Unreadable for libcurl, which quotes it whole.
      {"http://kuser:Qx7k#Zr9w@127.0.0.1:3128", {}},
      {"http://proxy.test:3128", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(user_pieces_taken_for_host(c.proxy), c.pieces) << c.proxy;
}

}  // namespace
}  // namespace kaldo::net
