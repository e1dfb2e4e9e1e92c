// The HTTP client against the simulator over real HTTPS: redirects, time limits and failures
// inside its callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "common/http.hpp"
#include "harness.hpp"

namespace kaldo::common {
namespace {

using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto options = e2e::simulator_options(KALDO_TEST_PKI_DIR, "server");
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
  static void serve(std::map<std::string, sim::Reply> extra) {
    sim::Scenario scenario;
    scenario.extra = std::move(extra);
    simulator_->set_scenario(std::move(scenario));
  }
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

TEST_F(HttpClientTest, FollowsExactlyTheRedirectStatuses) {
  struct Case {
    int status;
    bool followed;
  };
  const Case cases[] = {{301, true}, {302, true}, {303, true}, {307, true}, {308, true},
                        {300, false}, {304, false}, {305, false}, {306, false}, {399, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    simulator_->clear_requests();
    serve({{"/from", {.status = c.status, .body = R"({"own":true})", .redirect = "/to"}},
           {"/to", {.body = R"({"target":true})"}}});
    auto http = client();
    auto response = http.send({.url = url("/from")});
    ASSERT_TRUE(response.has_value()) << response.error();
    auto body = response->read_all();
    ASSERT_TRUE(body.has_value()) << body.error();
    if (c.followed) {
      EXPECT_EQ(response->status(), 200);
      EXPECT_EQ(*body, R"({"target":true})");
      EXPECT_EQ(requested(), (std::vector<std::string>{"GET /from", "GET /to"}));
    } else {
      EXPECT_EQ(response->status(), c.status);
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
  const Case cases[] = {{301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "{}"}, {308, "POST", "{}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    simulator_->clear_requests();
    serve({{"/from", {.status = c.status, .redirect = "/to"}}, {"/to", {.body = "ok"}}});
    auto http = client();
    auto response = http.send({.method = "POST", .url = url("/from"), .headers = {}, .body = "{}"});
    ASSERT_TRUE(response.has_value()) << response.error();
    auto seen = simulator_->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, c.method);
    EXPECT_EQ(seen[1].body, c.body);
  }
}

TEST_F(HttpClientTest, TenRedirectsInARowAreFollowedButNotEleven) {
  std::map<std::string, sim::Reply> chain;
  for (int i = 0; i < 11; ++i) chain["/r" + std::to_string(i)] = {.redirect = "/r" + std::to_string(i + 1)};
  chain["/r11"] = {.body = "end"};
  serve(chain);
  auto http = client();
  auto ten = http.send({.url = url("/r1")});
  ASSERT_TRUE(ten.has_value()) << ten.error();
  EXPECT_EQ(ten->read_all().value_or(""), "end");

  auto eleven = http.send({.url = url("/r0")});
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error(), "Maximum (10) redirects followed (" + url("/r10") + ")");
}

TEST_F(HttpClientTest, AStalledBodyFailsButASlowOneArrives) {
  serve({{"/stalled", {.body = "never", .chunk_delay = 5000ms}},
         {"/slow", {.body = "12345678", .chunk_delay = 300ms, .chunk_size = 1}}});
  auto http = client({.stall_timeout = 1s});
  auto stalled = http.send({.url = url("/stalled")});
  ASSERT_TRUE(stalled.has_value()) << stalled.error();
  auto cut = stalled->read_all();
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().starts_with("Operation too slow")) << cut.error();

  auto slow = http.send({.url = url("/slow")});
  ASSERT_TRUE(slow.has_value()) << slow.error();
  EXPECT_EQ(slow->read_all().value_or("failed"), "12345678");
}

TEST_F(HttpClientTest, CancellingEndsAStalledWait) {
  serve({{"/stalled-head", {.body = "late", .head_delay = 20'000ms}},
         {"/stalled-body", {.body = "late", .chunk_delay = 20'000ms}}});
  std::atomic<bool> cancel{false};
  auto http = client({.cancel = &cancel});
  auto cancel_soon = [&] {
    return std::jthread{[&] {
      std::this_thread::sleep_for(200ms);
      cancel = true;
    }};
  };
  {
    auto canceller = cancel_soon();
    auto head = http.send({.url = url("/stalled-head")});
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error(), "cancelled (" + url("/stalled-head") + ")");
  }
  cancel = false;
  auto response = http.send({.url = url("/stalled-body")});
  ASSERT_TRUE(response.has_value()) << response.error();
  auto canceller = cancel_soon();
  auto body = response->read_all();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), "cancelled (" + url("/stalled-body") + ")");
}

TEST_F(HttpClientTest, AFalseLengthOrAFailingReceiverEndsInAnError) {
  // A terabyte announced and ten bytes sent: nothing may be set aside for the announcement.
  serve({{"/huge", {.generated_size = std::uint64_t{1} << 40, .drop_after = 10}},
         {"/body", {.body = std::string(100'000, 'x')}}});
  auto http = client();
  auto huge = http.send({.url = url("/huge")});
  ASSERT_TRUE(huge.has_value()) << huge.error();
  auto cut = huge->read_all();
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().find("transfer closed"), std::string::npos) << cut.error();

  auto response = http.send({.url = url("/body")});
  ASSERT_TRUE(response.has_value()) << response.error();
  auto failed = response->read_body([](std::string_view) -> bool { throw std::runtime_error("receiver broke"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "receiver broke (" + url("/body") + ")");
}

}  // namespace
}  // namespace kaldo::common
