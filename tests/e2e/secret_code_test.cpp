// The activation code never shows in the headless mode's output, in any of its forms.
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "headless_fixture.hpp"

namespace kaldo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The activation code is a secret: whichever way it is given and however the lookup fails, no
// output line holds it in any form, and where a message names a URL that held it, "***" stands in
// its place.
class SecretCode : public SimulatorTest {
 protected:
  // With `down` nothing takes the stopped simulator's place; with `untrusted` a second simulator
  // does, set up under the name "untrusted-server".
  enum class Service { simulator, down, untrusted };

  struct Case {
    std::string name;
    Service service;
    // Edits a happy scenario before it is set on the shared simulator. For `down` and `untrusted`
    // it has no effect, since run_against stops that simulator, so those cases pass an empty
    // function.
    std::function<void(sim::Scenario&)> scenario;
    std::vector<std::string> out;
    std::string err;   // the start of the one error line
    std::string kind;  // in the error line: shows which failure it was
    std::string url;   // the URL the error line names, masked; empty when it names none
    bool every_input = true;
  };

  // Runs the installer against `service`; the shared simulator is back afterwards.
  RunResult run_against(Service service, const std::vector<std::string>& args,
                        const std::optional<std::string>& input) {
    if (service == Service::simulator) return installer(args, {}, input);
    auto scenario = sim::Scenario::happy(agent_package());
    // The shared simulator goes before another starts, so the two never run side by side. After
    // this line a `down` run has no simulator at all.
    simulator_.reset();
    std::optional<sim::Simulator> untrusted;
    if (service == Service::untrusted) {
      untrusted.emplace(simulator_options(KALDO_TEST_PKI_DIR, "untrusted-server"));
      // EXPECT and not ASSERT: ASSERT needs a function that returns void, and leaving here would
      // skip the restart below.
      EXPECT_TRUE(untrusted->start()) << "the untrusted simulator cannot start";
      untrusted->set_scenario(scenario);
    }
    auto run = installer(args, {}, input);
    untrusted.reset();
    simulator_ = std::make_unique<sim::Simulator>(simulator_options(KALDO_TEST_PKI_DIR, "server"));
    EXPECT_TRUE(simulator_->start()) << "the simulator cannot start again";
    return run;
  }
};

