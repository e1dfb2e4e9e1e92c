#include "journal/journal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/exchange_record.hpp"

namespace kaldo::journal {
namespace {

using namespace std::chrono_literals;

// The host is set by the build, so the expected texts are put together from it instead of spelling
// it out.
const std::string kHost = KALDO_TEST_HOST_PROD;
const std::string kBase = "https://" + kHost + "/device/v1/deviceinstaller/";

TEST(JournalText, UrlsKeepOnlySchemeAndHost) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"Couldn't connect to server (" + kBase + "ABCD-1234)",
       "Couldn't connect to server (https://" + kHost + "/…)"},
      {"Maximum (10) redirects followed (https://h.example/loop?code=ab%c3%84cd)",
       "Maximum (10) redirects followed (https://h.example/…)"},
      {"too many redirects (HTTPS://H.example#ABCD) and http://u:p@h.example:8080?q=ABCD end",
       "too many redirects (HTTPS://H.example/…) and http://h.example:8080/… end"},
      {"url not allowed on the configured scope: https://evil.example/ABCD",
       "url not allowed on the configured scope: https://evil.example/…"},
      {"two: https://a.example/x https://b.example", "two: https://a.example/… https://b.example"},
      // A password pasted as is: the user part runs to the last '@', whatever it holds.
      {"syntax in 'http://kuser:Se/cret@127.0.0.1:3128' and http://ku#ser:Se?cr@t@proxy.test/x",
       "syntax in 'http://127.0.0.1:3128' and http://proxy.test/…"},
      {"no url here, not even https:/", "no url here, not even https:/"},
      {"ends in the scheme https://", "ends in the scheme https://"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_url_paths(c.text), c.shown) << c.text;
}

// abc is in the list but has three bytes and stays readable; masking something so short would also
// hit parts of ordinary words. The percent-encoded spelling is listed as a secret of its own. Two
// secrets back to back give two masks, hence six stars.
TEST(JournalText, SecretsOfFourBytesOrMoreAreMasked) {
  const std::vector<std::string> secrets{"ABCD-1234", "ABCD%2D1234", "abc"};
  EXPECT_EQ(masked("ABCD-1234 and ABCD%2D1234, not abc", secrets), "*** and ***, not abc");
  EXPECT_EQ(masked("ABCD-1234ABCD-1234", secrets), "******");
}

TEST(JournalFields, OneLineForTheAdminAndTheFieldsToQuery) {
  // The newline inside the error becomes a blank, so the entry stays on one line, and inst-4711
  // goes with the URL path. Comparing the whole vector pins the order too, and shows that unset
  // values such as the HTTP status produce no field.
  Record failed{.step = Step::activation,
                .origin = {.mode = Mode::headless, .env = "prod", .host = kHost},
                .error = "Aktivierung fehlgeschlagen: Couldn't connect\nto server (" + kBase +
                         "inst-4711/activate)",
                .method = "POST",
                .duration = 31ms};
  const std::string why =
      "Aktivierung fehlgeschlagen: Couldn't connect to server (https://" + kHost + "/…)";
  EXPECT_EQ(fields(failed), (std::vector<std::string>{
                                "SYSLOG_IDENTIFIER=kaldo-device-installer",
                                "MESSAGE=activation failed: " + why,
                                "PRIORITY=3",
                                "KALDO_MODE=headless",
                                "KALDO_OUTCOME=failed",
                                "KALDO_STEP=activation",
                                "KALDO_ENV=prod",
                                "KALDO_SERVICE_HOST=" + kHost,
                                "KALDO_ERROR=" + why,
                                "KALDO_HTTP_METHOD=POST",
                                "KALDO_DURATION_MS=31",
                            }));

  struct Case {
    Record record;
    std::string message;
  };
  // Shared by the rows below. The host reaches MESSAGE only in the last row, where no step is set
  // and method and host take its place.
  const Origin desktop{.mode = Mode::desktop, .env = "dev", .host = "h.example"};
  // Outcome follows error alone: exit status 3010 without an error is a success. A success lists
  // the details and the duration, a failure shows just the error text.
  const Case cases[] = {
      {{.step = Step::download,
        .origin = desktop,
        .method = "GET",
        .http_status = 200,
        .duration = 12ms,
        .bytes = 984,
        .sha256 = "c3d7"},
       "MESSAGE=download succeeded: HTTP 200, 984 bytes in 12 ms"},
      {{.step = Step::install,
        .origin = desktop,
        .duration = 90ms,
        .package = "kaldo-agent",
        .version = "2.0-1",
        .exit_status = 3010},
       "MESSAGE=install succeeded: kaldo-agent 2.0-1, exit status 3010 in 90 ms"},
      {{.step = Step::install, .origin = desktop, .error = "exit status 100", .exit_status = 100},
       "MESSAGE=install failed: exit status 100"},
      {{.origin = desktop, .error = "HTTP 503", .method = "GET", .http_status = 503},
       "MESSAGE=GET h.example failed: HTTP 503"},
  };
  for (const auto& c : cases) {
    auto all = fields(c.record);
    // Message, priority and mode are read by position, so a field inserted before them breaks this
    // test. Priorities are the syslog levels 3 (error) and 6 (informational).
    EXPECT_EQ(all[1], c.message);
    EXPECT_EQ(all[2], c.record.error ? "PRIORITY=3" : "PRIORITY=6");
    EXPECT_EQ(all[3], "KALDO_MODE=desktop");
  }
}

