/*
 * Runs the installer end to end in its command-line mode and compares exit status, output, the
 * requests the simulator recorded and the effects on the machine. The fixtures move from arguments
 * and code input through enrolment and package installation to tampering, failing steps and
 * secrecy of the code. A test sets its scenario before it starts the installer and reads the
 * requests afterwards. A plain full run sends four, in order: lookup, activation, download and
 * installed report, so their number shows how far a run came. Tests with the real package tools
 * need root and uninstall what they installed, because later cases rely on its absence.
 */
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "harness.hpp"

namespace kaldo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// One entry for each printed line, the empty ones included. lines() strips the newlines, so the
// byte count is checked in a test of its own.
const std::vector<std::string> kUsage = {
    "KALDO Geräte-Installer (Headless-CLI)",
    "",
    "Aufruf:",
    "  kaldo-device-installer --code <AKTIVIERUNGSCODE> [--env dev|test|prod]",
    "",
    "Ohne Argumente startet die grafische Oberfläche (Desktop).",
    "Auf Servern ohne Desktop diesen CLI-Modus nutzen und mit sudo ausführen.",
};

// In printing order, so the first n entries show where a run stopped: a refused activation leaves
// four, a refused download five. The second line shows device data from the happy scenario.
const std::vector<std::string> kProgress = {
    "Prüfe Aktivierungscode …",
    "Gerät: Büro-PC 12 (Notebook)",
    "Sammle Geräteinformationen …",
    "Aktiviere Gerät …",
    "Lade Agent …",
    "Installiere Agent (benötigt Root — ggf. mit sudo ausführen) …",
};
const std::string kDone = "Fertig — das Gerät wird zu deinem KALDO-Account hinzugefügt.";
// A fixed path outside the scratch directory, so its content outlives a test. A check that a run
// wrote nothing has to remove the file beforehand.
const std::string kDeviceIdFile = "/opt/KALDO/DeviceInstaller/device-id";

// The minimum keeps resize() from padding: three lines with a count of six stay three and then
// differ visibly from the expected six.
std::vector<std::string> first_lines(const std::string& out, std::size_t count) {
  auto all = lines(out);
  all.resize(std::min(all.size(), count));
  return all;
}

bool is_root() { return ::geteuid() == 0; }

// Bytes outside A to Z stay as they are, so "%C3" becomes "%c3" while Ä and ß do not change.
// SecretCode therefore lists the typed and the normalized code as separate forms.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Modes and usage errors: no network is involved, so no request may reach the service.
class CommandLine : public SimulatorTest {};

TEST_F(CommandLine, ChoosesTheModeAndChecksArgumentsBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> out;
    std::string err;
  };
  std::vector<std::string> missing_out = kUsage;
  // The rows fix which rule wins. A help switch wins even where the value of --env would stand. A
  // missing code is reported before a bad --env and prints the usage text as well, while a bad
  // --env prints only its own line.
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
  // The log is not cleared between the cases, so this one check covers them all.
  EXPECT_TRUE(simulator().requests().empty());
}

// lines() cannot tell whether the last newline is there, so the size and the last byte are pinned
// here. Umlauts count as two bytes each in UTF-8.
TEST_F(CommandLine, UsageTextIsExactly256Bytes) {
  auto run = installer({"-h"});
  EXPECT_EQ(run.out.size(), 256u);
  EXPECT_EQ(run.out.back(), '\n');
}

TEST_F(CommandLine, OnlyExactSwitchesSelectTheHeadlessMode) {
  // Without a display the desktop mode cannot start; what matters is that it was chosen.
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"--code=ABCD"},
                                        {"-c=ABCD"},
                                        {"--CODE", "ABCD"},
                                        {"-ch"},
                                        {"--env", "test"}}) {
    // An empty value removes the variable, so a developer's own session cannot open a window.
    // Without "Fehlt" in the error line, the headless argument check did not run.
    auto run = installer(args, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.find("Fehlt"), std::string::npos);
  }
  EXPECT_TRUE(simulator().requests().empty());
}

// `--code -` and `--code file:PATH` read the code; a failed read is a usage error.
class CodeInput : public SimulatorTest {};

TEST_F(CodeInput, ReadsTheCodeFromAPipeOrAFileAndEnrols) {
  if (!is_root()) GTEST_SKIP() << "installing a package needs root";
  std::string code_file = (scratch_ / "code").string();
  std::ofstream{code_file, std::ios::binary} << "straße-1\nnot this\n";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string env;
    std::string lookup;
  };
  // Only the first line counts. Blanks and the carriage return around it go and letters become
  // upper case, so " abcd-1234\r\n" is looked up as ABCD-1234. The ß becomes SS, which turns
  // "straße-1" into STRASSE-1.
  const Case cases[] = {
      {{"--code", "-"}, " abcd-1234\r\nnot this\n", "prod", "/device/v1/deviceinstaller/ABCD-1234"},
      {{"-c", "file:" + code_file, "--env", "test"},
       std::nullopt,
       "test",
       "/device/v1/deviceinstaller/STRASSE-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // The count of four and the index 0 below are meant for this case alone.
    simulator().clear_requests();
    // The test's own PATH replaces the default one and leaves out the fake tools directory, so the
    // real package tools run.
    auto run = installer(c.args, {{"PATH", std::getenv("PATH")}}, c.input);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(lines(run.out).back(), kDone);
    EXPECT_EQ(read_file(kDeviceIdFile), "dev-0815");
    EXPECT_TRUE(fs::exists("/usr/share/kaldo-demo-agent/README"));
    auto requests = simulator().requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].env, c.env);
    EXPECT_EQ(requests[0].target, c.lookup);
    // Also prepares the next case: a package left installed would make its checks pass without an
    // installation.
    EXPECT_EQ(run_program({"/usr/bin/dpkg", "-r", "kaldo-demo-agent"}, {}).exit_code, 0);
  }
}

