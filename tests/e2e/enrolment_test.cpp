// A whole headless enrolment against the simulator: the requests it makes, what it installs and
// stores, and the answers it takes in its stride.
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "headless_fixture.hpp"

namespace kaldo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Enrolment : public SimulatorTest {};

TEST_F(Enrolment, InstallsTheRealPackageAsRoot) {
  if (!is_root()) GTEST_SKIP() << "installing a package needs root";
  auto run = installer({"--code", " abcd-1234 "}, {{"PATH", std::getenv("PATH")}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto out = lines(run.out);
  // The real package tools may print lines of their own, so the progress lines are compared as a
  // start and the last line by itself. SpeaksTheServiceProtocol, which uses fake tools, compares
  // the whole output.
  EXPECT_EQ(first_lines(run.out, kProgress.size()), kProgress);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), kDone);
  EXPECT_EQ(run.err.find("Fehler"), std::string::npos) << run.err;

  EXPECT_EQ(read_file(kDeviceIdFile), "dev-0815");
  EXPECT_TRUE(fs::exists("/usr/share/kaldo-demo-agent/README"));
  // The package stays in its private directory after the run.
  std::vector<fs::path> kept;
  // The package lies in a subdirectory made for the run, so the search goes down the tree and
  // passes over the directories themselves.
  for (const auto& entry : fs::recursive_directory_iterator(downloads_)) {
    if (entry.is_regular_file()) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].filename(), "kaldo-agent.deb");
  EXPECT_EQ(read_file(kept[0]), agent_package());

  auto requests = simulator().requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].target, "/device/v1/deviceinstaller/inst-4711/installed");
  EXPECT_EQ(requests[3].body, R"({"token":"tok-abc123"})");

  EXPECT_EQ(run_program({"/usr/bin/dpkg", "-r", "kaldo-demo-agent"}, {}).exit_code, 0);
}

TEST_F(Enrolment, SpeaksTheServiceProtocol) {
  fake_package_tools(true);
  // The blanks around the name must be gone in the activation's `systemName`, checked below.
  fake_tool("hostname", "echo ' build-host '");
  // The code holds characters that would change the URL: `/` would add a path segment, `?` start a
  // query, `#` a fragment and a bare `%` an escape. Upper-cased and then encoded, `straße/1?#%`
  // becomes `STRASSE%2F1%3F%23%25`.
  auto run = installer({"--headless", "--env", "test", "--code=straße/1?#%"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto expected = kProgress;
  expected.push_back(kDone);
  EXPECT_EQ(lines(run.out), expected);
  EXPECT_EQ(run.err, "");

  auto requests = simulator().requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) {
    SCOPED_TRACE(request.target);
    EXPECT_EQ(request.env, "test");
    EXPECT_EQ(request.header("user-agent"), std::nullopt);
    EXPECT_EQ(request.header("authorization"), std::nullopt);
  }
  const auto& lookup = requests[0];
  EXPECT_EQ(lookup.method, "GET");
  EXPECT_EQ(lookup.target, "/device/v1/deviceinstaller/STRASSE%2F1%3F%23%25");
  EXPECT_EQ(lookup.header("accept"), "application/json");

  const auto& activate = requests[1];
  EXPECT_EQ(activate.method, "POST");
  EXPECT_EQ(activate.target, "/device/v1/deviceinstaller/inst-4711/activate");
  EXPECT_EQ(activate.header("content-type"), "application/json");
  EXPECT_EQ(activate.header("accept"), "*/*");
  EXPECT_EQ(activate.body.find(' '), std::string::npos);
  // The value of the serial number is left open, so the body is checked around it: this member
  // must come first, and the others must follow in the exact order given below.
  EXPECT_EQ(activate.body.rfind("{\"serialNumber\":", 0), 0u) << activate.body;
  EXPECT_NE(
      activate.body.find(
          R"("systemName":"build-host","autopilotHardwareHash":null,"platform":"linux-deb"})"),
      std::string::npos)
      << activate.body;

  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].target, "/device/v1/deviceinstaller/inst-4711/download");
  EXPECT_EQ(requests[2].header("accept"), "*/*");
  EXPECT_EQ(requests[3].method, "POST");
  EXPECT_EQ(requests[3].header("content-type"), "application/json");
  EXPECT_EQ(requests[3].body, R"({"token":"tok-abc123"})");

  // `rfind` with position 0 tests for a prefix. The comparison stops after `kaldo-install-`
  // because the rest of the directory name is left open.
  EXPECT_EQ(read_file(scratch_ / "tools.log")
                .rfind("apt-get -o DPkg::Lock::Timeout=600 install -y "
                       "/var/cache/kaldo-device-installer/kaldo-install-",
                       0),
            0u);
}

