// A headless enrolment that fails at one of its steps: the one line it ends with, and its time
// limits.
#include <functional>
#include <map>

#include "headless_fixture.hpp"

namespace kaldo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every failure ends the run with one "Fehler: ..." line, exit code 1, and no later step.
struct Failure {
  std::string name;
  // Changes a happy scenario, so a case names just what goes wrong and the steps before it
  // succeed.
  std::function<void(sim::Scenario&)> scenario;
  std::string message;  // the whole message, or its start when `prefix`
  bool prefix = false;
  // Counts into kProgress and must not exceed its size, because expect_failure builds an iterator
  // range from it.
  std::size_t progress = 0;  // progress lines printed before the failure
  std::size_t requests = 0;  // requests that reached the service
};

class FailingStep : public SimulatorTest {
 protected:
  // Runs the enrolment with the scenario that the failure describes and checks its outcome.
  void run_failure(const Failure& f) {
    fake_package_tools(true);
    // Starting from a new happy scenario drops the `extra` paths of the failure before, and
    // clearing the list makes the expected number of requests count from zero.
    auto scenario = sim::Scenario::happy(agent_package());
    f.scenario(scenario);
    simulator().set_scenario(scenario);
    simulator().clear_requests();
    expect_failure(f, installer({"--code", "X"}));
  }

  void expect_failure(const Failure& f, RunResult run) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(run.exit_code, 1);
    std::vector<std::string> progress(kProgress.begin(), kProgress.begin() + f.progress);
    EXPECT_EQ(lines(run.out), progress);
    auto err = lines(run.err);
    ASSERT_EQ(err.size(), 1u) << run.err;
    if (f.prefix) {
      EXPECT_EQ(err[0].rfind("Fehler: " + f.message, 0), 0u) << err[0];
    } else {
      EXPECT_EQ(err[0], "Fehler: " + f.message);
    }
    EXPECT_EQ(simulator().requests().size(), f.requests);
  }
};

TEST_F(FailingStep, ServiceAnswersEndTheRunWithTheirMessage) {
  // The two numbers tell where a run stopped. A lookup failure leaves one progress line and one
  // request, an activation failure four and two, a download failure five and three. In a redirect
  // loop ten redirects are followed before the run gives up, so that step makes 11 requests: 11 in
  // all for the lookup, 1 + 11 = 12 for the activation, 2 + 11 = 13 for the download.
  const Failure failures[] = {
      {"lookup 404", [](auto& s) { s.lookup = {.status = 404, .body = R"({"id":"x"})"}; },
       "Ungültiger Aktivierungscode oder Serverfehler.", false, 1, 1},
      {"lookup 500", [](auto& s) { s.lookup = {.status = 500}; },
       "Ungültiger Aktivierungscode oder Serverfehler.", false, 1, 1},
      {"lookup html", [](auto& s) { s.lookup = {.body = "<html>hi</html>"}; },
       "Ungültige Antwort: ", true, 1, 1},
      {"lookup empty", [](auto& s) { s.lookup = {.status = 204}; }, "Ungültige Antwort: ", true, 1,
       1},
      {"lookup numeric id", [](auto& s) { s.lookup = {.body = R"({"id":7})"}; },
       "Ungültige Antwort: ", true, 1, 1},
      {"lookup 302 without location", [](auto& s) { s.lookup = {.status = 302, .body = "x"}; },
       "Ungültige Antwort: ", true, 1, 1},
      {"lookup redirect loop",
       [](auto& s) {
         s.lookup = {.redirect = "/loop"};
         s.extra["/loop"] = {.redirect = "/loop"};
       },
       "Anfrage fehlgeschlagen: ", true, 1, 11},
      // 300 and 305 are not redirects: the first answer is final, whatever its Location says.
      {"lookup 300 is final",
       [](auto& s) {
         // The target holds a good answer, so following it would carry the run past the lookup and
         // show up as more requests.
         s.lookup = {.status = 300, .body = "<html>choices</html>", .redirect = "/elsewhere"};
         s.extra["/elsewhere"] = {.body = R"({"id":"inst-4711"})"};
       },
       "Ungültige Antwort: ", true, 1, 1},
      {"lookup cut off",
       [](auto& s) { s.lookup = {.body = R"({"id":"inst-4711"})", .drop_after = 5}; },
       "Ungültige Antwort: ", true, 1, 1},
      {"activation 403", [](auto& s) { s.activate = {.status = 403}; },
       "Aktivierung fehlgeschlagen.", false, 4, 2},
      {"activation 599", [](auto& s) { s.activate = {.status = 599}; },
       "Aktivierung fehlgeschlagen.", false, 4, 2},
      {"activation null id", [](auto& s) { s.activate = {.body = R"({"deviceId":null})"}; },
       "Ungültige Antwort: ", true, 4, 2},
      {"activation duplicate",
       [](auto& s) { s.activate = {.body = R"({"deviceId":"a","deviceId":"b"})"}; },
       "Ungültige Antwort: duplicate member `deviceId`", false, 4, 2},
      {"activation redirect loop",
       [](auto& s) {
         // 308 keeps the method, so the POST is repeated at /loop rather than turned into a GET.
         s.activate = {.status = 308, .redirect = "/loop"};
         s.extra["/loop"] = {.status = 308, .redirect = "/loop"};
       },
       "Aktivierung fehlgeschlagen: ", true, 4, 12},
      {"download 404", [](auto& s) { s.download = {.status = 404}; },
       "Download fehlgeschlagen: HTTP 404 Not Found", false, 5, 3},
      {"download 599", [](auto& s) { s.download = {.status = 599}; },
       "Download fehlgeschlagen: HTTP 599 <unknown status code>", false, 5, 3},
      {"download redirect loop",
       [](auto& s) {
         s.download = {.redirect = "/loop"};
         s.extra["/loop"] = {.redirect = "/loop"};
       },
       "Download fehlgeschlagen: ", true, 5, 13},
      {"download dropped", [](auto& s) { s.download.drop_after = 100; },
       "Download abgebrochen: ", true, 5, 3},
      {"download chunked dropped",
       [](auto& s) {
         // A chunked body announces no total length, so the break must be noticed by the missing
         // end of the body; a shortened package must not count as complete.
         s.download.chunked = true;
         s.download.chunk_size = 64;
         s.download.drop_after = 256;
       },
       "Download abgebrochen: ", true, 5, 3},
  };
  for (const auto& f : failures) run_failure(f);
}

