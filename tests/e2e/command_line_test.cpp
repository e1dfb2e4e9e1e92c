// The headless mode's command line: the mode it chooses, usage errors and reading the code.
#include <cstdlib>
#include <fstream>
#include <optional>

#include "headless_fixture.hpp"

namespace kaldo::e2e {
namespace {

namespace fs = std::filesystem;

// Any edit of these lines also changes the size that UsageTextIsExactly256Bytes expects: with one
// newline per line the text has 253 characters, and its three umlauts take two bytes each in
// UTF-8, which makes 256.
const std::vector<std::string> kUsage = {
    "KALDO Geräte-Installer (Headless-CLI)",
    "",
    "Aufruf:",
    "  kaldo-device-installer --code <AKTIVIERUNGSCODE> [--env dev|test|prod]",
    "",
    "Ohne Argumente startet die grafische Oberfläche (Desktop).",
    "Auf Servern ohne Desktop diesen CLI-Modus nutzen und mit sudo ausführen.",
};

// Modes and usage errors: no network is involved, so no request may reach the service.
class CommandLine : public SimulatorTest {};

// The cases fix which complaint wins. A help switch counts wherever it stands, even in the place
// of the value for --env, and ends with status 0. A missing code is reported before a bad --env,
// so `--headless --env nope` prints the usage text, while `--code X --env PROD` complains about
// the value alone and leaves standard output empty.
TEST_F(CommandLine, ChoosesTheModeAndChecksArgumentsBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> out;
    std::string err;
  };
  std::vector<std::string> missing_out = kUsage;
  const Case cases[] = {
      {{"--help"}, 0, kUsage, ""},
      {{"--code", "X", "-h"}, 0, kUsage, ""},
      {{"--env", "--help"}, 0, kUsage, ""},
      {{"--headless"}, 2, kUsage, "Fehlt: --code <AKTIVIERUNGSCODE>\n"},
      {{"--headless", "--code"}, 2, kUsage, "Fehlt: --code <AKTIVIERUNGSCODE>\n"},
      {{"--headless", "--env", "nope"}, 2, kUsage, "Fehlt: --code <AKTIVIERUNGSCODE>\n"},
      {{"--code", "X", "--env", "PROD"},
       2,
       {},
       "Unbekannte --env 'PROD' (erwartet dev|test|prod)\n"},
      {{"--code", "X", "--env=Prod"}, 2, {}, "Unbekannte --env 'Prod' (erwartet dev|test|prod)\n"},
      {{"-c", "X", "--env="}, 2, {}, "Unbekannte --env '' (erwartet dev|test|prod)\n"},
      // A value taken for --env may be the code itself.
      {{"--headless", "--env", "--code=kq7z-wp4m-9xrs-s3vh"},
       2,
       {},
       "Unbekannte --env '--code=***' (erwartet dev|test|prod)\n"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    auto run = installer(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(lines(run.out), c.out);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_TRUE(simulator().requests().empty());
}

TEST_F(CommandLine, UsageTextIsExactly256Bytes) {
  auto run = installer({"-h"});
  EXPECT_EQ(run.out.size(), 256u);
  EXPECT_EQ(run.out.back(), '\n');
}

// `--code=ABCD` is a valid way to give the code once `--headless` is there, as a CodeInput case
// does, but on its own it does not choose the mode. `--env test` does not either.
TEST_F(CommandLine, OnlyExactSwitchesSelectTheHeadlessMode) {
  // Without a display the desktop mode cannot start; what matters is that it was chosen.
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"--code=ABCD"},
                                        {"-c=ABCD"},
                                        {"--CODE", "ABCD"},
                                        {"-ch"},
                                        {"--env", "test"}}) {
    // Both variables are emptied so that a run from a desktop session opens no window and fails as
    // it does on a server.
    auto run = installer(args, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
    // A headless run without a code would say "Fehlt"; its absence tells the two modes apart in
    // addition to the exit code.
    EXPECT_EQ(run.err.find("Fehlt"), std::string::npos);
  }
  EXPECT_TRUE(simulator().requests().empty());
}

// `--code -` and `--code file:PATH` read the code; a failed read is a usage error.
class CodeInput : public SimulatorTest {};

TEST_F(CodeInput, ReadsTheCodeFromAPipeOrAFileAndEnrols) {
  if (!is_root()) GTEST_SKIP() << "installing a package needs root";
  std::string code_file = (scratch_ / "code").string();
  // The second line must not reach the code, and the ß shows that upper-casing can lengthen the
  // text: `straße-1` becomes `STRASSE-1`.
  std::ofstream{code_file, std::ios::binary} << "straße-1\nnot this\n";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string env;
    std::string lookup;
  };
  // In the first case the blank in front and the carriage return at the end are stripped and the
  // rest is upper-cased, giving `ABCD-1234`. With no --env the run goes to prod.
  const Case cases[] = {
      {{"--code", "-"}, " abcd-1234\r\nnot this\n", "prod", "/device/v1/deviceinstaller/ABCD-1234"},
      {{"-c", "file:" + code_file, "--env", "test"},
       std::nullopt,
       "test",
       "/device/v1/deviceinstaller/STRASSE-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // Cleared for each case, so that index 0 below is this run's lookup and the count starts from
    // zero.
    simulator().clear_requests();
    auto run = installer(c.args, {{"PATH", std::getenv("PATH")}}, c.input);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(lines(run.out).back(), kDone);
    EXPECT_EQ(read_file(kDeviceIdFile), "dev-0815");
    EXPECT_TRUE(fs::exists("/usr/share/kaldo-demo-agent/README"));
    auto requests = simulator().requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].env, c.env);
    EXPECT_EQ(requests[0].target, c.lookup);
    // Removed again so that the next case starts without the package and its README proves a new
    // installation.
    EXPECT_EQ(run_program({"/usr/bin/dpkg", "-r", "kaldo-demo-agent"}, {}).exit_code, 0);
  }
}

