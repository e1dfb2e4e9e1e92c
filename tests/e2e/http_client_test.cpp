// The HTTP client against the simulator over real HTTPS: redirects, time limits, failures
// inside its callbacks and certificate checks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "net/http.hpp"
#include "squid.hpp"
#include "sys/fd.hpp"

namespace kaldo::net {
namespace {

using namespace std::chrono_literals;

// The simulator lives as long as the suite, while scenario and request log are reset for each
// test. A test usually calls serve() with its replies, sends through client() and then compares
// requested() with what should have reached the server.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto options = e2e::simulator_options(KALDO_TEST_PKI_DIR, "server");
    // Port 0 means any free port, so parallel test processes do not collide.
    options.listeners = {{"prod", 0}};
    simulator_ = new sim::Simulator(options);
    ASSERT_TRUE(simulator_->start());
  }
  static void TearDownTestSuite() {
    delete simulator_;
    simulator_ = nullptr;
  }
  void SetUp() override {
    simulator_->set_scenario({});
    simulator_->clear_requests();
  }

  static std::string url(const std::string& path) {
    return "https://localhost:" + std::to_string(simulator_->port("prod")) + path;
  }
  // Takes the complete set of extra replies: a second call drops those of the first instead of
  // adding to them.
  static void serve(std::map<std::string, sim::Reply> extra) {
    sim::Scenario scenario;
    scenario.extra = std::move(extra);
    simulator_->set_scenario(std::move(scenario));
  }
  // Lists what arrived in order, as "GET /from", so one comparison covers number, order, method
  // and target.
  static std::vector<std::string> requested() {
    std::vector<std::string> seen;
    for (const auto& r : simulator_->requests()) seen.push_back(r.method + " " + r.target);
    return seen;
  }
  static HttpClient client(HttpSettings settings = {}) {
    auto created = HttpClient::create(settings);
    EXPECT_TRUE(created.has_value());
    return std::move(*created);
  }

  static sim::Simulator* simulator_;
};

sim::Simulator* HttpClientTest::simulator_ = nullptr;

// Every reply carries both a Location and a body of its own. A status that is not followed must
// come back unchanged, with its own body, although it names a target.
TEST_F(HttpClientTest, FollowsExactlyTheRedirectStatuses) {
  struct Case {
    int status;
    bool followed;
  };
  const Case cases[] = {{301, true},  {302, true},  {303, true},  {307, true},  {308, true},
                        {300, false}, {304, false}, {305, false}, {306, false}, {399, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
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
      // HTTP allows no body in a 304, so it is expected to be empty even though the reply was
      // given one.
      EXPECT_EQ(*body, c.status == 304 ? "" : R"({"own":true})");
      EXPECT_EQ(requested(), std::vector<std::string>{"GET /from"});
    }
  }
}

// After 301, 302 and 303 the second request has to be a GET without a body. 307 and 308 demand
// that method and body are repeated.
TEST_F(HttpClientTest, RedirectedPostsBecomeGetsExceptAfter307And308) {
  struct Case {
    int status;
    const char* method;
    const char* body;
  };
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
    // An assertion, because seen[1] is read next and would not exist if the redirect had not been
    // followed.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, c.method);
    EXPECT_EQ(seen[1].body, c.body);
  }
}

TEST_F(HttpClientTest, TenRedirectsInARowAreFollowedButNotEleven) {
  std::map<std::string, sim::Reply> chain;
  // Links /r0 to /r1 and so on up to /r10 to /r11, eleven redirects in all.
  for (int i = 0; i < 11; ++i)
    chain["/r" + std::to_string(i)] = {.redirect = "/r" + std::to_string(i + 1)};
  chain["/r11"] = {.body = "end"};
  serve(chain);
  auto http = client();
  // From /r1 it is exactly ten redirects to /r11, so the limit is reached but not passed.
  auto ten = http.send({.url = url("/r1")});
  ASSERT_TRUE(ten.has_value()) << ten.error().text;
  EXPECT_EQ(ten->read_all().value_or(""), "end");

  auto eleven = http.send({.url = url("/r0")});
  ASSERT_FALSE(eleven.has_value());
  // The tenth redirect leads from /r9 to /r10, whose answer would be the eleventh. The error
  // therefore names /r10, the last URL that was fetched.
  EXPECT_EQ(eleven.error().text, "Maximum (10) redirects followed (" + url("/r10") + ")");
  EXPECT_EQ(eleven.error().kind, Error::Kind::refused);
}

