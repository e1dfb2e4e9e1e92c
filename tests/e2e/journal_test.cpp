#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "harness.hpp"
#include "journal_records.hpp"

namespace kaldo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The host each record should name: kProd for a run without --env, kTest for one with "--env
// test".
const std::string kProd = KALDO_TEST_HOST_PROD;
const std::string kTest = KALDO_TEST_HOST_TEST;

// The headless enrolment with a journal of its own: each step leaves one record.
class Journal : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    // A fatal failure in the base SetUp leaves only that function, so it has to be checked here
    // before its results are used.
    if (HasFatalFailure()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    records_file_ = scratch_ / "journal.jsonl";
    launcher_ = journal_launcher(records_file_);
  }

  // Reads the file anew on each call, so the result belongs to the latest run under launcher_, not
  // to the whole test.
  std::vector<JournalRecord> records() { return journal_records(records_file_); }

  // One "step outcome" string per record, in order of arrival, such as "lookup succeeded". A
  // record without these fields shows up as "(none) (none)" and so breaks the comparison instead
  // of being passed over.
  static std::vector<std::string> steps(const std::vector<JournalRecord>& all) {
    std::vector<std::string> names;
    for (const auto& r : all)
      names.push_back(field(r, "KALDO_STEP") + " " + field(r, "KALDO_OUTCOME"));
    return names;
  }

  // Checks what all records of a run share. Priorities are syslog levels: 6 (informational) for
  // "succeeded", 3 (error) for any other outcome. A missing duration reads "(none)", which the
  // digits-only pattern rejects.
  static void expect_origin(const JournalRecord& r, const std::string& env,
                            const std::string& host) {
    EXPECT_EQ(field(r, "SYSLOG_IDENTIFIER"), "kaldo-device-installer");
    EXPECT_EQ(field(r, "KALDO_MODE"), "headless");
    EXPECT_EQ(field(r, "KALDO_ENV"), env);
    EXPECT_EQ(field(r, "KALDO_SERVICE_HOST"), host);
    EXPECT_EQ(field(r, "PRIORITY"), field(r, "KALDO_OUTCOME") == "succeeded" ? "6" : "3");
    EXPECT_TRUE(std::regex_match(field(r, "KALDO_DURATION_MS"), std::regex{"[0-9]+"}));
  }

  fs::path records_file_;
};

// sha256sum prints the digest, blanks and the file name; the part before the first blank is the
// digest. Using a separate tool keeps the expected value independent of the installer's own
// hashing.
std::string sha256_of(const std::string& file) {
  auto run = run_program({"/usr/bin/sha256sum", file}, {});
  return run.out.substr(0, run.out.find(' '));
}

