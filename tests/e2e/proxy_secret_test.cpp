// Proxy user names and passwords as admins paste them, in the proxy variables: whatever fails,
// no output line, journal record or child's argument holds one, in any form.
#include <unistd.h>

#include "harness.hpp"
#include "journal_records.hpp"
#include "proxy_secrets.hpp"
#include "squid.hpp"

namespace kaldo::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kProd = KALDO_TEST_HOST_PROD;

class ProxySecrets : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    if (HasFatalFailure()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  }

  // The package tools, `sh` and `hostname` log their arguments before they do their work.
  void logging_tools() {
    fake_package_tools(true);
    const std::string log = (scratch_ / "tools.log").string();
    fake_tool("sh", "printf 'sh %s\\n' \"$*\" >> '" + log + "'\nexec /bin/sh \"$@\"");
    fake_tool("hostname", "printf 'hostname %s\\n' \"$*\" >> '" + log + "'\necho kaldo-test");
  }
};

// A table of credentials with every character that breaks a URL when pasted as is, and some
// that do not, given as is or percent-encoded, through each variable that the headless mode
// reads for an https URL, each proxy failing in each way that a proxy can fail.
TEST_F(ProxySecrets, NoOutputRecordOrArgumentHoldsAProxyCredential) {
  logging_tools();
  const int sim_port = simulator().port("prod");
  // Asks for a password that none of the table's is.
  auto asking = Squid::start({.ports = {sim_port}, .user = "vf6ckd3q", .password = "Lp0sRt4x"});
  ASSERT_TRUE(asking) << asking.error();
  // Tunnels only to a port that is not the service's.
  auto refusing = Squid::start({.ports = {closed_port()}});
  ASSERT_TRUE(refusing) << refusing.error();

  struct Credentials {
    std::string user;
    std::string password;
    bool encoded = false;  // percent-encoded in the URL, as they should be
    // A piece of fewer than four bytes that libcurl takes for the proxy's host.
    std::string host_piece;
  };
  const Credentials credentials[] = {
      {"kuser", "Qx7k#Zr9w"},
      {"kuser", "Qx7k Zr9w"},
      {"kuser", "Qx7k@Zr9w"},
      {"kuser", "Qx7k/Zr9w"},
      {"kuser", "Qx7k%Zr9w"},
      {"kuser", "Qx7k?Zr9w"},
      {"kuser", "Qx7k:Zr9w"},
      {"kuser", "Qx7käZr9w"},
      {"Uq3v#Kp8y", "Wm2nTz5b"},
      {"Uq3v/Kp8y", "Wm2n@Tz5b"},
      {"Uq3v?Kp8y", "Wm2n#Tz5b"},
      {"Uq3v@Kp8y", "Wm2n/Tz5b"},
      {"Uq3vüKp8y", "Wm2n Tz5b"},
      {"Zq#Kp8y", "Wm2nTz5b", false, "Zq"},
      {"kuser", "Qx7k#Zr9w/ä:?@ %", true},
      {"Uq3v@Kp8y", "Wm2n:Tz5b", true},
  };
  // Where the proxy is (host:port), and so how it fails.
  const std::pair<std::string, std::string> failures[] = {
      {"a URL that does not parse", "127.0.0.1:99999"},
      {"an unknown host", "proxy.kaldo-test.invalid:3128"},
      {"a refused connection", "127.0.0.1:" + std::to_string(closed_port())},
      {"a proxy that wants another password", "127.0.0.1:" + std::to_string(asking->port())},
      {"a proxy that refuses the tunnel", "127.0.0.1:" + std::to_string(refusing->port())},
  };
  const std::string variables[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY"};

  struct Run {
    std::string name;
    std::string variable;
    std::string proxy;
    std::vector<std::string> secrets;
    std::map<std::string, std::string> more_env;
    std::string error;  // the start of stderr; "" for a run that succeeds
  };
  std::vector<Run> runs;
  std::size_t turn = 0;
  for (const auto& c : credentials) {
    const std::string user_part = c.encoded
                                      ? percent_encoded(c.user) + ":" + percent_encoded(c.password)
                                      : c.user + ":" + c.password;
    for (const auto& [failure, host] : failures) {
      runs.push_back({failure + " with " + c.user + ":" + c.password,
                      variables[turn++ % std::size(variables)],
                      "http://" + user_part + "@" + host,
                      {c.user, c.password, c.host_piece},
                      {},
                      "Fehler: Anfrage fehlgeschlagen: "});
    }
  }
  // The lookup goes direct and the download, sent elsewhere, through the failing proxy.
  const std::string elsewhere = "https://127.0.0.1:" + std::to_string(sim_port) +
                                "/device/v1/deviceinstaller/inst-4711/download";
  for (const std::string& proxy : std::vector<std::string>{
           "http://kuser:Qx7k#Zr9w@127.0.0.1:3128", "http://Uq3v#Kp8y:Wm2nTz5b@127.0.0.1:3128",
           "http://Uq3v@Kp8y:Wm2n%2FTz5b@127.0.0.1:" + std::to_string(asking->port())}) {
    runs.push_back({"the download through " + proxy,
                    variables[turn++ % std::size(variables)],
                    proxy,
                    {"kuser", "Qx7k#Zr9w", "Uq3v#Kp8y", "Wm2nTz5b", "Uq3v@Kp8y", "Wm2n/Tz5b"},
                    {{"NO_PROXY", "localhost"}},
                    "Fehler: Download fehlgeschlagen: "});
  }
  // A proxy that takes its password, given with every troublesome character: the enrolment
  // goes through it, and the tools see nothing of it.
  auto taking =
      Squid::start({.ports = {sim_port}, .user = "rb8dhj2w", .password = "Nc5g#Yt 3@ä/?:%"});
  ASSERT_TRUE(taking) << taking.error();
  runs.push_back({"a proxy that takes the credentials",
                  "HTTPS_PROXY",
                  "http://rb8dhj2w:" + percent_encoded("Nc5g#Yt 3@ä/?:%") +
                      "@127.0.0.1:" + std::to_string(taking->port()),
                  {"rb8dhj2w", "Nc5g#Yt 3@ä/?:%"},
                  {},
                  ""});

  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    SCOPED_TRACE(run.name + " through " + run.variable + "=" + run.proxy);
    auto scenario = sim::Scenario::happy(agent_package());
    if (run.error.find("Download") != std::string::npos) scenario.download.redirect = elsewhere;
    simulator().set_scenario(scenario);
    simulator().clear_requests();
    const fs::path records_file = scratch_ / ("journal-" + std::to_string(i) + ".jsonl");
    launcher_ = journal_launcher(records_file);
    auto env = proxy_variable(run.variable, run.proxy);
    for (const auto& [name, value] : run.more_env) env[name] = value;
    auto result = installer({"--code", "abcd-1234"}, env);

    if (run.error.empty()) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
    } else if (run.error.find("Anfrage") != std::string::npos) {
      EXPECT_EQ(result.exit_code, 1) << result.err;
      EXPECT_EQ(result.err.rfind(run.error, 0), 0u) << result.err;
      EXPECT_TRUE(simulator().requests().empty());
    } else {
      EXPECT_EQ(result.exit_code, 1) << result.err;
      EXPECT_EQ(result.err.rfind(run.error, 0), 0u) << result.err;
    }
    EXPECT_EQ(found_in(result.out, run.secrets), "") << result.out;
    EXPECT_EQ(found_in(result.err, run.secrets), "") << result.err;
    auto records = journal_records(records_file);
    EXPECT_FALSE(records.empty());
    for (const auto& record : records) {
      for (const auto& [name, value] : record)
        EXPECT_EQ(found_in(value, run.secrets), "") << name << "=" << value;
    }
  }
  const std::string tools = read_file(scratch_ / "tools.log");
  EXPECT_NE(tools.find("dpkg "), std::string::npos) << tools;
  for (const auto& run : runs) EXPECT_EQ(found_in(tools, run.secrets), "") << tools;
  // The working proxy carried the whole enrolment.
  auto tunnels = taking->tunnels(1);
  EXPECT_FALSE(tunnels.empty());
  for (const auto& tunnel : tunnels) EXPECT_EQ(tunnel, kProd + " TCP_TUNNEL/200 rb8dhj2w");
}

}  // namespace
}  // namespace kaldo::e2e