// A refused download may leave neither a file nor an empty private directory behind in downloads_.
TEST_F(FailingStep, RefusedDownloadCreatesNoFile) {
  auto scenario = sim::Scenario::happy(agent_package());
  scenario.download = {.status = 404};
  simulator().set_scenario(scenario);
  installer({"-c", "X"});
  EXPECT_TRUE(fs::is_empty(downloads_));
}

TEST_F(FailingStep, InstallationOutcomesEndTheRunWithTheirMessage) {
  struct Case {
    std::string name;
    // Chooses the way to install: root starts `sh` directly, another user goes through `pkexec`.
    bool root;
    std::map<std::string, std::string> tools;  // name -> script body; "-" removes the PATH
    std::string activation;
    std::string message;
  };
  const Case cases[] = {
      {"package tool fails",
       true,
       {{"apt-get", "exit 100"}},
       "",
       "Installer beendete sich mit Exit-Code 100."},
      {"pkexec not authorised",
       false,
       {{"pkexec", "exit 126"}},
       "",
       "Installer beendete sich mit Exit-Code 126."},
      {"pkexec killed",
       false,
       {{"pkexec", "kill -9 $$"}},
       "",
       "Installation ohne Exit-Code beendet"},
      {"nul in device id",
       true,
       {},
       R"({"deviceId":"a\u0000b","installToken":"t"})",
       "sh nicht ausführbar: nul byte found in provided data"},
      {"nul in device id, not root",
       false,
       {},
       R"({"deviceId":"a\u0000b","installToken":"t"})",
       "pkexec nicht ausführbar: nul byte found in provided data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_package_tools(c.root);
    // Must come before the loop: it clears the pkexec of the previous case, and the loop then adds
    // the one this case brings, if it has one.
    fs::remove(tools_ / "pkexec");
    for (const auto& [tool, body] : c.tools) fake_tool(tool, body);
    auto scenario = sim::Scenario::happy(agent_package());
    if (!c.activation.empty()) scenario.activate.body = c.activation;
    simulator().set_scenario(scenario);
    simulator().clear_requests();
    auto run = installer({"-c", "X"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(lines(run.out), kProgress);
    EXPECT_EQ(run.err, "Fehler: " + c.message + "\n");
    EXPECT_EQ(simulator().requests().size(), 3u) << "the installed report must not be sent";
  }
}

TEST_F(FailingStep, MissingShellOrPkexecIsReportedWithTheOsError) {
  // A PATH that holds only the fake `id`: neither sh nor pkexec can be found.
  for (bool root : {true, false}) {
    SCOPED_TRACE(root ? "root" : "not root");
    // The user id decides which program is looked for: 0 leads to `sh`, 1000 to `pkexec`.
    fake_tool("id", root ? "echo 0" : "echo 1000");
    auto run = installer({"-c", "X"}, {{"PATH", tools_.string()}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, std::string{"Fehler: "} + (root ? "sh" : "pkexec") +
                           " nicht ausführbar: No such file or directory (os error 2)\n");
  }
}

TEST_F(FailingStep, UnwritableOrUnnamableDownloadTarget) {
  fake_package_tools(true);
  // As root the directory is looked at before any request.
  auto missing = installer({"-c", "X"}, {{"TMPDIR", (scratch_ / "missing").string()}});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Fehler: Schreibfehler: No such file or directory (os error 2)\n");
  // Counted before the second run adds its own requests. Without root the missing directory is
  // noticed after lookup, activation and download, when the package is to be written.
  EXPECT_EQ(simulator().requests().size(), is_root() ? 0u : 3u);

  // The byte 0xff occurs in no valid UTF-8 text, so a file can be created under this directory but
  // its path is refused afterwards.
  fs::path odd = scratch_ / "odd-\xff";
  fs::create_directories(odd);
  auto invalid = installer({"-c", "X"}, {{"TMPDIR", odd.string()}});
  EXPECT_EQ(invalid.exit_code, 1);
  EXPECT_EQ(invalid.err, "Fehler: Ungültiger Zielpfad\n");
  EXPECT_FALSE(fs::is_empty(odd)) << "the written file stays";
}

TEST_F(FailingStep, UntrustedCertificateIsATransportFailure) {
  // The fixture's simulator is gone before the other one starts, and the inner block ends that one
  // before a new one takes its place, so one runs at a time.
  simulator_.reset();
  {
    sim::Simulator untrusted{simulator_options(KALDO_TEST_PKI_DIR, "untrusted-server")};
    ASSERT_TRUE(untrusted.start());
    untrusted.set_scenario(sim::Scenario::happy(agent_package()));
    auto run = installer({"-c", "X"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err.rfind("Fehler: Anfrage fehlgeschlagen: ", 0), 0u) << run.err;
    // The TLS handshake fails before an HTTP request is sent, so the code does not reach the
    // server either.
    EXPECT_TRUE(untrusted.requests().empty());
  }
  // simulator_ is null since the reset above, so the fixture is given a running simulator again.
  simulator_ = std::make_unique<sim::Simulator>(simulator_options(KALDO_TEST_PKI_DIR, "server"));
  ASSERT_TRUE(simulator_->start());
}

// Each of these waits out one 30 s limit.
TEST_F(FailingStep, TimeLimitsForHeadAndBody) {
  // The first case passes the limit by 2 s, 32 against 30. In the body cases each pause is 3 s,
  // far below the limit, so the limit must cover the body as a whole: within 30 s about ten chunks
  // of 4 bytes, some 40 bytes, of the lookup arrive.
  const Failure failures[] = {
      {"lookup head too slow", [](auto& s) { s.lookup.head_delay = 32s; },
       "Anfrage fehlgeschlagen: ", true, 1, 1},
      {"lookup body too slow",
       [](auto& s) {
         s.lookup.chunk_size = 4;
         s.lookup.chunk_delay = 3s;
       },
       "Ungültige Antwort: ", true, 1, 1},
      {"download body too slow",
       [](auto& s) {
         s.download.generated_size = 1 << 20;
         s.download.chunk_delay = 3s;
       },
       "Download abgebrochen: ", true, 5, 3},
  };
  for (const auto& f : failures) run_failure(f);
}

TEST_F(FailingStep, SlowButTimelyBodiesAreRead) {
  // 25 s to the head and 25 s for the body: each wait is within its own limit.
  fake_package_tools(true);
  auto scenario = sim::Scenario::happy(agent_package());
  // Head and body together take about 50 s, more than one limit allows, so the run can succeed
  // only if the time for the body is counted anew once the head is there.
  scenario.lookup.head_delay = 25s;
  scenario.lookup.chunk_size = 16;
  scenario.lookup.chunk_delay = 4s;
  simulator().set_scenario(scenario);
  auto run = installer({"-c", "X"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

}  // namespace
}  // namespace kaldo::e2e