TEST_F(Journal, EachStepOfAnEnrolmentLeavesOneRecord) {
  auto run = installer({"--code", "abcd-1234"}, {{"PATH", std::getenv("PATH")}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Removed before the journal is looked at, so that a failed check below does not leave the
  // package on the machine.
  EXPECT_EQ(run_program({"/usr/bin/dpkg", "-r", "kaldo-demo-agent"}, {}).exit_code, 0);

  auto all = records();
  // Fatal on purpose: the checks below index all[2] and all[3] and walk tables of five entries,
  // which is valid only with exactly these five records.
  ASSERT_EQ(steps(all), (std::vector<std::string>{"lookup succeeded", "activation succeeded",
                                                  "download succeeded", "install succeeded",
                                                  "report succeeded"}));
  for (const auto& r : all) {
    SCOPED_TRACE(field(r, "MESSAGE"));
    expect_origin(r, "prod", kProd);
    EXPECT_EQ(field(r, "KALDO_ERROR"), "(none)");
  }
  struct Http {
    std::string method;
    std::string status;
  };
  // One entry per step, in the order asserted above. The install step talks to no server, so its
  // record must lack both HTTP fields.
  const Http http[] = {
      {"GET", "200"}, {"POST", "200"}, {"GET", "200"}, {"(none)", "(none)"}, {"POST", "204"}};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(field(all[i], "KALDO_HTTP_METHOD"), http[i].method) << i;
    EXPECT_EQ(field(all[i], "KALDO_HTTP_STATUS"), http[i].status) << i;
  }
  const std::string size = std::to_string(agent_package().size());
  EXPECT_EQ(field(all[2], "KALDO_DOWNLOAD_BYTES"), size);
  EXPECT_EQ(field(all[2], "KALDO_DOWNLOAD_SHA256"), sha256_of(KALDO_TEST_AGENT_DEB));
  EXPECT_EQ(field(all[3], "KALDO_PACKAGE_NAME"), "kaldo-demo-agent");
  EXPECT_EQ(field(all[3], "KALDO_PACKAGE_VERSION"), "1.0");
  EXPECT_EQ(field(all[3], "KALDO_EXIT_STATUS"), "0");

  // regex_match has to cover the whole message, so extra text fails too. Only the duration is left
  // open, as it changes from run to run.
  const std::string messages[] = {
      "lookup succeeded: HTTP 200 in [0-9]+ ms",
      "activation succeeded: HTTP 200 in [0-9]+ ms",
      "download succeeded: HTTP 200, " + size + " bytes in [0-9]+ ms",
      "install succeeded: kaldo-demo-agent 1\\.0, exit status 0 in [0-9]+ ms",
      "report succeeded: HTTP 204 in [0-9]+ ms",
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_TRUE(std::regex_match(field(all[i], "MESSAGE"), std::regex{messages[i]}))
        << field(all[i], "MESSAGE");
  }
}

TEST_F(Journal, AFailedStepSaysWhyAndNoLaterStepIsRecorded) {
  struct Case {
    std::string name;
    std::function<void(sim::Scenario&)> scenario;
    std::map<std::string, std::string> tools;  // name -> script body
    std::vector<std::string> steps;
    std::string message;  // of the last record
    std::string status;   // of the last record
  };
  const std::string ok = " succeeded";
  // A step that fails must be the last one listed. The download cut after 100 bytes still has
  // status 200, since the headers had arrived; for a package of 1000 bytes its message would name
  // 900 remaining.
  const Case cases[] = {
      {"refused code",
       [](auto& s) { s.lookup = {.status = 404}; },
       {},
       {"lookup failed"},
       "lookup failed: HTTP 404",
       "404"},
      {"unreadable lookup answer",
       [](auto& s) { s.lookup = {.body = "<html>hi</html>"}; },
       {},
       {"lookup failed"},
       "lookup failed: Ungültige Antwort",
       "200"},
      {"activation refused",
       [](auto& s) { s.activate = {.status = 403}; },
       {},
       {"lookup" + ok, "activation failed"},
       "activation failed: HTTP 403",
       "403"},
      {"activation redirect loop",
       [](auto& s) {
         // /loop redirects to itself, so the client gives up at its limit of 10. The record then
         // carries no HTTP status, although every answer was a 308.
         s.activate = {.status = 308, .redirect = "/loop"};
         s.extra["/loop"] = {.status = 308, .redirect = "/loop"};
       },
       {},
       {"lookup" + ok, "activation failed"},
       "activation failed: Aktivierung fehlgeschlagen: Maximum (10) redirects followed "
       "(https://" +
           kTest + "/…)",
       "(none)"},
      {"download refused",
       [](auto& s) { s.download = {.status = 404}; },
       {},
       {"lookup" + ok, "activation" + ok, "download failed"},
       "download failed: HTTP 404",
       "404"},
      {"download cut off",
       [](auto& s) { s.download.drop_after = 100; },
       {},
       {"lookup" + ok, "activation" + ok, "download failed"},
       "download failed: Download abgebrochen: transfer closed with " +
           std::to_string(agent_package().size() - 100) + " bytes remaining to read (https://" +
           kTest + "/…)",
       "200"},
      {"package tool fails",
       [](auto&) {},
       {{"apt-get", "exit 100"}},
       {"lookup" + ok, "activation" + ok, "download" + ok, "install failed"},
       "install failed: exit status 100",
       "(none)"},
      {"report refused",
       [](auto& s) { s.installed = {.status = 500}; },
       {},
       {"lookup" + ok, "activation" + ok, "download" + ok, "install" + ok, "report failed"},
       "report failed: HTTP 500",
       "500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set up again for each case: "package tool fails" makes apt-get exit with 100, and the case
    // after it needs a working install. The case's own tools come second so that they replace the
    // defaults.
    fake_package_tools(true);
    for (const auto& [tool, body] : c.tools) fake_tool(tool, body);
    auto scenario = sim::Scenario::happy(agent_package());
    c.scenario(scenario);
    simulator().set_scenario(scenario);
    // Another environment than the default: the records name the one used.
    auto run = installer({"--code", "X", "--env", "test"});
    auto all = records();
    // Fatal, because all.back() below needs at least one record; no case expects an empty list.
    ASSERT_EQ(steps(all), c.steps) << run.err;
    for (const auto& r : all) expect_origin(r, "test", kTest);
    EXPECT_EQ(field(all.back(), "MESSAGE"), c.message);
    // The error is the message after its first ": ", so "lookup failed: HTTP 404" gives "HTTP
    // 404". Later colons stay part of the error, as in the redirect loop.
    EXPECT_EQ(field(all.back(), "KALDO_ERROR"), c.message.substr(c.message.find(": ") + 2));
    EXPECT_EQ(field(all.back(), "KALDO_HTTP_STATUS"), c.status);
    if (c.name == "package tool fails") {
      EXPECT_EQ(field(all.back(), "KALDO_EXIT_STATUS"), "100");
      EXPECT_EQ(field(all.back(), "KALDO_PACKAGE_NAME"), "kaldo-demo-agent");
      EXPECT_EQ(field(all.back(), "KALDO_PACKAGE_VERSION"), "1.0");
    }
  }
}

// Neither the activation code, in any form, nor the install token reaches the journal or an
// output line, however the steps fail; the code in a URL goes with the URL's path.
TEST_F(Journal, NoFormOfTheCodeNorTheTokenInAnyRecordOrOutputLine) {
  fake_package_tools(true);
  // The same code as typed, normalized (upper case, "ß" as "SS") and percent-encoded with
  // upper-case and lower-case hex digits.
  const std::string typed = "kq7z-wp4m-\u00e49xr-\u00df3vh";
  const std::string normalized = "KQ7Z-WP4M-\u00c49XR-SS3VH";
  const std::string encoded = "KQ7Z-WP4M-%C3%849XR-SS3VH";
  const std::string encoded_lower = "KQ7Z-WP4M-%c3%849XR-SS3VH";
  const std::string token = "tok-JOURNAL-4711";
  // The two forms without "Ä" cover a code reduced to ASCII letters and digits, once run together
  // and once regrouped in fours.
  const std::vector<std::string> secrets = {
      typed, normalized,  encoded, encoded_lower, "KQ7ZWP4M9XRSS3VH", "KQ7Z-WP4M-9XRS-S3VH",
      token, "tok-abc123"};
  const std::string base_path = "/device/v1/deviceinstaller/";
  const std::string activated = json{{"deviceId", "dev-1"}, {"installToken", token}}.dump();

  struct Case {
    std::string name;
    bool service_down;
    std::function<void(sim::Scenario&)> scenario;
    std::string last;  // step and outcome of the last record
  };
  const Case cases[] = {
      {"refused connection", true, [](auto&) {}, "lookup failed"},
      {"unknown host", false,
       [&](auto& s) {
         // Names under .invalid never resolve, so the connection fails while the client holds a
         // URL with the code in its path.
         s.lookup = {.redirect = "https://kaldo-nowhere.invalid" + base_path + encoded};
       },
       "lookup failed"},
      {"redirect loop through the code in lower-case hex", false,
       [&](auto& s) {
         s.lookup = {.redirect = "/loop?code=" + encoded_lower};
         s.extra["/loop"] = {.redirect = "/loop?code=" + encoded_lower};
       },
       "lookup failed"},
      {"server error that repeats the code", false,
       [&](auto& s) {
         s.lookup = {.status = 503, .body = json{{"error", normalized}}.dump()};
       },
       "lookup failed"},
      {"invalid body that repeats the code", false,
       [&](auto& s) { s.lookup = {.body = "{\"id\":\"" + normalized + "\n"}; }, "lookup failed"},
      {"cut body", false,
       [](auto& s) { s.lookup = {.body = R"({"id":"inst-4711"})", .drop_after = 5}; },
       "lookup failed"},
      // The JSON reader's error quotes the string it was reading.
      {"activation answer that breaks off in the token", false,
       [&](auto& s) {
         // A raw newline is not allowed inside a JSON string, so parsing breaks right after the
         // whole token has been read.
         s.activate = {.body = R"({"deviceId":"dev-1","installToken":")" + token + "\n"};
       },
       "activation failed"},
      {"enrolment that reports with the token", false,
       [&](auto& s) { s.activate = {.body = activated}; }, "report succeeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scenario = sim::Scenario::happy(agent_package());
    c.scenario(scenario);
    // Destroying the simulator leaves nothing listening, hence the refused connection. The pointer
    // is then null, which the next line checks, and a new simulator is started after the run for
    // the cases that follow.
    if (c.service_down) simulator_.reset();
    if (simulator_) simulator().set_scenario(scenario);
    auto run = installer({"--code", " " + typed + " "});
    if (c.service_down) {
      simulator_ =
          std::make_unique<sim::Simulator>(simulator_options(KALDO_TEST_PKI_DIR, "server"));
      ASSERT_TRUE(simulator_->start()) << "the simulator cannot start again";
    }
    auto all = records();
    // An empty journal would pass the search for secrets without proving anything. The last step
    // is checked as well, to show that the run got as far as the case intends.
    ASSERT_FALSE(all.empty()) << run.err;
    EXPECT_EQ(steps(all).back(), c.last) << run.err;
    // Searches the raw file, so field names count as well as values. journal-ns writes non-ASCII
    // letters unescaped, so "Ä" can be found as its UTF-8 bytes.
    const std::string text = lower_ascii(read_file(records_file_));
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(lower_ascii(secret)), std::string::npos) << secret << " in:\n"
                                                                   << read_file(records_file_);
      const std::string output = lower_ascii(run.out + run.err);
      EXPECT_EQ(output.find(lower_ascii(secret)), std::string::npos) << secret << " in:\n"
                                                                     << run.out << run.err;
    }
  }
}

// The real systemd-journald stores the installer's records, and an entry whose values hold a
// newline, an equals sign, nothing or UTF-8, as they were sent.
TEST_F(Journal, TheRealJournaldStoresTheRecordsAsSent) {
  fake_package_tools(true);
  launcher_ = journal_launcher(records_file_, JournalKind::journald);
  auto run = installer({"--code", "abcd-1234"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto all = records();
  ASSERT_EQ(steps(all), (std::vector<std::string>{"lookup succeeded", "activation succeeded",
                                                  "download succeeded", "install succeeded",
                                                  "report succeeded"}))
      << run.err;
  for (const auto& r : all) {
    SCOPED_TRACE(field(r, "MESSAGE"));
    expect_origin(r, "prod", kProd);
  }

  const std::vector<std::string> fields = {"SYSLOG_IDENTIFIER=kaldo-journal-test",
                                           "MESSAGE=first line\nsecond line",
                                           "KALDO_ERROR=ends in a newline\n",
                                           "KALDO_HTTP_METHOD=a=b",
                                           "KALDO_PACKAGE_VERSION=",
                                           "KALDO_PACKAGE_NAME=Pr\u00fcfe \u2026"};
  auto sender = journal_launcher(scratch_ / "sent.jsonl", JournalKind::journald);
  sender.push_back(KALDO_TEST_JOURNAL_SEND);
  sender.insert(sender.end(), fields.begin(), fields.end());
  auto sent = run_program(sender, {});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  JournalRecord expected;
  for (const auto& f : fields)
    expected.emplace(f.substr(0, f.find('=')), f.substr(f.find('=') + 1));
  EXPECT_EQ(journal_records(scratch_ / "sent.jsonl"), std::vector<JournalRecord>{expected});
}

// Without a journal, with a socket that nobody reads and with one whose queue is full and stays
// full, the run is the same, byte for byte. A run that waits for room in the queue never ends,
// and the test's time limit fails it.
TEST_F(Journal, WithoutAListeningJournalTheRunIsUnchanged) {
  fake_package_tools(true);
  const std::vector<std::string> live = launcher_;
  struct Case {
    std::string name;
    std::function<void(sim::Scenario&)> scenario;
    int exit_code;
  };
  const Case cases[] = {
      {"enrolment", [](auto&) {}, 0},
      {"refused code", [](auto& s) { s.lookup = {.status = 404}; }, 1},
      {"failed install", [](auto& s) { s.activate.body = R"({"deviceId":"a\u0000b"})"; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scenario = sim::Scenario::happy(agent_package());
    c.scenario(scenario);
    simulator().set_scenario(scenario);
    launcher_.clear();
    ASSERT_FALSE(fs::exists("/run/systemd/journal/socket"))
        << "this machine has a journal: the run without one cannot be seen";
    auto without = installer({"--code", "abcd-1234"});
    EXPECT_EQ(without.exit_code, c.exit_code) << without.err;

    launcher_ = journal_launcher(scratch_ / "dead.jsonl", JournalKind::dead);
    auto dead = installer({"--code", "abcd-1234"});
    launcher_ = journal_launcher(scratch_ / "full.jsonl", JournalKind::full);
    auto full = installer({"--code", "abcd-1234"});
    launcher_ = live;
    auto listened = installer({"--code", "abcd-1234"});
    const std::pair<std::string, const RunResult*> runs[] = {
        {"dead journal", &dead}, {"full journal", &full}, {"listening journal", &listened}};
    for (const auto& [journal, run] : runs) {
      SCOPED_TRACE(journal);
      EXPECT_EQ(run->exit_code, without.exit_code);
      EXPECT_EQ(run->out, without.out);
      EXPECT_EQ(run->err, without.err);
    }
    EXPECT_FALSE(records().empty()) << "the journal that listened heard nothing";
    EXPECT_TRUE(journal_records(scratch_ / "dead.jsonl").empty());
  }
}

}  // namespace
}  // namespace kaldo::e2e
