// The desktop started with a proxy variable whose user name or password an admin pasted as is:
// what the page shows and its commands answer, the journal's records and the program's output
// hold none of it.
#include <unistd.h>

#include "../e2e/journal_records.hpp"
#include "../e2e/proxy_secrets.hpp"
#include "../e2e/squid.hpp"
#include "shell_fixture.hpp"

namespace kaldo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DesktopProxySecrets : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (HasFailure() || IsSkipped()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  }
};

TEST_F(DesktopProxySecrets, NoPageTextRecordOrOutputHoldsAProxyCredential) {
  const std::string prod{KALDO_TEST_HOST_PROD};
  auto asking = e2e::Squid::start({.ports = {std::stoi(prod.substr(prod.rfind(':') + 1))},
                                   .user = "vf6ckd3q",
                                   .password = "Lp0sRt4x"});
  ASSERT_TRUE(asking) << asking.error();
  const std::string dead = "127.0.0.1:" + std::to_string(e2e::closed_port());
  const std::string wants_another = "127.0.0.1:" + std::to_string(asking->port());
  struct Case {
    std::string variable;
    std::string proxy;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"HTTPS_PROXY", "http://kuser:Qx7k#Zr9w@" + dead, {"kuser", "Qx7k#Zr9w"}},
      {"https_proxy", "http://Uq3v/Kp8y:Wm2nTz5b@" + dead, {"Uq3v/Kp8y", "Wm2nTz5b"}},
      {"ALL_PROXY", "http://kuser:Qx7k@Zr9w@" + wants_another, {"kuser", "Qx7k@Zr9w"}},
      {"ALL_PROXY",
       "http://kuser:" + e2e::percent_encoded("Qx7k?Zr9wä") + "@" + wants_another,
       {"kuser", "Qx7k?Zr9wä"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.variable + "=" + c.proxy);
    const fs::path records_file = scratch_ / ("journal-" + std::to_string(i) + ".jsonl");
    launcher_ = e2e::journal_launcher(records_file);
    reopen(e2e::proxy_variable(c.variable, c.proxy));

    // The lookup fails, and the page says why.
    must(session_->send_keys(must(session_->find("#activation-code")),
                             "abcd1234efgh5678" + std::string{keys::enter}));
    must(session_->wait_until("document.querySelector('[role=alert]')", 60s));
    const std::string shown = must(session_->element_text(must(session_->find("[role=alert]"))));
    EXPECT_EQ(shown.rfind("Es ist ein Fehler aufgetreten: ", 0), 0u) << shown;
    EXPECT_EQ(e2e::found_in(shown, c.secrets), "") << shown;

    // The download command answers the page with its own failure.
    json download = invoke("download_agent", {{"url", kBase + "inst-4711/download"}});
    ASSERT_TRUE(download.contains("err")) << download.dump();
    const std::string why = download["err"].get<std::string>();
    EXPECT_EQ(why.rfind("Download fehlgeschlagen: ", 0), 0u) << why;
    EXPECT_EQ(e2e::found_in(why, c.secrets), "") << why;

    // Closed, the program has written all it will.
    session_.reset();
    const std::string output = driver_->log();
    driver_.reset();
    EXPECT_EQ(e2e::found_in(output, c.secrets), "") << output;
    auto records = e2e::journal_records(records_file);
    std::vector<std::string> steps;
    for (const auto& record : records) {
      steps.push_back(e2e::field(record, "KALDO_STEP") + " " + e2e::field(record, "KALDO_OUTCOME"));
      for (const auto& [name, value] : record)
        EXPECT_EQ(e2e::found_in(value, c.secrets), "") << name << "=" << value;
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"lookup failed", "download failed"}));
  }
  EXPECT_TRUE(simulator().requests().empty());
}

}  // namespace
}  // namespace kaldo::desktop