// The redirect hook is told each redirect answer and decides it; without a hook, the usual rule
// keeps an answer whose Location does not resolve.
TEST_F(HttpClientTest, TheRedirectHookDecidesEveryRedirect) {
  // The bracket of the IPv6 address is never closed, so no URL can be made of it.
  const std::string unresolvable = "https://[::1/x";
  serve({{"/a", {.redirect = "/b"}},
         {"/b", {.status = 307, .redirect = url("/c")}},
         {"/c", {.body = "c"}},
         {"/elsewhere", {.body = "elsewhere"}},
         {"/broken", {.redirect = unresolvable}}});
  // A copy of what the hook was told, with strings of its own, so that it can be compared after
  // the send has ended.
  struct Hop {
    std::string from;
    std::string location;
    std::optional<std::string> target;
    // Counts the redirects before this one: 0 at /a and 1 at /b.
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
  // Passes the resolved target on as the decision. Where the Location does not resolve, the target
  // is empty, and an empty decision keeps the answer.
  auto to_target = [](const Redirect& hop) -> RedirectStep { return hop.target; };
  // The Location is told as the server sent it ("/b"), next to the full URL it resolves to.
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
         // An error from the hook ends the send, and its text comes back as it is, without a URL
         // added.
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
    // Declared before the client, whose hook refers to it, so that it outlives the client.
    std::vector<Hop> told;
    HttpSettings settings;
    // The table's nullptr makes an empty std::function. The setting then stays unset, and the
    // client's own rule applies.
    if (c.decide) {
      settings.check_redirect = [&](const Redirect& hop) {
        told.push_back(
            {std::string{hop.from}, std::string{hop.location}, hop.target, hop.followed});
        return c.decide(hop);
      };
    }
    auto http = client(std::move(settings));
    auto response = http.send({.url = url(c.path)});
    // Puts success and failure into one string, so the table needs a single column for both.
    std::string outcome = response ? std::to_string(response->status()) + " " + response->url()
                                   : response.error().text;
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(requested(), c.requested);
  }
}