TEST_F(CodeInput, AFailedReadEndsWithOneLineAndStatus2BeforeAnyRequest) {
  // Should the installer go on by mistake, it meets only fakes, and tools.log gives it away in the
  // last check.
  fake_package_tools(true);
  std::string latin1 = (scratch_ / "latin1").string();
  // 0xDF is ß in Latin-1 but no complete character in UTF-8. The literal is split because a hex
  // escape takes every hex digit that follows and would read "\xdfe" as one number.
  std::ofstream{latin1, std::ios::binary} << "stra\xdf"
                                             "e\n";
  std::string missing = (scratch_ / "missing").string();
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;  // none: standard input is /dev/null
    std::string err;
  };
  // The directory row can be opened but not read, hence error 21 instead of 2. Without input,
  // standard input is /dev/null, so the first line is empty. The 5000 letters have no newline and
  // pass the 1024-byte limit. In the blank and empty rows a good code on the second line must not
  // be picked up.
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

class Enrolment : public SimulatorTest {};

TEST_F(Enrolment, InstallsTheRealPackageAsRoot) {
  if (!is_root()) GTEST_SKIP() << "installing a package needs root";
  auto run = installer({"--code", " abcd-1234 "}, {{"PATH", std::getenv("PATH")}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto out = lines(run.out);
  EXPECT_EQ(first_lines(run.out, kProgress.size()), kProgress);
  // Stops the test before back() is called on an empty vector.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), kDone);
  // The real package tools may write warnings of their own, so the error stream is searched for
  // the installer's prefix and not required to be empty.
  EXPECT_EQ(run.err.find("Fehler"), std::string::npos) << run.err;

  EXPECT_EQ(read_file(kDeviceIdFile), "dev-0815");
  EXPECT_TRUE(fs::exists("/usr/share/kaldo-demo-agent/README"));
  // The package stays in its private directory after the run.
  std::vector<fs::path> kept;
  // The name of the private directory is not known here, so the whole tree is walked. The single
  // regular file found also shows that no second or partial download stayed behind.
  for (const auto& entry : fs::recursive_directory_iterator(downloads_)) {
    if (entry.is_regular_file()) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].filename(), "kaldo-agent.deb");
  EXPECT_EQ(read_file(kept[0]), agent_package());

  auto requests = simulator().requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].target, "/device/v1/deviceinstaller/inst-4711/installed");
  // The token is the one the activation answer of the happy scenario carries; the report has to
  // hand it back unchanged.
  EXPECT_EQ(requests[3].body, R"({"token":"tok-abc123"})");

  EXPECT_EQ(run_program({"/usr/bin/dpkg", "-r", "kaldo-demo-agent"}, {}).exit_code, 0);
}

// An architecture this machine's dpkg does not accept.
std::string foreign_architecture() {
  // dpkg installs packages for its own architecture and for the foreign ones added to it, so a
  // candidate must appear in neither list. If all the candidates are accepted, the made-up name at
  // the end is used.
  std::string accepted = run_program({"/usr/bin/dpkg", "--print-architecture"}, {}).out +
                         run_program({"/usr/bin/dpkg", "--print-foreign-architectures"}, {}).out;
  for (std::string arch : {"s390x", "mips64el", "ppc64el"}) {
    if (accepted.find(arch) == std::string::npos) return arch;
  }
  return "kaldo-none";
}

// An .rpm built for the test: `requires_line` goes into its build recipe.
std::string build_rpm(const fs::path& dir, const std::string& name,
                      const std::string& requires_line) {
  // rpmbuild gets this directory as _topdir; otherwise it would build below the user's home.
  fs::path top = dir / "rpmbuild";
  fs::create_directories(top / "SPECS");
  fs::path recipe = top / "SPECS" / (name + ".recipe");
  // AutoReqProv is off so that rpmbuild adds no dependencies it detects itself and `requires_line`
  // decides what the package needs. The fixed version, release and noarch give the file name that
  // is read back at the end: name-2.0-1.noarch.rpm.
  std::ofstream{recipe} << "Name: " << name
                        << "\nVersion: 2.0\nRelease: 1\nSummary: test package\nLicense: MIT\n"
                        << "BuildArch: noarch\nAutoReqProv: no\n"
                        << requires_line << "\n%description\ntest\n"
                        << "%install\nmkdir -p %{buildroot}/usr/share/" << name
                        << "\ntouch %{buildroot}/usr/share/" << name
                        << "/README\n%files\n/usr/share/" << name << "/README\n";
  auto built = run_program(
      {"/usr/bin/rpmbuild", "--define", "_topdir " + top.string(), "-bb", recipe.string()}, {});
  EXPECT_EQ(built.exit_code, 0) << built.err;
  return read_file(top / "RPMS/noarch" / (name + "-2.0-1.noarch.rpm"));
}