TEST_F(CodeInput, AFailedReadEndsWithOneLineAndStatus2BeforeAnyRequest) {
  fake_package_tools(true);
  std::string latin1 = (scratch_ / "latin1").string();
  // 0xdf is ß in Latin-1. In UTF-8 it opens a two-byte sequence that `e` cannot continue, so the
  // line is invalid. The literal is split because a hex escape takes in the hex digits that follow
  // it, and `\xdfe` would be read as one escape.
  std::ofstream{latin1, std::ios::binary} << "stra\xdf"
                                             "e\n";
  std::string missing = (scratch_ / "missing").string();
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;  // none: standard input is /dev/null
    std::string err;
  };
  // A line of blanks counts as empty, and a later line does not make up for it. The 5000 letters
  // have no line end, so the limit of 1024 bytes holds for an unterminated line too.
  const Case cases[] = {
      {{"--code", "file:" + missing},
       std::nullopt,
       "Aktivierungscode nicht lesbar (--code file:" + missing +
           "): No such file or directory (os error 2)"},
      {{"--headless", "--code=file:" + scratch_.string()},
       std::nullopt,
       "Aktivierungscode nicht lesbar (--code file:" + scratch_.string() +
           "): Is a directory (os error 21)"},
      {{"-c", "file:" + latin1},
       std::nullopt,
       "Aktivierungscode nicht lesbar (--code file:" + latin1 +
           "): erste Zeile ist kein gültiges UTF-8"},
      {{"--code", "-"},
       std::nullopt,
       "Aktivierungscode nicht lesbar (--code -): erste Zeile ist leer"},
      {{"--code", "-"},
       "\nABCD-1234\n",
       "Aktivierungscode nicht lesbar (--code -): erste Zeile ist leer"},
      {{"--code", "-"},
       " \t \nABCD-1234\n",
       "Aktivierungscode nicht lesbar (--code -): erste Zeile ist leer"},
      {{"--code", "-"},
       std::string(5000, 'A'),
       "Aktivierungscode nicht lesbar (--code -): erste Zeile ist länger als 1024 Bytes"},
      // The arguments are checked before anything is read.
      {{"--code", "-", "--env", "PROD"},
       "ABCD\n",
       "Unbekannte --env 'PROD' (erwartet dev|test|prod)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto run = installer(c.args, {}, c.input);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err + "\n");
  }
  EXPECT_TRUE(simulator().requests().empty());
  EXPECT_FALSE(fs::exists(scratch_ / "tools.log")) << "no package tool may run";
}

}  // namespace
}  // namespace kaldo::e2e