// The proxy hook decides each hop's route, through a real squid: its answers are tried in their
// order while one cannot be reached, and the last one's error is the send's.
TEST_F(HttpClientTest, TheProxyHookDecidesEachHop) {
  serve({{"/a", {.redirect = "/b"}}, {"/b", {.body = "b"}}});
  const int sim_port = simulator_->port("prod");
  // Allows tunnels to the simulator's port only.
  auto started = e2e::Squid::start({.ports = {sim_port}});
  ASSERT_TRUE(started) << started.error();
  e2e::Squid& squid = *started;
  // Tunnels only to another port: reached, it refuses this one.
  auto refusing = e2e::Squid::start({.ports = {sim_port + 1}});
  ASSERT_TRUE(refusing) << refusing.error();
  // Nothing listens on this port, so a connection is refused at once and the next proxy in the
  // list gets its turn.
  const std::string dead = "http://127.0.0.1:" + std::to_string(e2e::closed_port());
  const std::string tunnel = "localhost:" + std::to_string(sim_port) + " TCP_TUNNEL/200";
  // The dots of the address and the URL are escaped, as they would match any character otherwise.
  // Only the number of milliseconds may vary.
  const std::regex unreachable{"Failed to connect to 127\\.0\\.0\\.1 port " +
                               dead.substr(dead.rfind(':') + 1) +
                               " after \\d+ ms: Couldn't connect to server \\(" +
                               std::regex_replace(url("/a"), std::regex{"[.]"}, "\\.") + "\\)"};
  const std::string quoted_url =
      " \\(" + std::regex_replace(url("/a"), std::regex{"[.]"}, "\\.") + "\\)";
  struct Case {
    const char* name;
    // The answer the hook gives for every hop of the case, in the order to be tried.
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
    // Squid's log covers all cases, so the entries already there are counted first and cut off
    // again below.
    const std::size_t logged = squid.tunnels().size();
    std::vector<std::string> asked;
    {
      // The client lives in a block of its own: leaving it closes the connections, and only then
      // does squid log the tunnel.
      auto http = client({.proxies_for = [&](std::string_view hop) {
        asked.emplace_back(hop);
        return std::expected<std::vector<std::string>, std::string>{c.proxies};
      }});
      auto response = http.send({.url = url("/a")});
      if (c.error) {
        ASSERT_FALSE(response);
        EXPECT_TRUE(std::regex_match(response.error().text, *c.error)) << response.error().text;
        // Neither part of the credentials may show up in the error, whichever way the proxy URL
        // was broken.
        EXPECT_EQ(response.error().text.find("s3cret"), std::string::npos);
        EXPECT_EQ(response.error().text.find("kaldo"), std::string::npos);
        // One question only: the send failed at the first hop, and the order of the proxies is not
        // asked for again.
        EXPECT_EQ(asked, std::vector<std::string>{url("/a")});
        EXPECT_TRUE(requested().empty());
      } else {
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(response->read_all(), "b");
        // The hook is asked again for the redirect's target, even where that hop reuses the first
        // one's connection.
        EXPECT_EQ(asked, (std::vector<std::string>{url("/a"), url("/b")}));
        EXPECT_EQ(requested(), (std::vector<std::string>{"GET /a", "GET /b"}));
      }
    }
    // A tunnel is logged once the client has closed it; both hops go through the same one.
    auto seen = squid.tunnels(logged + c.tunnels.size());
    // Drops the entries of earlier cases: with one logged before and two now, one is left. The
    // minimum keeps the erase within the list should it be shorter than expected.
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
  // The hook's text is the whole error, with no URL added.
  EXPECT_EQ(response.error().text, "lookup refused");
  EXPECT_TRUE(requested().empty());
}

// The limit is on silence, not on the total time. The stalled body sends nothing for 5 s and
// breaks the limit of 1 s. The slow one takes more than two seconds for its eight bytes but is
// never silent for longer than 300 ms.
TEST_F(HttpClientTest, AStalledBodyFailsButASlowOneArrives) {
  serve({{"/stalled", {.body = "never", .chunk_delay = 5000ms}},
         {"/slow", {.body = "12345678", .chunk_delay = 300ms, .chunk_size = 1}}});
  auto http = client({.stall_timeout = 1s});
  auto stalled = http.send({.url = url("/stalled")});
  // The head arrives without delay, so the send succeeds and the failure belongs to the read.
  ASSERT_TRUE(stalled.has_value()) << stalled.error().text;
  auto cut = stalled->read_all();
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().text.starts_with("Operation too slow")) << cut.error().text;
  EXPECT_EQ(cut.error().kind, Error::Kind::time_limit);

  // Uses the same client again, which has to remain usable after a failed read.
  auto slow = http.send({.url = url("/slow")});
  ASSERT_TRUE(slow.has_value()) << slow.error().text;
  EXPECT_EQ(slow->read_all().value_or("failed"), "12345678");
}

