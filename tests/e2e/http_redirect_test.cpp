// The HTTP client's redirects: which statuses it follows, with which method, how many, and the
// hook that decides each one.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http_client_fixture.hpp"

namespace kaldo::net {
namespace {

// Each case serves a redirect target, so the status alone decides. A followed one shows as the
// target's answer and two requests, the others as the first answer and one request.
TEST_F(HttpClientTest, FollowsExactlyTheRedirectStatuses) {
  struct Case {
    int status;
    bool followed;
  };
  const Case cases[] = {{301, true},  {302, true},  {303, true},  {307, true},  {308, true},
                        {300, false}, {304, false}, {305, false}, {306, false}, {399, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The simulator outlives the iteration, so without this the requests of earlier cases would be
    // counted too.
    simulator_->clear_requests();
    serve({{"/from", {.status = c.status, .body = R"({"own":true})", .redirect = "/to"}},
           {"/to", {.body = R"({"target":true})"}}});
    auto http = client();
    auto response = http.send({.url = url("/from")});
    ASSERT_TRUE(response.has_value()) << response.error().text;
    auto body = response->read_all();
    ASSERT_TRUE(body.has_value()) << body.error().text;
    if (c.followed) {
      EXPECT_EQ(response->status(), 200);
      EXPECT_EQ(*body, R"({"target":true})");
      EXPECT_EQ(requested(), (std::vector<std::string>{"GET /from", "GET /to"}));
    } else {
      EXPECT_EQ(response->status(), c.status);
      // An HTTP 304 has no body, so the served one is not expected back.
      EXPECT_EQ(*body, c.status == 304 ? "" : R"({"own":true})");
      EXPECT_EQ(requested(), std::vector<std::string>{"GET /from"});
    }
  }
}

TEST_F(HttpClientTest, RedirectedPostsBecomeGetsExceptAfter307And308) {
  struct Case {
    int status;
    const char* method;
    const char* body;
  };
  // The method and body expected at the target: after 301, 302 and 303 the POST arrives as a GET
  // without its body, after 307 and 308 it is sent again with "{}".
  const Case cases[] = {{301, "GET", ""},
                        {302, "GET", ""},
                        {303, "GET", ""},
                        {307, "POST", "{}"},
                        {308, "POST", "{}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    simulator_->clear_requests();
    serve({{"/from", {.status = c.status, .redirect = "/to"}}, {"/to", {.body = "ok"}}});
    auto http = client();
    auto response = http.send({.method = "POST", .url = url("/from"), .headers = {}, .body = "{}"});
    ASSERT_TRUE(response.has_value()) << response.error().text;
    auto seen = simulator_->requests();
    // Must stop the test on failure, since the lines below index the second request.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, c.method);
    EXPECT_EQ(seen[1].body, c.body);
  }
}

TEST_F(HttpClientTest, TenRedirectsInARowAreFollowedButNotEleven) {
  std::map<std::string, sim::Reply> chain;
  // Eleven redirects, /r0 to /r1 up to /r10 to /r11, so the starting path sets how many a send
  // meets.
  for (int i = 0; i < 11; ++i)
    chain["/r" + std::to_string(i)] = {.redirect = "/r" + std::to_string(i + 1)};
  chain["/r11"] = {.body = "end"};
  serve(chain);
  auto http = client();
  // From /r1 the redirecting answers are /r1 to /r10, exactly ten, and /r11 ends the chain.
  auto ten = http.send({.url = url("/r1")});
  ASSERT_TRUE(ten.has_value()) << ten.error().text;
  EXPECT_EQ(ten->read_all().value_or(""), "end");

  // One step earlier makes eleven: the tenth redirect leads to /r10, whose own redirect is the one
  // refused, so the error names /r10.
  auto eleven = http.send({.url = url("/r0")});
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().text, "Maximum (10) redirects followed (" + url("/r10") + ")");
  EXPECT_EQ(eleven.error().kind, Error::Kind::refused);
}

// The redirect hook is told each redirect answer and decides it; without a hook, the usual rule
// keeps an answer whose Location does not resolve.
TEST_F(HttpClientTest, TheRedirectHookDecidesEveryRedirect) {
  // The bracket of the IPv6 host is never closed, so this cannot be parsed as a URL.
  const std::string unresolvable = "https://[::1/x";
  serve({{"/a", {.redirect = "/b"}},
         {"/b", {.status = 307, .redirect = url("/c")}},
         {"/c", {.body = "c"}},
         {"/elsewhere", {.body = "elsewhere"}},
         {"/broken", {.redirect = unresolvable}}});
  // What the hook was told, kept in strings of its own so that it can be compared after the send.
  struct Hop {
    std::string from;
    std::string location;
    // The location resolved against the redirecting URL: "/b" answered by /a gives url("/b").
    // Empty when it does not resolve.
    std::optional<std::string> target;
    // Redirects followed before this one: 0 at /a, 1 at /b.
    long followed;
    bool operator==(const Hop&) const = default;
  };
  struct Case {
    const char* name;
    std::string path;
    std::function<RedirectStep(const Redirect&)> decide;  // none: the client's own rule
    std::vector<Hop> told;
    std::vector<std::string> requested;
    std::string outcome;  // the response's status and URL, or the error
  };
  // A step is a URL to go to, nullopt to keep the answer, or an error to end the send. An empty
  // target therefore keeps the answer, which the /broken case relies on.
  auto to_target = [](const Redirect& hop) -> RedirectStep { return hop.target; };
  const Hop a_to_b{url("/a"), "/b", url("/b"), 0};
  const Case cases[] = {
      {"each hop followed to its target",
       "/a",
       to_target,
       {a_to_b, {url("/b"), url("/c"), url("/c"), 1}},
       {"GET /a", "GET /b", "GET /c"},
       "200 " + url("/c")},
      {"to the hook's URL, not the target",
       "/a",
       [&](const Redirect&) -> RedirectStep { return url("/elsewhere"); },
       {a_to_b},
       {"GET /a", "GET /elsewhere"},
       "200 " + url("/elsewhere")},
      {"the answer kept",
       "/a",
       [](const Redirect&) -> RedirectStep { return std::nullopt; },
       {a_to_b},
       {"GET /a"},
       "302 " + url("/a")},
      {"ended by the hook's error",
       "/a",
       [](const Redirect&) -> RedirectStep {
         // The text comes back as the send's error unchanged, with no URL appended.
         return std::unexpected(Error{Error::Kind::refused, "refused"});
       },
       {a_to_b},
       {"GET /a"},
       "refused"},
      {"a Location that does not resolve",
       "/broken",
       to_target,
       {{url("/broken"), unresolvable, std::nullopt, 0}},
       {"GET /broken"},
       "302 " + url("/broken")},
      {"a Location that does not resolve, no hook",
       "/broken",
       nullptr,
       {},
       {"GET /broken"},
       "302 " + url("/broken")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    simulator_->clear_requests();
    std::vector<Hop> told;
    HttpSettings settings;
    // The hook stays unset for a null decide: a wrapper around an empty function would count as a
    // hook and throw when called.
    if (c.decide) {
      settings.check_redirect = [&](const Redirect& hop) {
        // Recorded before deciding, so a hop whose answer is kept or refused is listed as well.
        told.push_back(
            {std::string{hop.from}, std::string{hop.location}, hop.target, hop.followed});
        return c.decide(hop);
      };
    }
    auto http = client(std::move(settings));
    auto response = http.send({.url = url(c.path)});
    // The URL is that of the answer handed back: the last hop's after a followed redirect, the
    // redirecting one's when its answer is kept.
    std::string outcome = response ? std::to_string(response->status()) + " " + response->url()
                                   : response.error().text;
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(told, c.told);
    // Shows what was really contacted: with the hook's own URL, /b is told as the target but never
    // requested.
    EXPECT_EQ(requested(), c.requested);
  }
}

}  // namespace
}  // namespace kaldo::net
