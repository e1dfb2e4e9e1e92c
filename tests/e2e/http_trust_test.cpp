// The HTTP client's certificate checks against the one built-in root store, over real HTTPS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "net/http.hpp"

namespace kaldo::net {
namespace {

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
    for (auto** simulator : {&trusted_, &untrusted_, &misnamed_}) {
      delete *simulator;
      *simulator = nullptr;
    }
    ::unsetenv("SSL_CERT_FILE");
  }

  static std::vector<Server> servers() {
    auto url = [](const char* host, sim::Simulator* simulator) {
      return "https://" + std::string{host} + ":" + std::to_string(simulator->port("prod")) +
             "/hello";
    };
    return {{"untrusted CA", url("localhost", untrusted_), untrusted_, false},
            {"trusted", url("localhost", trusted_), trusted_, true},
            {"name not in the certificate", url("127.0.0.2", misnamed_), misnamed_, false}};
  }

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
    for (const auto& server : servers()) expect_outcome(server, fetch(server.url));
  }
  // And one client for all, which keeps its connection to the trusted server between them.
  auto client = HttpClient::create({});
  ASSERT_TRUE(client.has_value()) << client.error().text;
  for (int round = 0; round < 2; ++round) {
    for (const auto& server : servers()) expect_outcome(server, fetch(*client, server.url));
  }
  expect_nothing_reached_the_refused_servers();
}

TEST_F(HttpClientTrustTest, RefusedOnRequestsFromSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  const auto all = servers();
  std::vector<std::vector<std::expected<std::string, std::string>>> outcomes(kThreads);
  {
    // All threads start together, so that their first requests also set up the store together.
    std::latch start{kThreads};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds * static_cast<int>(all.size()); ++i) {
          outcomes[t].push_back(fetch(all[(t + i) % all.size()].url));
        }
      });
    }
  }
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