TEST(JournalFields, EnvironmentFromTheServiceHost) {
  EXPECT_EQ(origin_of(Mode::headless, kBase + "x").env, "prod");
  EXPECT_EQ(origin_of(Mode::headless, kBase + "x").host, kHost);
  EXPECT_EQ(origin_of(Mode::desktop, std::string{"https://"} + KALDO_TEST_HOST_DEV + "/").env,
            "dev");
  // An unknown host is no error: env stays empty, and the host keeps its port.
  auto other = origin_of(Mode::desktop, "https://mirror.example:8443/agent.deb");
  EXPECT_EQ(other.env, "");
  EXPECT_EQ(other.host, "mirror.example:8443");
}

// The desktop works out the step from the page's requests, and never lets the lookup's code out.
TEST(ExchangeRecord, StepFromMethodAndPathWithoutThePath) {
  struct Case {
    std::string method;
    std::string url;
    std::optional<long> status;
    std::optional<std::string> error;
    std::optional<Step> step;
    std::string outcome;  // the MESSAGE
  };
  const Case cases[] = {
      {"GET",
       kBase + "KQ7Z-%C3%849XR",
       200,
       {},
       Step::lookup,
       "lookup succeeded: HTTP 200 in 5 ms"},
      {"GET", kBase + "KQ7Z-%C3%849XR", 404, {}, Step::lookup, "lookup failed: HTTP 404"},
      {"GET",
       kBase + "KQ7Z-%C3%849XR",
       {},
       "url not allowed on the configured scope: KQ7Z-%C3%849XR, KQ7Z-\u00c49XR",
       Step::lookup,
       "lookup failed: url not allowed on the configured scope: ***, ***"},
      {"GET",
       kBase + "KQ7Z-%C3%849XR",
       {},
       "too many redirects (" + kBase + "KQ7Z-%C3%849XR)",
       Step::lookup,
       "lookup failed: too many redirects (https://" + kHost + "/…)"},
      {"POST",
       kBase + "inst-4711/activate",
       200,
       {},
       Step::activation,
       "activation succeeded: HTTP 200 in 5 ms"},
      {"POST", kBase + "inst-4711/activate", 200, "request 3 cancelled", Step::activation,
       "activation failed: request 3 cancelled"},
      {"POST", kBase + "inst-4711/installed", 500, {}, Step::report, "report failed: HTTP 500"},
      {"GET",
       kBase + "inst-4711/activate",
       200,
       {},
       {},
       "GET " + kHost + " succeeded: HTTP 200 in 5 ms"},
      {"POST", kBase + "activate", 200, {}, {}, "POST " + kHost + " succeeded: HTTP 200 in 5 ms"},
      {"GET",
       "https://mirror.example/ABCD-1234",
       200,
       {},
       {},
       "GET mirror.example succeeded: HTTP 200 in 5 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    auto record = desktop::exchange_record(
        {.method = c.method, .url = c.url, .status = c.status, .error = c.error, .duration = 5ms});
    EXPECT_EQ(record.step, c.step);
    EXPECT_EQ(record.origin.mode, Mode::desktop);
    auto all = fields(record);
    EXPECT_EQ(all[1], "MESSAGE=" + c.outcome);
    // Every field is searched, not just MESSAGE. KQ7Z is the part both spellings of the code
    // share, so one search finds either.
    for (const auto& field : all) {
      EXPECT_EQ(field.find("KQ7Z"), std::string::npos) << field;
      EXPECT_EQ(field.find("device/v1"), std::string::npos) << field;
    }
  }
}

}  // namespace
}  // namespace kaldo::journal
