// The HTTP client's proxy hook, through a real squid.
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "http_client_fixture.hpp"
#include "squid.hpp"

namespace kaldo::net {
namespace {

// The proxy hook decides each hop's route, through a real squid: its answers are tried in their
// order while one cannot be reached, and the last one's error is the send's.
TEST_F(HttpClientTest, TheProxyHookDecidesEachHop) {
  serve({{"/a", {.redirect = "/b"}}, {"/b", {.body = "b"}}});
  const int sim_port = simulator_->port("prod");
  auto started = e2e::Squid::start({.ports = {sim_port}});
  ASSERT_TRUE(started) << started.error();
  e2e::Squid& squid = *started;
  // Tunnels only to another port: reached, it refuses this one.
  auto refusing = e2e::Squid::start({.ports = {sim_port + 1}});
  ASSERT_TRUE(refusing) << refusing.error();
  const std::string dead = "http://127.0.0.1:" + std::to_string(e2e::closed_port());
  const std::string tunnel = "localhost:" + std::to_string(sim_port) + " TCP_TUNNEL/200";
  const std::regex unreachable{"Failed to connect to 127\\.0\\.0\\.1 port " +
                               dead.substr(dead.rfind(':') + 1) +
                               " after \\d+ ms: Couldn't connect to server \\(" +
                               std::regex_replace(url("/a"), std::regex{"[.]"}, "\\.") + "\\)"};
  const std::string quoted_url =
      " \\(" + std::regex_replace(url("/a"), std::regex{"[.]"}, "\\.") + "\\)";
  struct Case {
    const char* name;
    std::vector<std::string> proxies;
    std::vector<std::string> tunnels;  // what squid saw
    std::optional<std::regex> error;   // none: the redirect is followed to /b
  };
  const Case cases[] = {
      {"direct", {"direct://"}, {}, std::nullopt},
      {"through the proxy", {squid.url()}, {tunnel}, std::nullopt},
      {"a dead proxy, then the next", {dead, squid.url()}, {tunnel}, std::nullopt},
      {"a dead proxy, then direct", {dead, "direct://"}, {}, std::nullopt},
      {"only a dead proxy", {dead}, {}, unreachable},
      {"credentials stay out of the error",
       {"http://kaldo:s3cret@" + dead.substr(7)},
       {},
       unreachable},
      // Pasted as is: libcurl quotes what it cannot read, and takes what a '#' cuts off for
      // the host (a name that never resolves).
      {"a password that breaks the URL stays out of the error",
       {"http://kaldo:s3cret#1@" + dead.substr(7)},
       {},
       std::regex{"Unsupported proxy syntax in 'http://127\\.0\\.0\\.1:" +
                  dead.substr(dead.rfind(':') + 1) + "'" + quoted_url}},
      {"a user name that breaks the URL stays out of the error",
       {"http://kaldo.invalid#1:s3cret@" + dead.substr(7)},
       {},
       std::regex{"Couldn't resolve proxy name" + quoted_url}},
      {"a proxy that refuses the tunnel ends the send",
       {refusing->url(), "direct://"},
       {},
       std::regex{"CONNECT tunnel failed, response 403 \\(.*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    simulator_->clear_requests();
    const std::size_t logged = squid.tunnels().size();
    std::vector<std::string> asked;
    {
      auto http = client({.proxies_for = [&](std::string_view hop) {
        asked.emplace_back(hop);
        return std::expected<std::vector<std::string>, std::string>{c.proxies};
      }});
      auto response = http.send({.url = url("/a")});
      if (c.error) {
        ASSERT_FALSE(response);
        EXPECT_TRUE(std::regex_match(response.error().text, *c.error)) << response.error().text;
        EXPECT_EQ(response.error().text.find("s3cret"), std::string::npos);
        EXPECT_EQ(response.error().text.find("kaldo"), std::string::npos);
        EXPECT_EQ(asked, std::vector<std::string>{url("/a")});
        EXPECT_TRUE(requested().empty());
      } else {
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(response->read_all(), "b");
        EXPECT_EQ(asked, (std::vector<std::string>{url("/a"), url("/b")}));
        EXPECT_EQ(requested(), (std::vector<std::string>{"GET /a", "GET /b"}));
      }
    }
    // A tunnel is logged once the client has closed it; both hops go through the same one.
    auto seen = squid.tunnels(logged + c.tunnels.size());
    seen.erase(seen.begin(), seen.begin() + static_cast<long>(std::min(logged, seen.size())));
    EXPECT_EQ(seen, c.tunnels);
  }

  // A lookup that fails ends the send before anything is contacted.
  simulator_->clear_requests();
  auto http = client({.proxies_for = [](std::string_view) {
    return std::expected<std::vector<std::string>, std::string>{
        std::unexpected(std::string{"lookup refused"})};
  }});
  auto response = http.send({.url = url("/a")});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text, "lookup refused");
  EXPECT_TRUE(requested().empty());
}

}  // namespace
}  // namespace kaldo::net
