/*
 * Runs the enrolment window through a WebDriver session and compares what the page shows with what
 * the simulated service received. A test typically sets a scenario, opens the window, types a
 * code, goes on to the confirm step and starts the installation, then reads the simulator's
 * requests, a file on disk or the program's records. The page answers asynchronously, so steps
 * that depend on a request wait for an element of the next state before reading it. The helpers
 * pass WebDriver results through must(), so a failed call throws and ends the test at that point.
 */
#include <nlohmann/json.hpp>
#include <regex>

#include "../e2e/journal_records.hpp"
#include "../e2e/squid.hpp"
#include "desktop_fixture.hpp"

namespace kaldo::desktop {
namespace {

using namespace std::chrono_literals;

// Holds the page vocabulary the tests share. The helpers look their element up again on each call
// instead of keeping an Element, because a reference goes stale once the page replaces the node
// behind it.
class Wizard : public DesktopTest {
 protected:
  Element el(const std::string& css) { return must(session_->find(css)); }
  std::string text(const std::string& css) { return must(session_->element_text(el(css))); }
  // Reads the live "value" property: the text of an input is not part of its element text, and the
  // attribute would not follow typing.
  std::string code() {
    return must(session_->element_property(el("#activation-code"), "value")).get<std::string>();
  }
  // Keys go to the field one after another and add to what it already holds; nothing is cleared
  // first. A test that needs an empty field has to empty it or arrive on a fresh first step.
  void type(const std::string& keys) { must(session_->send_keys(el("#activation-code"), keys)); }
  // The id goes into the selector without quotes, so it must be a valid CSS identifier, such as
  // "confirm" or "back".
  void click(const std::string& testid) {
    must(session_->click(el("[data-testid=" + testid + "]")));
  }
  // The expression has to turn truthy within the timeout, or must() throws and the test stops. It
  // is evaluated repeatedly, so it should only look at the page and not change it.
  void wait_for(const std::string& expression, std::chrono::milliseconds timeout = 20s) {
    must(session_->wait_until(expression, timeout));
  }
  void wait_for_text(const std::string& css, const std::string& wanted) {
    wait_for("(() => { const e = document.querySelector(" + json(css).dump() +
             "); return e && e.textContent.includes(" + json(wanted).dump() + "); })()");
  }
  std::string alert() { return text("[role=alert]"); }
  // Pastes like the clipboard would: the page reads the event's plain text.
  void paste(const std::string& clipboard) {
    // A ClipboardEvent made by a script has no default action, so the browser inserts nothing
    // itself. Whatever then appears in the field was put there by the page's own paste handler.
    // The text travels as a script argument and needs no escaping.
    must(session_->execute(
        "const field = document.getElementById('activation-code'); field.focus();"
        "const data = new DataTransfer(); data.setData('text/plain', arguments[0]);"
        "field.dispatchEvent(new ClipboardEvent('paste', {clipboardData: data, bubbles: true, "
        "cancelable: true}));",
        json::array({clipboard})));
  }
  // Nothing may scroll: neither the document nor any element in it.
  void expect_no_scrolling() {
    // One pixel of excess is tolerated because these sizes are rounded to integers: 601 in a
    // client height of 600 passes, 602 does not. Apart from the document itself, only elements
    // whose overflow is auto or scroll count, since clipped content gives the user nothing to
    // scroll. The result names the offenders as TAG.class, so a failed comparison shows where to
    // look.
    json overflowing = must(session_->execute(
        "const all = [document.scrollingElement, ...document.querySelectorAll('*')];"
        "return all.filter(e => e.scrollHeight > e.clientHeight + 1 || e.scrollWidth > "
        "e.clientWidth + 1)"
        "  .filter(e => e === document.scrollingElement || ['auto', "
        "'scroll'].includes(getComputedStyle(e).overflowY)"
        "    || ['auto', 'scroll'].includes(getComputedStyle(e).overflowX))"
        "  .map(e => e.tagName + '.' + e.className);"));
    EXPECT_EQ(overflowing, json::array());
  }
  // Matches the end of the request target, so a caller can count "/activate" calls without knowing
  // the installation id before it. The count runs from the last clear_requests().
  std::size_t count(const std::string& target_suffix) {
    std::size_t n = 0;
    for (const auto& request : simulator().requests()) n += request.target.ends_with(target_suffix);
    return n;
  }
  // Expects the first step with an empty field. It returns only once the confirm step is on the
  // page, so the caller can click there at once.
  void to_confirm_step() {
    type("abcd1234efgh5678");
    click("proceed");
    wait_for("document.querySelector('[data-testid=confirm]')");
  }
};

// Walks the whole successful path in one window. Each picture is compared with the one before it,
// so a step that failed to repaint is noticed even when the DOM is right.
TEST_F(Wizard, EnrolsTheMachineFromCodeToSuccess) {
  if (::geteuid() != 0) GTEST_SKIP() << "the device-id file lives under /opt";
  fake_package_tools(true);
  auto scenario = sim::Scenario::happy(agent_package());
  // Slow enough to see the overlay with a determinate bar.
  scenario.download.generated_size = 2 << 20;
  // The delay keeps the download running long enough for the checks on the overlay and its
  // screenshot, which must all happen before the last step replaces it.
  scenario.download.chunk_delay = 150ms;
  simulator().set_scenario(scenario);
  open();
  EXPECT_EQ(text("[data-testid=step-indicator]"), "Schritt 1 von 3");
  EXPECT_EQ(must(session_->execute("return document.activeElement.id;")), "activation-code");
  // Seventeen characters are typed: the first sixteen become four groups of four and the trailing
  // X is dropped.
  type("abcd1234efgh5678X");
  EXPECT_EQ(code(), "ABCD-1234-EFGH-5678");
  expect_no_scrolling();
  const Image activation = screenshot("1-activation");
  expect_brand_header(activation);

  // Submits with the Enter key instead of the button, which to_confirm_step() covers.
  type(std::string{keys::enter});
  wait_for("document.querySelector('[data-testid=confirm]')");
  EXPECT_EQ(text("[data-testid=step-indicator]"), "Schritt 2 von 3");
  EXPECT_EQ(text("[data-testid=device-label]"), "Büro-PC 12 (Notebook)");
  expect_no_scrolling();
  const Image confirm = screenshot("2-confirm");
  expect_brand_header(confirm);
  expect_changed(activation, confirm);

  click("confirm");
  wait_for("document.querySelector('[data-testid=progress-fill]')");
  // Leaving the step must be impossible while the installation is under way.
  EXPECT_FALSE(must(session_->is_enabled(el("[data-testid=back]"))));
  EXPECT_EQ(text("[data-testid=overlay-status]"), "Installationsdatei wird heruntergeladen…");
  const Image overlay = screenshot("2-overlay");
  expect_brand_header(overlay);
  expect_changed(confirm, overlay);

  // Allows for the rest of the slowed download, the installation and the final report, hence more
  // than the default 20 seconds.
  wait_for("document.querySelector('[data-testid=close]')", 60s);
  EXPECT_EQ(text("[data-testid=step-indicator]"), "Schritt 3 von 3");
  EXPECT_NE(text("h1, h2").find("Gerät erfolgreich hinzugefügt"), std::string::npos);
  expect_no_scrolling();
  const Image success = screenshot("3-success");
  expect_brand_header(success);
  expect_changed(overlay, success);

  auto requests = simulator().requests();
  // Lookup, activation, download and report, in this order. The assertion is fatal because the
  // lines below index up to requests[3].
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/device/v1/deviceinstaller/ABCD-1234-EFGH-5678");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[1].header("accept"), "application/json");
  // rfind with position 0 can only match at the start, so this is a prefix test; the serial number
  // itself varies by machine and is left open.
  EXPECT_EQ(requests[1].body.rfind("{\"serialNumber\":", 0), 0u) << requests[1].body;
  // The closing brace belongs to the searched text, which pins these two as the last fields of the
  // body.
  EXPECT_NE(requests[1].body.find(R"("autopilotHardwareHash":null,"platform":"linux-deb"})"),
            std::string::npos);
  EXPECT_EQ(requests[2].target, "/device/v1/deviceinstaller/inst-4711/download");
  EXPECT_EQ(requests[3].body, R"({"token":"tok-abc123"})");
  EXPECT_EQ(e2e::read_file("/opt/KALDO/DeviceInstaller/device-id"), "dev-0815");

  // The program ends while the click is still being answered.
  (void)session_->click(el("[data-testid=close]"));
  // Waits up to 100 times 100 ms, about ten seconds, and leaves as soon as no browser process is
  // alive.
  for (int i = 0; i < 100 && !driver_->children().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(driver_->children().empty()) << "closing the window ends the program";
}

// A desktop whose GNOME settings name a proxy and no proxy variable: every request of the
// enrolment, the download included, goes through it.
TEST_F(Wizard, EnrolsThroughTheDesktopsProxySettings) {
  if (::geteuid() != 0) GTEST_SKIP() << "the device-id file lives under /opt";
  // The number after the last colon of the test host is its port: "host:8443" would give 8443. It
  // is handed to the proxy because the tunnels will ask for that port.
  auto squid = e2e::Squid::start({.ports = {std::stoi(std::string{KALDO_TEST_HOST_PROD}.substr(
                                      std::string{KALDO_TEST_HOST_PROD}.rfind(':') + 1))}});
  ASSERT_TRUE(squid) << squid.error();
  fake_package_tools(true);
  open(
      desktop_proxy_settings("[system/proxy]\nmode='manual'\nignore-hosts=['127.0.0.0/8']\n"
                             "[system/proxy/https]\nhost='127.0.0.1'\nport=" +
                             std::to_string(squid->port()) + "\n"));
  to_confirm_step();
  click("confirm");
  wait_for("document.querySelector('[data-testid=close]')", 60s);
  EXPECT_NE(text("h1, h2").find("Gerät erfolgreich hinzugefügt"), std::string::npos);
  EXPECT_EQ(simulator().requests().size(), 4u);
  EXPECT_EQ(e2e::read_file("/opt/KALDO/DeviceInstaller/device-id"), "dev-0815");
  // Squid logs a tunnel when it closes, so the program has to be gone before the log is read. The
  // session goes first because deleting it still needs the driver.
  session_.reset();
  driver_.reset();
  // Lookup, activation, download and report, each on a connection of its own.
  const std::string tunnel = std::string{KALDO_TEST_HOST_PROD} + " TCP_TUNNEL/200";
  // The four expected lines are identical, so the order in which the tunnels ended does not
  // matter.
  EXPECT_EQ(squid->tunnels(4), std::vector<std::string>(4, tunnel));
  for (const auto& line : squid->access_log()) std::cout << "squid: " << line << "\n";
}

// Each step of the window's enrolment leaves one journal record: the page's requests with method,
// host and status but never their path, the download and the install, in the service chosen.
TEST_F(Wizard, EnrolmentStepsLeaveJournalRecords) {
  if (::geteuid() != 0) GTEST_SKIP() << "the device-id file lives under /opt";
  fake_package_tools(true);
  const std::filesystem::path records_file = scratch_ / "journal.jsonl";
  // Has to be set before open(), so that the window is already started with its records going to
  // this file.
  launcher_ = e2e::journal_launcher(records_file);
  open();
  // The switch word selects the "test" service and empties the field, so the code typed next
  // starts from nothing.
  type("modestaged");
  type("kq7zwp4m9xrss3vh");
  type(std::string{keys::enter});
  wait_for("document.querySelector('[data-testid=confirm]')");
  click("confirm");
  wait_for("document.querySelector('[data-testid=close]')", 60s);

  // The report's record comes once the page has let go of its answer.
  std::vector<e2e::JournalRecord> all;
  // Reads at once, then again every 100 ms until five records are there, for at most 99 pauses or
  // about ten seconds.
  for (int i = 0; i < 100 && all.size() < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    all = e2e::journal_records(records_file);
  }
  std::vector<std::string> steps;
  for (const auto& r : all)
    steps.push_back(e2e::field(r, "KALDO_STEP") + " " + e2e::field(r, "KALDO_OUTCOME"));
  // Comparing the whole list checks order and number together. It must stay fatal: the loop below
  // indexes expected[] by record, and all[2] and all[3] are used directly afterwards.
  ASSERT_EQ(steps, (std::vector<std::string>{"lookup succeeded", "activation succeeded",
                                             "download succeeded", "install succeeded",
                                             "report succeeded"}));
  struct Expected {
    std::string method;
    std::string status;
    std::string message;
  };
  const std::string size = std::to_string(agent_package().size());
  // One row for each step, in the order of the list above. The messages are regular expressions
  // that must match in full, with only the duration left open. The install makes no HTTP request,
  // so both its HTTP fields read "(none)".
  const Expected expected[] = {
      {"GET", "200", "lookup succeeded: HTTP 200 in [0-9]+ ms"},
      {"POST", "200", "activation succeeded: HTTP 200 in [0-9]+ ms"},
      {"GET", "200", "download succeeded: HTTP 200, " + size + " bytes in [0-9]+ ms"},
      {"(none)", "(none)", "install succeeded: kaldo-demo-agent 1\\.0, exit status 0 in [0-9]+ ms"},
      {"POST", "204", "report succeeded: HTTP 204 in [0-9]+ ms"},
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& r = all[i];
    SCOPED_TRACE(e2e::field(r, "MESSAGE"));
    EXPECT_EQ(e2e::field(r, "SYSLOG_IDENTIFIER"), "kaldo-device-installer");
    EXPECT_EQ(e2e::field(r, "KALDO_MODE"), "desktop");
    EXPECT_EQ(e2e::field(r, "KALDO_ENV"), "test");
    EXPECT_EQ(e2e::field(r, "KALDO_SERVICE_HOST"), KALDO_TEST_HOST_TEST);
    EXPECT_EQ(e2e::field(r, "PRIORITY"), "6");
    EXPECT_EQ(e2e::field(r, "KALDO_HTTP_METHOD"), expected[i].method);
    EXPECT_EQ(e2e::field(r, "KALDO_HTTP_STATUS"), expected[i].status);
    EXPECT_TRUE(std::regex_match(e2e::field(r, "MESSAGE"), std::regex{expected[i].message}));
  }
  EXPECT_EQ(e2e::field(all[2], "KALDO_DOWNLOAD_BYTES"), size);
  // A SHA-256 digest is 32 bytes, which makes 64 hexadecimal digits.
  EXPECT_EQ(e2e::field(all[2], "KALDO_DOWNLOAD_SHA256").size(), 64u);
  EXPECT_EQ(e2e::field(all[3], "KALDO_PACKAGE_NAME"), "kaldo-demo-agent");
  EXPECT_EQ(e2e::field(all[3], "KALDO_PACKAGE_VERSION"), "1.0");
  EXPECT_EQ(e2e::field(all[3], "KALDO_EXIT_STATUS"), "0");
  const std::string text = e2e::read_file(records_file);
  // Searches the raw file, so fields not checked above are covered too. The code is tried grouped,
  // ungrouped and as typed, since a leak could happen before or after formatting; "/device/"
  // stands for any request path.
  for (const std::string secret :
       {"KQ7Z-WP4M-9XRS-S3VH", "KQ7ZWP4M9XRSS3VH", "kq7zwp4m9xrss3vh", "tok-abc123", "/device/"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
  }

  (void)session_->click(el("[data-testid=close]"));
  for (int i = 0; i < 100 && !driver_->children().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(driver_->children().empty()) << "closing the window ends the program";
}

// Three failures in one window: an empty code, an HTTP error and a redirect loop. The window is
// never reopened, so each attempt also shows that the page recovers from the one before.
TEST_F(Wizard, LookupFailuresStayOnTheFirstStep) {
  open();
  click("proceed");
  EXPECT_EQ(alert(), "Der Aktivierungscode ist erforderlich.");
  // The empty code is refused by the page itself, which is why the alert above is read without
  // waiting.
  EXPECT_TRUE(simulator().requests().empty());

  auto scenario = sim::Scenario::happy(agent_package());
  scenario.lookup = {.status = 404, .body = R"({"error":"unknown code"})"};
  simulator().set_scenario(scenario);
  type("x");
  click("proceed");
  wait_for("document.querySelector('[role=alert]')");
  EXPECT_EQ(alert(), "Ungültiger Aktivierungscode oder Serverfehler.");

  // Assigning a new value replaces the whole answer, including the 404 set before. "/loop" leads
  // back to itself, so no final response ever arrives and the page reports a transport error
  // instead of a status.
  scenario.lookup = {.redirect = "/loop"};
  scenario.extra["/loop"] = {.redirect = "/loop"};
  simulator().set_scenario(scenario);
  type("y");
  click("proceed");
  wait_for("document.querySelector('[role=alert]')");
  EXPECT_EQ(alert().rfind("Es ist ein Fehler aufgetreten: ", 0), 0u) << alert();
  // "x" and "y" were typed in separate attempts, so "XY" shows that a failed lookup keeps the code
  // for correction.
  EXPECT_EQ(code(), "XY");
  expect_no_scrolling();
  screenshot("transport-failure");
}

TEST_F(Wizard, ATransportFailureShowsItsUrlWithoutTheCode) {
  // The lookup redirects to itself until the bridge gives up and names the URL.
  auto scenario = sim::Scenario::happy(agent_package());
  scenario.lookup = {.redirect = "/device/v1/deviceinstaller/KQ7Z-WP4M-9XRS-S3VH"};
  simulator().set_scenario(scenario);
  open();
  type("kq7zwp4m9xrss3vh");
  click("proceed");
  wait_for("document.querySelector('[role=alert]')");
  // The last path segment, which is the code, appears as "***" while the rest of the URL stays
  // readable. The field itself still holds the full code.
  EXPECT_EQ(alert(), std::string{"Es ist ein Fehler aufgetreten: too many redirects (https://"} +
                         KALDO_TEST_HOST_PROD + "/device/v1/deviceinstaller/***)");
  EXPECT_EQ(code(), "KQ7Z-WP4M-9XRS-S3VH");
  // Nor may the program's own output hold it.
  const std::string output = driver_->log();
  for (const std::string form : {"KQ7Z-WP4M-9XRS-S3VH", "KQ7ZWP4M9XRSS3VH", "kq7zwp4m9xrss3vh"}) {
    EXPECT_EQ(alert().find(form), std::string::npos) << form;
    EXPECT_EQ(output.find(form), std::string::npos) << form << " in:\n" << output;
  }
}

// Breaks one stage per round and checks its message, then retries. The window stays open across
// rounds, so each round has to end on an empty first step, where to_confirm_step() begins.
TEST_F(Wizard, StageFailuresShowTheirMessageAndRetryActivatesAgain) {
  struct Case {
    std::string name;
    std::function<void(sim::Scenario&)> breaks;
    bool install_fails;
    std::string message;
  };
  // The first two rows break the service's answer. The install row leaves the scenario intact and
  // fails through the fake apt-get instead.
  const Case cases[] = {
      {"activation", [](auto& s) { s.activate = {.status = 403}; }, false,
       "Aktivierung fehlgeschlagen."},
      {"download", [](auto& s) { s.download = {.status = 404}; }, false,
       "Download fehlgeschlagen."},
      {"install", [](auto&) {}, true, "Installation fehlgeschlagen oder bereits vorhanden."},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "installing needs root";
  fake_package_tools(true);
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew in every round, so an exit status from one case cannot carry over to another.
    fake_tool("apt-get", c.install_fails ? "exit 1" : "exit 0");
    auto scenario = sim::Scenario::happy(agent_package());
    c.breaks(scenario);
    simulator().set_scenario(scenario);
    // Starts the counts below from zero for this case.
    simulator().clear_requests();
    to_confirm_step();
    click("confirm");
    wait_for("document.querySelector('[role=alert]')", 30s);
    EXPECT_EQ(alert(), c.message);
    EXPECT_NE(must(session_->execute("return document.body.textContent;"))
                  .get<std::string>()
                  .find("Möchtest du es erneut versuchen?"),
              std::string::npos);
    EXPECT_TRUE(must(session_->is_enabled(el("[data-testid=confirm]"))));
    // A failed stage must not be reported to the service as an installation.
    EXPECT_EQ(count("/installed"), 0u);
    expect_no_scrolling();
    if (c.name == "download") screenshot("stage-failure");

    click("confirm");
    // The retry is over when the overlay has gone and an alert is shown; an alert alone could
    // still belong to the first attempt.
    wait_for(
        "!document.querySelector('[data-testid=progress-overlay]') && "
        "document.querySelector('[role=alert]')",
        30s);
    // One activation for the first attempt and one for the retry, even where the download or the
    // install was what failed.
    EXPECT_EQ(count("/activate"), 2u) << "a retry starts with a new activation";
    click("back");
    wait_for("document.getElementById('activation-code')");
    EXPECT_EQ(code(), "");
  }
}

TEST_F(Wizard, SwitchWordsMoveLaterCallsToOtherServices) {
  open();
  struct Case {
    std::string typed;
    std::string env;
  };
  // The hyphenated upper-case spelling shows that grouping and case do not matter. Every round
  // moves away from the service chosen by the previous one.
  for (const auto& c :
       {Case{"modestaged", "test"}, Case{"MODE-BUILD", "dev"}, Case{"modegolive", "prod"}}) {
    SCOPED_TRACE(c.typed);
    simulator().clear_requests();
    type(c.typed);
    EXPECT_EQ(code(), "");
    EXPECT_EQ(text("[role=status]"), "Umgebung gewechselt: " + c.env);
    type("abcd");
    click("proceed");
    wait_for("document.querySelector('[data-testid=confirm]')");
    // Only the lookup has run by the confirm step, and the requests were cleared for this round;
    // the assertion also guards the index below.
    ASSERT_EQ(simulator().requests().size(), 1u);
    EXPECT_EQ(simulator().requests()[0].env, c.env);
    click("back");
    wait_for("document.getElementById('activation-code')");
  }
  screenshot("after-switch");
}

TEST_F(Wizard, TypingAndPastingAreFormatted) {
  open();
  struct Case {
    std::string keys;
    bool paste;
    std::string shown;
  };
  // "ß" becomes "SS" in upper case, so "straße" gives seven characters. "ä", hyphens and spaces
  // are dropped. "modebuild1" is one character longer than a switch word and stays ordinary text;
  // it must remain the last row, because the check after the loop deletes that character.
  const Case cases[] = {
      {"abcd1234efgh5678", false, "ABCD-1234-EFGH-5678"},
      {"straße", false, "STRA-SSE"},
      {"äb-c d", false, "BCD"},
      {"abcd efgh ijkl mnop", true, "ABCD-EFGH-IJKL-MNOP"},
      {"modebuild1", true, "MODE-BUIL-D1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    // With the whole text selected, a single backspace clears what the previous case left.
    must(session_->execute("document.getElementById('activation-code').select();"));
    type(std::string{keys::backspace});
    if (c.paste) {
      // None of the pasted results contains "ZZ", so pasting must replace the field's content, not
      // add to it.
      type("zz");
      paste(c.keys);
    } else {
      type(c.keys);
    }
    EXPECT_EQ(code(), c.shown);
  }
  // Deleting the last character leaves a switch word, which then takes effect.
  type(std::string{keys::backspace});
  EXPECT_EQ(code(), "");
  EXPECT_EQ(text("[role=status]"), "Umgebung gewechselt: dev");
}

}  // namespace
}  // namespace kaldo::desktop
