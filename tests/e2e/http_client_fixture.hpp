// The HTTP client against a simulator of the suite's own on a free port, over real HTTPS.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "harness.hpp"
#include "net/http.hpp"

namespace kaldo::net {

// All tests of a suite share one simulator, because starting a server for each would be slow and
// unneeded: SetUp() puts the scenario and the request log back to empty before each test.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto options = e2e::simulator_options(KALDO_TEST_PKI_DIR, "server");
    // Port 0 lets the system pick a free port. url() asks the running simulator for it, so it
    // works only after a successful start.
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
  // Replaces the whole scenario, so paths from an earlier call are gone.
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

}  // namespace kaldo::net