// Covers both places where a transfer can wait, for the head in send() and for the body in
// read_all(). The server would stay silent for 20 s and the cancellation comes after 200 ms.
TEST_F(HttpClientTest, CancellingEndsAStalledWait) {
  serve({{"/stalled-head", {.body = "late", .head_delay = 20'000ms}},
         {"/stalled-body", {.body = "late", .chunk_delay = 20'000ms}}});
  auto cancel_soon = [](Cancellation& cancel) {
    // The thread holds a reference only. In both uses the Cancellation is declared before the
    // returned jthread, whose destructor joins, so the reference stays valid.
    return std::jthread{[&cancel] {
      std::this_thread::sleep_for(200ms);
      cancel.cancel();
    }};
  };
  {
    auto cancel = std::make_shared<Cancellation>();
    auto http = client({.cancel = cancel});
    // Has to start before the send, which blocks until the head arrives.
    auto canceller = cancel_soon(*cancel);
    auto head = http.send({.url = url("/stalled-head")});
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().text, "cancelled (" + url("/stalled-head") + ")");
    EXPECT_EQ(head.error().kind, Error::Kind::cancelled);
  }
  auto cancel = std::make_shared<Cancellation>();
  auto http = client({.cancel = cancel});
  auto response = http.send({.url = url("/stalled-body")});
  ASSERT_TRUE(response.has_value()) << response.error().text;
  // Starts only after the send has returned. Earlier, the cancellation could strike before the
  // body is read, and the test would check the wrong wait.
  auto canceller = cancel_soon(*cancel);
  auto body = response->read_all();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().text, "cancelled (" + url("/stalled-body") + ")");
  EXPECT_EQ(body.error().kind, Error::Kind::cancelled);
}

// A server that takes the connection and never says a word: a send to it waits in the TLS
// handshake, with no deadline of its own, until the cancellation wakes it.
TEST(HttpCancellation, EndsASendToASilentServer) {
  struct Case {
    const char* name;
    bool before_the_send;
  };
  for (const Case c :
       {Case{"cancelled before the send", true}, Case{"cancelled while it waits", false}}) {
    SCOPED_TRACE(c.name);
    // The kernel completes connections for a listening socket by itself, so the client gets as far
    // as its TLS hello without anyone accepting.
    sys::UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ASSERT_TRUE(listener) << std::strerror(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), generic, length), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener.get(), 8), 0) << std::strerror(errno);
    // The address was bound with port 0, so the port the system chose has to be read back for the
    // URL.
    ASSERT_EQ(::getsockname(listener.get(), generic, &length), 0) << std::strerror(errno);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

    auto cancel = std::make_shared<Cancellation>();
    auto created = HttpClient::create({.cancel = cancel});
    ASSERT_TRUE(created.has_value()) << created.error().text;
    if (c.before_the_send) cancel->cancel();
    // Belongs to the test and not to the thread: closed when the thread ends, it would break off
    // the handshake, and the send could fail for that reason instead of the cancellation.
    sys::UniqueFd connection;
    std::jthread canceller{[&] {
      if (c.before_the_send) return;
      // Once the client's hello is in and libcurl's early connection timers (200 ms) are past, the
      // send waits for the 30 s connect limit: only the wake-up ends it sooner. The polls are
      // bounded only so that a send that fails otherwise cannot hang the test.
      pollfd connected{.fd = listener.get(), .events = POLLIN, .revents = 0};
      if (::poll(&connected, 1, 30'000) != 1) return;
      // Accepted only to watch for the client's hello. Nothing is ever written to this connection.
      connection.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      pollfd hello{.fd = connection.get(), .events = POLLIN, .revents = 0};
      if (::poll(&hello, 1, 30'000) != 1) return;
      std::this_thread::sleep_for(500ms);
      cancel->cancel();
    }};
    auto sent = created->send({.url = url});
    ASSERT_FALSE(sent.has_value());
    // Both cases must give the same error, whether the cancellation came before the send or during
    // it.
    EXPECT_EQ(sent.error().text, "cancelled (" + url + ")");
    EXPECT_EQ(sent.error().kind, Error::Kind::cancelled);
  }
  // A cancellation that outlives its client must not wake the client's handle once it is gone.
  auto cancel = std::make_shared<Cancellation>();
  { auto gone = HttpClient::create({.cancel = cancel}); }
  // The client has been destroyed by now, and only this shared pointer keeps the Cancellation
  // alive. The call must still set its state.
  cancel->cancel();
  EXPECT_TRUE(cancel->cancelled());
}

TEST_F(HttpClientTest, AFalseLengthOrAFailingReceiverEndsInAnError) {
  // A terabyte announced and ten bytes sent: nothing may be set aside for the announcement.
  serve({{"/huge", {.generated_size = std::uint64_t{1} << 40, .drop_after = 10}},
         {"/body", {.body = std::string(100'000, 'x')}}});
  auto http = client();
  auto huge = http.send({.url = url("/huge")});
  // The head is complete and valid, so the false length shows only when the body is read.
  ASSERT_TRUE(huge.has_value()) << huge.error().text;
  auto cut = huge->read_all();
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().text.find("transfer closed"), std::string::npos) << cut.error().text;
  EXPECT_EQ(cut.error().kind, Error::Kind::transport);

  // A receiver that fails ends the read after that chunk: its own error is the read's, kind and
  // text as it gave them, so that the caller can tell its own failure from the transfer's.
  struct Case {
    const char* name;
    std::function<std::expected<void, Error>()> fail;
    Error expected;
  };
  // The first two errors have to come back untouched. The exception must not pass through
  // libcurl's C code, so it is expected as a transport error that carries its text and the URL.
  const Case cases[] = {
      {"its own failure",
       [] {
         return std::unexpected(Error{Error::Kind::sink, "Schreibfehler: disk full"});
       },
       {Error::Kind::sink, "Schreibfehler: disk full"}},
      {"more than it takes",
       [] {
         return std::unexpected(Error{Error::Kind::too_large, "too much"});
       },
       {Error::Kind::too_large, "too much"}},
      {"an exception",
       []() -> std::expected<void, Error> { throw std::runtime_error("receiver broke"); },
       {Error::Kind::transport, "receiver broke (" + url("/body") + ")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one client, so each also shows that the failed read before it did no lasting
    // harm.
    auto response = http.send({.url = url("/body")});
    ASSERT_TRUE(response.has_value()) << response.error().text;
    int chunks = 0;
    auto failed = response->read_body([&](std::string_view) {
      ++chunks;
      return c.fail();
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, c.expected.kind);
    EXPECT_EQ(failed.error().text, c.expected.text);
    // libcurl hands over a body of 100,000 bytes in several pieces, so a count of one shows that
    // the receiver is not called again after it has failed.
    EXPECT_EQ(chunks, 1);
  }
}

// Every client of a process verifies against the one built-in root store. These run in a process
// of their own each (as ctest runs them), so the store is set up by the first request of the test.
class HttpClientTrustTest : public ::testing::Test {
 protected:
  struct Server {
    const char* what;
    std::string url;
    sim::Simulator* simulator;
    bool trusted;
  };

  static void SetUpTestSuite() {
    // Were the machine's store consulted anywhere, OpenSSL would take the untrusted CA from here.
    ::setenv("SSL_CERT_FILE", KALDO_TEST_PKI_DIR "/untrusted-ca.pem", 1);
    // Starts a server with the given certificate on the given address. It checks with EXPECT
    // because an ASSERT returns without a value, which a function with a result does not allow.
    // The caller owns the simulator until TearDownTestSuite() deletes it.
    auto start = [](const char* cert, const char* address) {
      auto options = e2e::simulator_options(KALDO_TEST_PKI_DIR, cert);
      options.listeners = {{"prod", 0}};
      options.bind_address = address;
      auto* simulator = new sim::Simulator(options);
      EXPECT_TRUE(simulator->start()) << cert << " on " << address;
      sim::Scenario scenario;
      scenario.extra = {{"/hello", {.body = "hello"}}};
      simulator->set_scenario(std::move(scenario));
      return simulator;
    };
    trusted_ = start("server", "127.0.0.1");
    untrusted_ = start("untrusted-server", "127.0.0.1");
    // The trusted certificate names localhost, 127.0.0.1 and ::1, not this address.
    misnamed_ = start("server", "127.0.0.2");
  }
  static void TearDownTestSuite() {
    // Goes over the addresses of the three pointers, so that the static members themselves are set
    // to null and not copies of them.
    for (auto** simulator : {&trusted_, &untrusted_, &misnamed_}) {
      delete *simulator;
      *simulator = nullptr;
    }
    ::unsetenv("SSL_CERT_FILE");
  }

  // The order matters: the untrusted server comes first, so that the very first request of the
  // process, the one that sets up the root store, is one that has to be refused.
  static std::vector<Server> servers() {
    auto url = [](const char* host, sim::Simulator* simulator) {
      return "https://" + std::string{host} + ":" + std::to_string(simulator->port("prod")) +
             "/hello";
    };
    // The host in each URL is what the certificate is checked against, so the last entry uses the
    // address its certificate does not name.
    return {{"untrusted CA", url("localhost", untrusted_), untrusted_, false},
            {"trusted", url("localhost", trusted_), trusted_, true},
            {"name not in the certificate", url("127.0.0.2", misnamed_), misnamed_, false}};
  }

  // Reduces a failed send and a failed read to their text, as the tests here care only about body
  // or message.
  static std::expected<std::string, std::string> fetch(HttpClient& client, const std::string& url) {
    auto response = client.send({.url = url});
    if (!response) return std::unexpected(response.error().text);
    auto body = response->read_all();
    if (!body) return std::unexpected(body.error().text);
    return std::move(*body);
  }
  // Through a new client, as the desktop makes one per request.
  static std::expected<std::string, std::string> fetch(const std::string& url) {
    auto client = HttpClient::create({});
    if (!client) return std::unexpected(client.error().text);
    return fetch(*client, url);
  }

  // A refusal must name the certificate as its cause and end with the URL, so that a refused
  // connection or a time limit does not pass for it.
  static void expect_outcome(const Server& server,
                             const std::expected<std::string, std::string>& outcome) {
    SCOPED_TRACE(server.what);
    if (server.trusted) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      EXPECT_EQ(*outcome, "hello");
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_NE(outcome.error().find("certificate"), std::string::npos) << outcome.error();
      EXPECT_TRUE(outcome.error().ends_with("(" + server.url + ")")) << outcome.error();
    }
  }

  // The certificate is checked during the TLS handshake, before any HTTP request is sent, so the
  // refused servers must have logged none.
  static void expect_nothing_reached_the_refused_servers() {
    EXPECT_TRUE(untrusted_->requests().empty());
    EXPECT_TRUE(misnamed_->requests().empty());
  }

  static sim::Simulator* trusted_;
  static sim::Simulator* untrusted_;
  static sim::Simulator* misnamed_;
};

sim::Simulator* HttpClientTrustTest::trusted_ = nullptr;
sim::Simulator* HttpClientTrustTest::untrusted_ = nullptr;
sim::Simulator* HttpClientTrustTest::misnamed_ = nullptr;

TEST_F(HttpClientTrustTest, RefusedOnEveryRequestOfTheProcess) {
  // The first request of the process is a refused one; the store exists for all the others.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each fetch makes a new client, so no connection is shared and every round checks the
    // certificates afresh.
    for (const auto& server : servers()) expect_outcome(server, fetch(server.url));
  }
  // And one client for all, which keeps its connection to the trusted server between them.
  auto client = HttpClient::create({});
  ASSERT_TRUE(client.has_value()) << client.error().text;
  // From the second round on, a connection to the trusted server may be reused. That must not
  // soften the refusal of the others.
  for (int round = 0; round < 2; ++round) {
    for (const auto& server : servers()) expect_outcome(server, fetch(*client, server.url));
  }
  expect_nothing_reached_the_refused_servers();
}

TEST_F(HttpClientTrustTest, RefusedOnRequestsFromSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  const auto all = servers();
  // One list per thread, all created up front: each thread appends to its own, so no lock is
  // needed and the outer vector never moves.
  std::vector<std::vector<std::expected<std::string, std::string>>> outcomes(kThreads);
  {
    // All threads start together, so that their first requests also set up the store together.
    std::latch start{kThreads};
    // Declared after the latch, so the threads are joined before the latch is gone. The joins at
    // the end of the block also make the outcomes complete before they are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Three rounds over three servers make nine fetches per thread.
        for (int i = 0; i < kRounds * static_cast<int>(all.size()); ++i) {
          // Each thread starts at a different place in the list: threads 0 and 3 with the
          // untrusted server, 1 with the trusted one, 2 with the misnamed one. The first requests
          // are thus a mix of refused and accepted ones.
          outcomes[t].push_back(fetch(all[(t + i) % all.size()].url));
        }
      });
    }
  }
  // Checked only after all threads have ended. The index (t + i) % size must match the one used
  // for fetching, or outcomes are held against the wrong server.
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(outcomes[t].size(), kRounds * all.size());
    for (std::size_t i = 0; i < outcomes[t].size(); ++i)
      expect_outcome(all[(t + i) % all.size()], outcomes[t][i]);
  }
  expect_nothing_reached_the_refused_servers();
}

}  // namespace
}  // namespace kaldo::net