TEST_F(Enrolment, FollowsRedirectsAndReadsChunkedAnswers) {
  fake_package_tools(true);
  auto scenario = sim::Scenario::happy(agent_package());
  // The redirect costs one more request, so the activation moves from index 1 to index 2. There
  // `inst-9` in place of the usual `inst-4711` shows that the redirected answer is the one used.
  scenario.lookup = {.status = 307, .redirect = "/moved/lookup"};
  // Chunks of 3 bytes cut through the JSON, the first being `{"i`, so it can be parsed correctly
  // only from the joined chunks.
  scenario.extra["/moved/lookup"] = {.headers = {{"Content-Type", "application/json"}},
                                     .body = R"({"id":"inst-9","deviceType":"Server"})",
                                     .chunked = true,
                                     .chunk_size = 3};
  scenario.activate.chunked = true;
  scenario.activate.chunk_size = 5;
  scenario.download.chunked = true;
  // Just the last part of the offered name may be used: `../../evil/agent.deb` must be stored as
  // `agent.deb`, or the header could steer the file out of its directory.
  scenario.download.headers = {
      {"Content-Disposition", "attachment; filename=\"../../evil/agent.deb\""}};
  simulator().set_scenario(scenario);
  auto run = installer({"--code", "X"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(lines(run.out)[1], "Gerät: Server");
  auto log = read_file(scratch_ / "tools.log");
  EXPECT_NE(log.find("/agent.deb"), std::string::npos) << log;
  EXPECT_EQ(log.find("evil"), std::string::npos) << log;
  EXPECT_EQ(simulator().requests()[2].target, "/device/v1/deviceinstaller/inst-9/activate");
}

TEST_F(Enrolment, StoresTheDeviceIdByteForByte) {
  if (!is_root()) GTEST_SKIP() << "the device-id file lives under /opt";
  fake_package_tools(true);
  // The order matters: after an identifier of 24 bytes comes a single `x`, so a file written over
  // without being truncated would still end in the old text. The first value holds a quote, a
  // command substitution, backquotes and a newline, which a shell would act on if they reached it
  // unquoted.
  for (const std::string device_id : {"it's $(id) `x`\nline2", "a-longer-identifier-0001", "x"}) {
    SCOPED_TRACE(device_id);
    auto scenario = sim::Scenario::happy(agent_package());
    scenario.activate.body = json{{"deviceId", device_id}, {"installToken", "t"}}.dump();
    simulator().set_scenario(scenario);
    auto run = installer({"-c", "X"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(read_file(kDeviceIdFile), device_id);
  }
}

TEST_F(Enrolment, NonRootInstallsThroughPkexec) {
  if (!is_root()) GTEST_SKIP() << "the fake pkexec runs the script with the caller's rights";
  fake_package_tools(false);
  std::string log = (scratch_ / "pkexec.log").string();
  // Logs its first two arguments and then becomes the command it was given, so the installation
  // script really runs.
  fake_tool("pkexec", "echo \"$1 $2\" > '" + log + "'; exec \"$@\"");
  auto run = installer({"-c", "X"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(log), "sh -c\n");
}

TEST_F(Enrolment, AnActivationWithoutValuesStillInstallsAndReports) {
  if (!is_root()) GTEST_SKIP() << "the device-id file lives under /opt";
  fake_package_tools(true);
  auto scenario = sim::Scenario::happy(agent_package());
  // Absent members count as empty strings, for the device id as for the token. A `null` is
  // different: a FailingStep case expects it to be refused.
  scenario.activate.body = "{}";
  simulator().set_scenario(scenario);
  auto run = installer({"-c", "X"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(kDeviceIdFile), "");
  EXPECT_EQ(simulator().requests().back().body, R"({"token":""})");
}

TEST_F(Enrolment, AFailingInstalledReportIsIgnored) {
  fake_package_tools(true);
  // The package is installed by the time the report is sent, so neither a 500 nor an endless
  // redirect may change the outcome or leave a line on standard error.
  for (sim::Reply report : {sim::Reply{.status = 500, .body = "down"},
                            sim::Reply{.status = 302, .redirect = "/loop"}}) {
    auto scenario = sim::Scenario::happy(agent_package());
    scenario.installed = report;
    scenario.extra["/loop"] = {.redirect = "/loop"};
    simulator().set_scenario(scenario);
    auto run = installer({"-c", "X"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(lines(run.out).back(), kDone);
    EXPECT_EQ(run.err, "");
  }
}

// The two runs differ in NO_PROXY alone, so that variable must be what lets the second one
// through. The lower-case spellings are emptied so that a value from the surrounding environment
// cannot decide the result.
TEST_F(Enrolment, HonoursProxyVariables) {
  fake_package_tools(true);
  // A proxy that refuses connections: the request fails unless NO_PROXY exempts the host.
  const std::map<std::string, std::string> via_dead_proxy{{"HTTPS_PROXY", "http://127.0.0.1:9"},
                                                          {"https_proxy", ""},
                                                          {"NO_PROXY", ""},
                                                          {"no_proxy", ""}};
  auto refused = installer({"-c", "X"}, via_dead_proxy);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err.rfind("Fehler: Anfrage fehlgeschlagen: ", 0), 0u) << refused.err;
  EXPECT_TRUE(simulator().requests().empty());

  auto exempt = via_dead_proxy;
  exempt["NO_PROXY"] = "localhost";
  EXPECT_EQ(installer({"-c", "X"}, exempt).exit_code, 0);
}

}  // namespace
}  // namespace kaldo::e2e