// The package tools' own status says nothing about the agent: `apt-get -f install` exits 0 when
// it removed the agent again or had nothing to fix, and dnf with strict=False (skip_broken) exits
// 0 when it skipped the file. Success is the agent installed.
class AgentInstallation : public SimulatorTest {
 protected:
  // Enrols with `archive` served as `file_name` and checks that the run failed at the install
  // step without the installed report.
  void expect_not_installed(const std::string& archive, const std::string& file_name) {
    auto scenario = sim::Scenario::happy(archive);
    // The served name carries the .deb or .rpm ending. When the bytes are junk, it is the only
    // hint at the intended format.
    scenario.download.headers = {{"Content-Disposition", "attachment; filename=" + file_name}};
    simulator().set_scenario(scenario);
    simulator().clear_requests();
    auto run = installer({"--code", "X"}, {{"PATH", tools_.string() + ":" + std::getenv("PATH")}});
    EXPECT_EQ(run.exit_code, 1);
    // The package tools' own output follows the progress lines.
    EXPECT_EQ(first_lines(run.out, kProgress.size()), kProgress);
    EXPECT_EQ(run.out.find(kDone), std::string::npos);
    auto err = lines(run.err);
    // The tools may print lines of their own first, so only the last two lines are compared, and
    // both must exist before they are indexed.
    ASSERT_GE(err.size(), 2u) << run.err;
    EXPECT_EQ(err[err.size() - 2], "Das Agent-Paket ist nicht installiert.") << run.err;
    EXPECT_EQ(err.back(), "Fehler: Installer beendete sich mit Exit-Code 1.");
    EXPECT_EQ(simulator().requests().size(), 3u) << "the installed report must not be sent";
  }

  // The real dnf and rpm on the fake tools PATH, confined to a new private root, with the
  // setting an admin may have made; `before_dnf` runs in the dnf wrapper first.
  fs::path private_rpm_root(const std::string& before_dnf = "") {
    fs::path root = scratch_ / "rpm-root";
    fs::create_directories(root);
    // Creates an empty package database in the private root, so that queries and installs have
    // something to work on and the machine's own database stays out of it.
    EXPECT_EQ(run_program({"/usr/bin/rpm", "--root", root.string(), "--initdb"}, {}).exit_code, 0);
    // exec hands the shell's place to dnf, so its exit status reaches the installer directly. The
    // fixed options come before "$@" and turn off all repositories, so a dependency cannot be
    // fetched and the outcome does not depend on the network.
    fake_tool("dnf", before_dnf + "\nexec /usr/bin/dnf --installroot='" + root.string() +
                         "' --releasever=1 --setopt=reposdir=/dev/null "
                         "--disablerepo='*' --setopt=cachedir='" +
                         (root / "cache").string() + "' --setopt=strict=False \"$@\"");
    fake_tool("rpm", "exec /usr/bin/rpm --root '" + root.string() + "' \"$@\"");
    return root;
  }
};