// Runs the failure cases with the different ways to give the code, then searches both output
// streams for its forms. The expected lines and the error kind are compared too, so a run that
// fails for another reason does not count.
TEST_F(SecretCode, NoFormOfTheCodeInAnyOutputLine) {
  fake_package_tools(true);
  // Lower case, an umlaut and an ß, so that every form differs from the others.
  const std::string typed = "kq7z-wp4m-\u00e49xr-\u00df3vh";
  // Upper-casing turns ä into Ä and ß into SS: "ß3vh" becomes "SS3VH".
  const std::string normalized = "KQ7Z-WP4M-\u00c49XR-SS3VH";
  // Ä is C3 84 in UTF-8, hence %C3%84.
  const std::string encoded = "KQ7Z-WP4M-%C3%849XR-SS3VH";
  const std::string encoded_lower = "KQ7Z-WP4M-%c3%849XR-SS3VH";
  // The last two drop the Ä: the 16 letters and digits that remain, once without dashes and once
  // grouped in fours again.
  const std::vector<std::string> forms = {typed,         normalized,         encoded,
                                          encoded_lower, "KQ7ZWP4M9XRSS3VH", "KQ7Z-WP4M-9XRS-S3VH"};
  const std::string base_path = "/device/v1/deviceinstaller/";
  const std::string lookup_url = std::string{"https://"} + KALDO_TEST_HOST_PROD + base_path + "***";
  const std::vector<std::string> checking = {kProgress[0]};

  const std::string code_file = (scratch_ / "code").string();
  // Blanks, a CRLF and a second line surround the code, yet the expected output is the same as for
  // the other inputs. The temporary stream closes with the statement, so the file is complete
  // before the installer runs.
  std::ofstream{code_file, std::ios::binary} << "  " << typed << "\r\nnot this\n";
  struct Input {
    std::vector<std::string> args;
    std::optional<std::string> stdin_text;
  };
  const Input inputs[] = {
      {{"--code", " " + typed + " "}, std::nullopt},
      {{"--code", "-"}, typed + "\n"},
      {{"-c", "file:" + code_file}, std::nullopt},
  };

  const Case cases[] = {
      {"refused connection", Service::down, [](auto&) {}, checking,
       "Anfrage fehlgeschlagen: ", "Couldn't connect to server", lookup_url},
      {"unknown host", Service::simulator,
       [&](auto& s) {
         // The masked URL is here one that came from the server. Names under .invalid are reserved
         // and do not resolve.
         s.lookup = {.redirect = "https://kaldo-nowhere.invalid" + base_path + encoded};
       },
       checking, "Anfrage fehlgeschlagen: ", "Could not resolve host: kaldo-nowhere.invalid",
       "https://kaldo-nowhere.invalid" + base_path + "***"},
      {"untrusted certificate", Service::untrusted, [](auto&) {}, checking,
       "Anfrage fehlgeschlagen: ", "SSL certificate problem", lookup_url},
      {"redirect loop", Service::simulator,
       [&](auto& s) { s.lookup = {.redirect = base_path + encoded}; }, checking,
       "Anfrage fehlgeschlagen: ", "Maximum (10) redirects followed", lookup_url},
      {"redirect loop through the code in lower-case hex", Service::simulator,
       [&](auto& s) {
         // Here the code is in the query, not the path, and /loop redirects to itself until the
         // redirect limit ends it.
         s.lookup = {.redirect = "/loop?code=" + encoded_lower};
         s.extra["/loop"] = {.redirect = "/loop?code=" + encoded_lower};
       },
       checking, "Anfrage fehlgeschlagen: ", "Maximum (10) redirects followed",
       std::string{"https://"} + KALDO_TEST_HOST_PROD + "/loop?code=***"},
      {"server error that repeats the code", Service::simulator,
       [&](auto& s) {
         s.lookup = {.status = 503, .body = json{{"error", normalized}}.dump()};
       },
       checking, "Ungültiger Aktivierungscode oder Serverfehler.", "", ""},
      {"invalid body that repeats the code", Service::simulator,
       [&](auto& s) { s.lookup = {.body = "{\"id\":\"" + normalized + "\n"}; }, checking,
       "Ungültige Antwort: ", "parse error", ""},
      {"cut body", Service::simulator,
       [](auto& s) { s.lookup = {.body = R"({"id":"inst-4711"})", .drop_after = 5}; }, checking,
       "Ungültige Antwort: ", "transfer closed", lookup_url},
      {"device name that repeats the code",
       Service::simulator,
       [&](auto& s) {
         // The lookup succeeds and the activation fails, so the device line is printed and the
         // code would show on standard output.
         s.lookup.body =
             json{{"id", "inst-4711"}, {"deviceType", "Notebook"}, {"deviceName", normalized}}
                 .dump();
         s.activate = {.status = 403};
       },
       {kProgress[0], "Gerät: *** (Notebook)", kProgress[2], kProgress[3]},
       "Aktivierung fehlgeschlagen.",
       "",
       ""},
      // Waits out the 30 s limit: once is enough.
      {"time limit", Service::simulator, [](auto& s) { s.lookup.head_delay = 32s; }, checking,
       "Anfrage fehlgeschlagen: ", "no response within 30 s", lookup_url, false},
  };
  for (const auto& c : cases) {
    for (const auto& input : inputs) {
      SCOPED_TRACE(c.name + ", " + input.args[0] + " " + input.args[1]);
      auto scenario = sim::Scenario::happy(agent_package());
      c.scenario(scenario);
      simulator().set_scenario(scenario);
      auto run = run_against(c.service, input.args, input.stdin_text);
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(lines(run.out), c.out);
      auto err = lines(run.err);
      // ASSERT, because err[0] below needs the line; a failure here ends the whole test, later
      // cases included.
      ASSERT_EQ(err.size(), 1u) << run.err;
      EXPECT_EQ(err[0].rfind("Fehler: " + c.err, 0), 0u) << err[0];
      // An empty kind is found in any line, so it checks nothing.
      EXPECT_NE(err[0].find(c.kind), std::string::npos) << err[0];
      if (!c.url.empty()) {
        EXPECT_NE(err[0].find("(" + c.url + ")"), std::string::npos) << err[0];
      }
      for (const auto& form : forms) {
        // Both sides are lowered, so a form is found in whatever mix of ASCII case it appears.
        EXPECT_EQ(lower_ascii(run.out + run.err).find(lower_ascii(form)), std::string::npos)
            << "the code as " << form << " in:\n"
            << run.out << run.err;
      }
      if (!c.every_input) break;
    }
  }
}

}  // namespace
}  // namespace kaldo::e2e