TEST_F(AgentInstallation, DebianArchivesThatDoNotInstallFail) {
  if (!is_root()) GTEST_SKIP() << "installing a package needs root";
  struct Case {
    std::string name;
    std::string archive;
  };
  // Three different reasons to fail: an unreadable archive, a dependency nobody provides and an
  // architecture dpkg refuses. The last is worked out at run time because the accepted ones differ
  // between machines.
  const Case cases[] = {
      {"not an archive", "these bytes are not a Debian package\n"},
      {"dependency that does not exist",
       build_deb(scratch_, "kaldo-test-agent-dep",
                 "Architecture: all\nDepends: kaldo-no-such-package-xyz\n")},
      {"other architecture", build_deb(scratch_, "kaldo-test-agent-arch",
                                       "Architecture: " + foreign_architecture() + "\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_not_installed(c.archive, "agent.deb");
    // dpkg --audit prints nothing when no package is left half installed, so a failed attempt must
    // also have been cleaned up.
    EXPECT_EQ(run_program({"/usr/bin/dpkg", "--audit"}, {}).out, "");
    for (std::string package : {"kaldo-test-agent-dep", "kaldo-test-agent-arch"}) {
      // For an unknown package dpkg-query writes its message to the error stream and leaves the
      // output empty, which passes here as well. Both names are checked in each case, whichever
      // one was served.
      EXPECT_NE(
          run_program({"/usr/bin/dpkg-query", "-W", "-f=${db:Status-Status}", package}, {}).out,
          "installed");
    }
  }
}

// The real dnf and rpm, confined to a private root, with the setting an admin may have made.
TEST_F(AgentInstallation, RpmFilesThatDnfSkipsFail) {
  if (!is_root()) GTEST_SKIP() << "the device-id file lives under /opt";
  fs::path root = private_rpm_root();
  struct Case {
    std::string name;
    std::string archive;
  };
  const Case cases[] = {
      {"not a package", "these bytes are not an rpm\n"},
      {"dependency that does not exist",
       build_rpm(scratch_, "kaldo-test-agent-dep", "Requires: kaldo-no-such-package-xyz")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_not_installed(c.archive, "agent.rpm");
    // rpm -q exits with a non-zero status for a package that is not installed.
    EXPECT_NE(
        run_program({"/usr/bin/rpm", "--root", root.string(), "-q", "kaldo-test-agent-dep"}, {})
            .exit_code,
        0);
  }

  // The same tools install a sound file, and the check finds it.
  auto scenario = sim::Scenario::happy(build_rpm(scratch_, "kaldo-test-agent", ""));
  scenario.download.headers = {{"Content-Disposition", "attachment; filename=agent.rpm"}};
  simulator().set_scenario(scenario);
  auto run = installer({"--code", "X"}, {{"PATH", tools_.string() + ":" + std::getenv("PATH")}});
  // Without this run, wrappers that could install nothing at all would pass the two cases above
  // too.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(
      run_program({"/usr/bin/rpm", "--root", root.string(), "-q", "kaldo-test-agent"}, {}).out,
      "kaldo-test-agent-2.0-1.noarch\n");
}

// Between the download and the end of pkexec's password prompt any process of the user can change
// the package in its private directory. Root installs only a copy of its own whose SHA-256 is that
// of the downloaded bytes, and removes the copy afterwards.
class SealedPackage : public AgentInstallation {
 protected:
  void SetUp() override {
    // The base set-up comes first because copies() looks into downloads_, which that call creates.
    AgentInstallation::SetUp();
    copies_before_ = copies();
  }

  // Root's copies: kaldo-install-* in root's own place, in both modes, and none beside the
  // download or in /tmp.
  std::set<fs::path> copies() const {
    std::set<fs::path> found;
    for (const fs::path& dir :
         {fs::path{"/var/cache/kaldo-device-installer"}, fs::path{"/tmp"}, downloads_}) {
      std::error_code error;
      // The overloads with an error code do not throw, so a missing or unreadable directory simply
      // adds nothing. In both modes the loop ends at the first error.
      for (fs::directory_iterator it{dir, error}, end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with("kaldo-install-")) found.insert(it->path());
      }
    }
    return found;
  }

  // Enrols with `archive` served as `file_name`. Through pkexec, the fake pkexec first runs
  // `tamper` on the downloaded file "$f", as another process of the user could while the password
  // prompt is open; a hang then fails the run instead of wedging the test.
  RunResult enrol(const std::string& archive, const std::string& file_name, bool through_pkexec,
                  const std::string& tamper = "") {
    auto scenario = sim::Scenario::happy(archive);
    scenario.download.headers = {{"Content-Disposition", "attachment; filename=" + file_name}};
    simulator().set_scenario(scenario);
    simulator().clear_requests();
    // Leaves a single download for this run, so the wildcard in the fake pkexec and
    // downloaded_file() cannot pick one from an earlier call.
    fs::remove_all(downloads_);
    fs::create_directories(downloads_);
    // Removed so that its existence afterwards shows that this run wrote it.
    fs::remove(kDeviceIdFile);
    // The status is ignored on purpose: the packages are often not installed, and then there is
    // nothing to remove.
    run_program({"/usr/bin/dpkg", "-r", "kaldo-demo-agent", "kaldo-test-agent-swap"}, {});
    if (through_pkexec) {
      // A reported user id of 1000 makes the installer take the pkexec path although the test
      // itself runs as root.
      fake_tool("id", "echo 1000");
      // The root step does not get TMPDIR: the downloads' place is named here.
      fake_tool("pkexec", "f=$(ls -d '" + downloads_.string() + "'/kaldo-agent-*/*)\n" + tamper +
                              "\nexec timeout 120 \"$@\"");
    } else {
      // Fakes from an earlier call through pkexec would still be in place. Without them the real
      // `id` answers and the installer works as root directly.
      fs::remove(tools_ / "id");
      fs::remove(tools_ / "pkexec");
    }
    return installer({"--code", "X"});
  }

  void expect_refused(const RunResult& run) {
    EXPECT_EQ(run.exit_code, 1);
    // Output and error stream are compared whole, so no package tool may have printed anything:
    // the refusal comes before the first of them runs.
    EXPECT_EQ(lines(run.out), kProgress);
    EXPECT_EQ(run.err,
              "Das Agent-Paket wurde nach dem Download verändert.\n"
              "Fehler: Installer beendete sich mit Exit-Code 1.\n");
    EXPECT_EQ(simulator().requests().size(), 3u) << "the installed report must not be sent";
    EXPECT_FALSE(fs::exists(kDeviceIdFile)) << "nothing is written before the package is verified";
    EXPECT_EQ(copies(), copies_before_);
  }

  fs::path downloaded_file() const {
    // Only files directly inside a kaldo-agent-* directory count. Without one the result is an
    // empty path, which read_file() turns into empty text.
    for (const auto& entry : fs::recursive_directory_iterator(downloads_)) {
      if (entry.is_regular_file() &&
          entry.path().parent_path().filename().string().starts_with("kaldo-agent-"))
        return entry.path();
    }
    return {};
  }

  // The copies present before the test, from other runs perhaps. Comparing against them asks only
  // that this test adds and removes none.
  std::set<fs::path> copies_before_;
};

struct Tampering {
  std::string name;
  std::string shell;  // acts on "$f"; {other} is another valid package
};

// The link leads to identical bytes and is still refused, so a matching hash is not enough and the
// path itself must be a plain file. "one byte more" keeps the original as its beginning, which a
// reader that stopped at the old length would miss. The FIFO rows would block a careless open or
// read.
const Tampering kTampering[] = {
    {"another valid package", "cp '{other}' \"$f\""},
    {"other bytes", "printf 'not the agent' > \"$f\""},
    {"one byte more", "printf x >> \"$f\""},
    {"removed", "rm \"$f\""},
    {"link to a file with the same bytes",
     "cp \"$f\" \"$f.same\" && rm \"$f\" && ln -s \"$f.same\" \"$f\""},
    {"directory", "rm \"$f\" && mkdir \"$f\""},
    {"FIFO without a writer", "rm \"$f\" && mkfifo \"$f\""},
    // Held open for writing by the root shell itself, which inherits the descriptor: a blocking
    // read would wait for data forever.
    {"FIFO with a silent writer", "rm \"$f\" && mkfifo \"$f\" && exec 3<>\"$f\""},
};

std::string with_other(std::string shell, const fs::path& other) {
  // 7 is the length of "{other}". Commands without the placeholder come back unchanged, and only
  // its first occurrence is replaced.
  if (auto at = shell.find("{other}"); at != std::string::npos)
    shell.replace(at, 7, other.string());
  return shell;
}

TEST_F(SealedPackage, ChangedDebianPackagesAreNotInstalled) {
  if (!is_root()) GTEST_SKIP() << "installing a package needs root";
  // The returned bytes are not needed; the call is made for the .deb it leaves in the scratch
  // directory.
  build_deb(scratch_, "kaldo-test-agent-swap", "Architecture: all\n");
  const fs::path other = scratch_ / "kaldo-test-agent-swap.deb";
  for (const auto& t : kTampering) {
    SCOPED_TRACE(t.name);
    expect_refused(enrol(agent_package(), "kaldo-agent.deb", true, with_other(t.shell, other)));
    // Neither the served agent nor the package put in its place may be installed.
    for (std::string package : {"kaldo-demo-agent", "kaldo-test-agent-swap"}) {
      EXPECT_NE(
          run_program({"/usr/bin/dpkg-query", "-W", "-f=${db:Status-Status}", package}, {}).out,
          "installed");
    }
  }
}

TEST_F(SealedPackage, ChangedRpmPackagesAreNotInstalled) {
  if (!is_root()) GTEST_SKIP() << "the device-id file lives under /opt";
  fs::path root = private_rpm_root();
  const std::string agent = build_rpm(scratch_, "kaldo-test-agent", "");
  build_rpm(scratch_, "kaldo-test-agent-swap", "");
  // Where build_rpm() leaves its result: the noarch directory below its build tree.
  const fs::path other = scratch_ / "rpmbuild/RPMS/noarch/kaldo-test-agent-swap-2.0-1.noarch.rpm";
  for (const auto& t : kTampering) {
    SCOPED_TRACE(t.name);
    expect_refused(enrol(agent, "agent.rpm", true, with_other(t.shell, other)));
    for (std::string package : {"kaldo-test-agent", "kaldo-test-agent-swap"}) {
      EXPECT_NE(run_program({"/usr/bin/rpm", "--root", root.string(), "-q", package}, {}).exit_code,
                0);
    }
  }
}

// Root reads the user's file once, into its copy: what becomes of that file afterwards changes
// neither what is installed nor the check that finds it installed.
TEST_F(SealedPackage, RootInstallsItsOwnCopyAndRemovesIt) {
  if (!is_root()) GTEST_SKIP() << "installing a package needs root";
  // Overwrites the download at the moment the package tool starts, when root's copy has to be
  // complete. Were the tool given the user's file, it would read "garbage" and fail.
  const std::string garble =
      "for f in '" + downloads_.string() + "'/kaldo-agent-*/*; do printf garbage > \"$f\"; done";
  fake_tool("apt-get", garble + "\nexec /usr/bin/apt-get \"$@\"");
  // dnf gets the same overwriting step in front, so both package formats are tried alike.
  fs::path root = private_rpm_root(garble);
  const std::string rpm = build_rpm(scratch_, "kaldo-test-agent", "");
  // enrol() sets up or removes the fake `id` and `pkexec` for each round, so the order of the two
  // modes does not matter.
  for (bool through_pkexec : {false, true}) {
    SCOPED_TRACE(through_pkexec ? "through pkexec" : "as root");
    auto deb = enrol(agent_package(), "kaldo-agent.deb", through_pkexec);
    EXPECT_EQ(deb.exit_code, 0) << deb.err;
    EXPECT_EQ(lines(deb.out).back(), kDone);
    EXPECT_EQ(read_file(kDeviceIdFile), "dev-0815");
    // Asks for state and version together, so a package that is merely known to dpkg does not
    // pass.
    EXPECT_EQ(run_program({"/usr/bin/dpkg-query", "-W", "-f=${db:Status-Status} ${Version}",
                           "kaldo-demo-agent"},
                          {})
                  .out,
              "installed 1.0");
    // Proves that the wrapper really overwrote the download. Otherwise the successful install
    // above would say nothing about whose file was used.
    EXPECT_EQ(read_file(downloaded_file()), "garbage");
    EXPECT_EQ(copies(), copies_before_);
    // The next round expects to start without the agent, and so does the next test.
    EXPECT_EQ(run_program({"/usr/bin/dpkg", "-r", "kaldo-demo-agent"}, {}).exit_code, 0);

    auto rpm_run = enrol(rpm, "agent.rpm", through_pkexec);
    EXPECT_EQ(rpm_run.exit_code, 0) << rpm_run.err;
    EXPECT_EQ(
        run_program({"/usr/bin/rpm", "--root", root.string(), "-q", "kaldo-test-agent"}, {}).out,
        "kaldo-test-agent-2.0-1.noarch\n");
    EXPECT_EQ(read_file(downloaded_file()), "garbage");
    EXPECT_EQ(copies(), copies_before_);
    EXPECT_EQ(run_program({"/usr/bin/rpm", "--root", root.string(), "-e", "kaldo-test-agent"}, {})
                  .exit_code,
              0);
  }
}

TEST_F(Enrolment, SpeaksTheServiceProtocol) {
  fake_package_tools(true);
  // The blanks around the name must be gone in the activation body, which is expected to hold
  // "build-host".
  fake_tool("hostname", "echo ' build-host '");
  // The code holds the characters that would change the URL: a slash starts a new segment, a
  // question mark the query, a hash the fragment. They arrive as %2F, %3F and %23, the percent
  // sign as %25, and ß as SS.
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
    // header() gives nullopt when the header was not sent, so the installer must name neither
    // itself nor any credentials.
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
  // The body is compared as text, which also fixes the order of its members. Only the start and
  // the end are checked, because what lies between depends on the machine.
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

  // rfind with position 0 tests for a prefix, so this must be the first tool call in the log. The
  // rest of the path is a varying suffix. The option lets apt-get wait up to 600 s for another
  // process that holds the dpkg lock.
  EXPECT_EQ(read_file(scratch_ / "tools.log")
                .rfind("apt-get -o DPkg::Lock::Timeout=600 install -y "
                       "/var/cache/kaldo-device-installer/kaldo-install-",
                       0),
            0u);
}

TEST_F(Enrolment, FollowsRedirectsAndReadsChunkedAnswers) {
  fake_package_tools(true);
  auto scenario = sim::Scenario::happy(agent_package());
  // The redirect leads to an answer with another id, inst-9. That id in the activation request
  // below shows that the followed answer was used.
  scenario.lookup = {.status = 307, .redirect = "/moved/lookup"};
  scenario.extra["/moved/lookup"] = {.headers = {{"Content-Type", "application/json"}},
                                     .body = R"({"id":"inst-9","deviceType":"Server"})",
                                     .chunked = true,
                                     .chunk_size = 3};
  scenario.activate.chunked = true;
  // Chunks of 3 and 5 bytes cut through JSON names and values, so the pieces must be joined before
  // parsing.
  scenario.activate.chunk_size = 5;
  scenario.download.chunked = true;
  // Only the last component of the offered name may survive. With the directories kept, the file
  // would land outside its private directory.
  scenario.download.headers = {
      {"Content-Disposition", "attachment; filename=\"../../evil/agent.deb\""}};
  simulator().set_scenario(scenario);
  auto run = installer({"--code", "X"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The answer has a type but no device name, so the line shows the type without brackets.
  EXPECT_EQ(lines(run.out)[1], "Gerät: Server");
  auto log = read_file(scratch_ / "tools.log");
  EXPECT_NE(log.find("/agent.deb"), std::string::npos) << log;
  EXPECT_EQ(log.find("evil"), std::string::npos) << log;
  // Index 2, because the redirected lookup took two requests.
  EXPECT_EQ(simulator().requests()[2].target, "/device/v1/deviceinstaller/inst-9/activate");
}

TEST_F(Enrolment, StoresTheDeviceIdByteForByte) {
  if (!is_root()) GTEST_SKIP() << "the device-id file lives under /opt";
  fake_package_tools(true);
  // The first id would break or run as a command if it were pasted into a shell script
  // unprotected. The last is shorter than the one before it, so old content must be gone and not
  // just overwritten at the start.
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
  // Logs the first two arguments and then runs the whole command, so the install really goes
  // through this fake.
  fake_tool("pkexec", "echo \"$1 $2\" > '" + log + "'; exec \"$@\"");
  auto run = installer({"-c", "X"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(log), "sh -c\n");
}

TEST_F(Enrolment, AnActivationWithoutValuesStillInstallsAndReports) {
  if (!is_root()) GTEST_SKIP() << "the device-id file lives under /opt";
  fake_package_tools(true);
  auto scenario = sim::Scenario::happy(agent_package());
  // Missing members count as empty strings and the run goes on. A deviceId of null is treated
  // differently: it ends the run as an invalid answer, as the failure table below expects.
  scenario.activate.body = "{}";
  simulator().set_scenario(scenario);
  auto run = installer({"-c", "X"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(kDeviceIdFile), "");
  EXPECT_EQ(simulator().requests().back().body, R"({"token":""})");
}

TEST_F(Enrolment, AFailingInstalledReportIsIgnored) {
  fake_package_tools(true);
  // By now the agent is installed, so neither a server error nor an endless redirect may turn the
  // run into a failure or print a line.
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

// Every failure ends the run with one "Fehler: ..." line, exit code 1, and no later step.
struct Failure {
  std::string name;
  // Changes the happy scenario in place, normally at one step, so that the steps before it still
  // succeed.
  std::function<void(sim::Scenario&)> scenario;
  std::string message;  // the whole message, or its start when `prefix`
  bool prefix = false;
  std::size_t progress = 0;  // progress lines printed before the failure
  std::size_t requests = 0;  // requests that reached the service
};

class FailingStep : public SimulatorTest {
 protected:
  // Runs the enrolment with the scenario that the failure describes and checks its outcome.
  void run_failure(const Failure& f) {
    fake_package_tools(true);
    auto scenario = sim::Scenario::happy(agent_package());
    f.scenario(scenario);
    simulator().set_scenario(scenario);
    // Several failures run within one test, and each of them counts its own requests.
    simulator().clear_requests();
    expect_failure(f, installer({"--code", "X"}));
  }

  void expect_failure(const Failure& f, RunResult run) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(run.exit_code, 1);
    // `progress` must not exceed the six known lines, or the end iterator would lie outside the
    // vector.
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
  // The last two numbers are progress lines and requests: 1 and 1 for a failed lookup, 4 and 2 for
  // the activation, 5 and 3 for the download. The 404 row carries a usable body, so the status
  // must be judged before the body.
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
         // The first request and the ten redirects that are followed make the 11 requests expected
         // here. The activation loop has the lookup before it and gives 12, the download loop
         // gives 13.
         s.lookup = {.redirect = "/loop"};
         s.extra["/loop"] = {.redirect = "/loop"};
       },
       "Anfrage fehlgeschlagen: ", true, 1, 11},
      // 300 and 305 are not redirects: the first answer is final, whatever its Location says.
      {"lookup 300 is final",
       [](auto& s) {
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
         // 308 keeps the method, so the repeated requests of this loop remain POST.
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
         // A chunked answer announces no total length, so the missing final chunk is what shows
         // that it was cut off.
         s.download.chunked = true;
         s.download.chunk_size = 64;
         s.download.drop_after = 256;
       },
       "Download abgebrochen: ", true, 5, 3},
  };
  for (const auto& f : failures) run_failure(f);
}

TEST_F(FailingStep, RefusedDownloadCreatesNoFile) {
  auto scenario = sim::Scenario::happy(agent_package());
  scenario.download = {.status = 404};
  simulator().set_scenario(scenario);
  installer({"-c", "X"});
  // The directory must be quite empty: neither a partial file nor the private directory for it may
  // appear.
  EXPECT_TRUE(fs::is_empty(downloads_));
}

TEST_F(FailingStep, InstallationOutcomesEndTheRunWithTheirMessage) {
  struct Case {
    std::string name;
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
    // An earlier case may have left its pkexec. The other fakes need no removal, because
    // fake_package_tools() has just rewritten them, so the "exit 100" of the first case is gone
    // too.
    fs::remove(tools_ / "pkexec");
    for (const auto& [tool, body] : c.tools) fake_tool(tool, body);
    auto scenario = sim::Scenario::happy(agent_package());
    if (!c.activation.empty()) scenario.activate.body = c.activation;
    simulator().set_scenario(scenario);
    simulator().clear_requests();
    auto run = installer({"-c", "X"});
    EXPECT_EQ(run.exit_code, 1);
    // All six progress lines are there, since each of these failures happens in the last step.
    EXPECT_EQ(lines(run.out), kProgress);
    EXPECT_EQ(run.err, "Fehler: " + c.message + "\n");
    EXPECT_EQ(simulator().requests().size(), 3u) << "the installed report must not be sent";
  }
}

TEST_F(FailingStep, MissingShellOrPkexecIsReportedWithTheOsError) {
  // A PATH that holds only the fake `id`: neither sh nor pkexec can be found.
  for (bool root : {true, false}) {
    SCOPED_TRACE(root ? "root" : "not root");
    // Still works under the short PATH below: its first line names /bin/sh in full, and echo is
    // built into the shell.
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
  // Depends on the real user, not on the fake `id`: without root, the missing directory shows only
  // after lookup, activation and download.
  EXPECT_EQ(simulator().requests().size(), is_root() ? 0u : 3u);

  // The byte 0xFF cannot occur in UTF-8, yet Linux accepts it in a file name. The directory can
  // thus be written to but not named in text.
  fs::path odd = scratch_ / "odd-\xff";
  fs::create_directories(odd);
  auto invalid = installer({"-c", "X"}, {{"TMPDIR", odd.string()}});
  EXPECT_EQ(invalid.exit_code, 1);
  EXPECT_EQ(invalid.err, "Fehler: Ungültiger Zielpfad\n");
  EXPECT_FALSE(fs::is_empty(odd)) << "the written file stays";
}

TEST_F(FailingStep, UntrustedCertificateIsATransportFailure) {
  // Frees the three ports, which the second simulator has to bind. The block below ends before the
  // shared one returns, for the same reason.
  simulator_.reset();
  {
    sim::Simulator untrusted{simulator_options(KALDO_TEST_PKI_DIR, "untrusted-server")};
    ASSERT_TRUE(untrusted.start());
    untrusted.set_scenario(sim::Scenario::happy(agent_package()));
    auto run = installer({"-c", "X"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err.rfind("Fehler: Anfrage fehlgeschlagen: ", 0), 0u) << run.err;
    // The handshake fails before any HTTP is sent, so the code in the URL never reaches this
    // server.
    EXPECT_TRUE(untrusted.requests().empty());
  }
  simulator_ = std::make_unique<sim::Simulator>(simulator_options(KALDO_TEST_PKI_DIR, "server"));
  ASSERT_TRUE(simulator_->start());
}

// Each of these waits out one 30 s limit.
TEST_F(FailingStep, TimeLimitsForHeadAndBody) {
  // The first delay of 32 s passes the 30 s limit by itself. In the body rows each pause lasts
  // only 3 s, so the limit must cover the whole body and not the silence between pieces: at 4
  // bytes every 3 s, about 40 bytes arrive in time.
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

// The activation code is a secret: whichever way it is given and however the lookup fails, no
// output line holds it in any form, and where a message names a URL that held it, "***" stands in
// its place.
class SecretCode : public SimulatorTest {
 protected:
  // What answers on the ports: the shared simulator, nothing at all, or a simulator whose
  // certificate the installer does not accept.
  enum class Service { simulator, down, untrusted };

  struct Case {
    std::string name;
    Service service;
    // Applies to the shared simulator only; run_against() gives the untrusted one a happy scenario
    // of its own.
    std::function<void(sim::Scenario&)> scenario;
    std::vector<std::string> out;
    std::string err;   // the start of the one error line
    std::string kind;  // in the error line: shows which failure it was
    std::string url;   // the URL the error line names, masked; empty when it names none
    // False runs the case with the first input only, for cases that take long.
    bool every_input = true;
  };

  // Runs the installer against `service`; the shared simulator is back afterwards.
  RunResult run_against(Service service, const std::vector<std::string>& args,
                        const std::optional<std::string>& input) {
    if (service == Service::simulator) return installer(args, {}, input);
    auto scenario = sim::Scenario::happy(agent_package());
    // Both remaining services need the ports free: one so that connections are refused, the other
    // to bind them itself.
    simulator_.reset();
    std::optional<sim::Simulator> untrusted;
    if (service == Service::untrusted) {
      untrusted.emplace(simulator_options(KALDO_TEST_PKI_DIR, "untrusted-server"));
      EXPECT_TRUE(untrusted->start()) << "the untrusted simulator cannot start";
      untrusted->set_scenario(scenario);
    }
    auto run = installer(args, {}, input);
    // Must come before the restart below, because both simulators use the same ports.
    untrusted.reset();
    // The new simulator does not have the earlier scenario. The loop in the test sets one before
    // each run, so nothing else has to be restored.
    simulator_ = std::make_unique<sim::Simulator>(simulator_options(KALDO_TEST_PKI_DIR, "server"));
    EXPECT_TRUE(simulator_->start()) << "the simulator cannot start again";
    return run;
  }
};

TEST_F(SecretCode, NoFormOfTheCodeInAnyOutputLine) {
  fake_package_tools(true);
  // Lower case, an umlaut and an ß, so that every form differs from the others.
  const std::string typed = "kq7z-wp4m-\u00e49xr-\u00df3vh";
  // Upper case turns ä into Ä and ß into SS. In UTF-8 the Ä is the two bytes C3 84, hence %C3%84
  // in the encoded form below.
  const std::string normalized = "KQ7Z-WP4M-\u00c49XR-SS3VH";
  const std::string encoded = "KQ7Z-WP4M-%C3%849XR-SS3VH";
  const std::string encoded_lower = "KQ7Z-WP4M-%c3%849XR-SS3VH";
  // The last two forms leave out the umlaut: once without dashes, once grouped in fours again, as
  // a tidied code might look.
  const std::vector<std::string> forms = {typed,         normalized,         encoded,
                                          encoded_lower, "KQ7ZWP4M9XRSS3VH", "KQ7Z-WP4M-9XRS-S3VH"};
  const std::string base_path = "/device/v1/deviceinstaller/";
  const std::string lookup_url = std::string{"https://"} + KALDO_TEST_HOST_PROD + base_path + "***";
  // The lookup is the first request, so a run that fails there has printed only the first progress
  // line.
  const std::vector<std::string> checking = {kProgress[0]};

  const std::string code_file = (scratch_ / "code").string();
  // Blanks, a carriage return and a second line surround the code, so masking has to work with the
  // cleaned code and not with the raw text.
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
         // Names under .invalid are reserved and never resolve. The service itself puts the code
         // into the new address here, so masking must also cover URLs the installer did not build.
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
         // Here the code stands in the query and its hex digits are in lower case; a search for
         // the installer's own encoding alone would miss it.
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
         // The device name is the one value of this table that is printed as progress, so the
         // masking has to cover standard output too.
         s.lookup.body =
             json{{"id", "inst-4711"}, {"deviceType", "Notebook"}, {"deviceName", normalized}}
                 .dump();
         // Ends the run with an error line, which the shared checks below expect from each case.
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
      // Set anew for each run, also because run_against() may have replaced the simulator in the
      // previous one.
      simulator().set_scenario(scenario);
      auto run = run_against(c.service, input.args, input.stdin_text);
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(lines(run.out), c.out);
      auto err = lines(run.err);
      ASSERT_EQ(err.size(), 1u) << run.err;
      EXPECT_EQ(err[0].rfind("Fehler: " + c.err, 0), 0u) << err[0];
      // An empty `kind` is found at position 0, so rows without one pass this check.
      EXPECT_NE(err[0].find(c.kind), std::string::npos) << err[0];
      if (!c.url.empty()) {
        EXPECT_NE(err[0].find("(" + c.url + ")"), std::string::npos) << err[0];
      }
      for (const auto& form : forms) {
        // Both sides are lowered, so one comparison covers each form in whatever case its ASCII
        // letters and hex digits are printed.
        EXPECT_EQ(lower_ascii(run.out + run.err).find(lower_ascii(form)), std::string::npos)
            << "the code as " << form << " in:\n"
            << run.out << run.err;
      }
      if (!c.every_input) break;
    }
  }
}

TEST_F(FailingStep, SlowButTimelyBodiesAreRead) {
  // 25 s to the head and 25 s for the body: each wait is within its own limit.
  fake_package_tools(true);
  auto scenario = sim::Scenario::happy(agent_package());
  // Head and body together take about 50 s. A single 30 s limit over the whole request would fail
  // here.
  scenario.lookup.head_delay = 25s;
  scenario.lookup.chunk_size = 16;
  scenario.lookup.chunk_delay = 4s;
  simulator().set_scenario(scenario);
  auto run = installer({"-c", "X"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

}  // namespace
}  // namespace kaldo::e2e

namespace kaldo::e2e {
namespace {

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
  // Nothing arrived, so the installer did not fall back to a direct connection when the proxy
  // failed.
  EXPECT_TRUE(simulator().requests().empty());

  auto exempt = via_dead_proxy;
  // Only this variable differs from the first run, so the success below is due to the exemption.
  exempt["NO_PROXY"] = "localhost";
  EXPECT_EQ(installer({"-c", "X"}, exempt).exit_code, 0);
}

}  // namespace
}  // namespace kaldo::e2e
