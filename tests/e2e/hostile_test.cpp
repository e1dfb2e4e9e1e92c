// The real binary started the way cron, systemd units, config management or a vendor agent may
// start it: inherited signal settings, descriptors, limits and odd temporary directories. Each
// ends in its own message or a sound result: no crash, no false success, no stray file.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "harness.hpp"

namespace kaldo::e2e {
namespace {

namespace fs = std::filesystem;

// Compared with the last line of standard output only, so the progress lines printed before it do
// not matter.
const std::string kDone = "Fertig — das Gerät wird zu deinem KALDO-Account hinzugefügt.";

// Runs the installer through the launcher with a PATH that begins with links to one probe program
// in place of the system's tools. A test calls probing_tools() first, then launch(), and then
// reads what the tools left behind: descriptors and signal masks through probe(), their arguments
// in tools.log.
class Hostile : public SimulatorTest {
 protected:
  // Every program the installer starts records its descriptors and signal state, then logs its
  // arguments and acts as told: `id` says root, `hostname` names the host, apt-get does `apt_get`.
  void probing_tools(const std::string& apt_get = "exit 0") {
    fs::path probes = scratch_ / "probe";
    // The same directory goes to the probes as KALDO_PROBE_DIR in launch(), so the two paths must
    // stay equal.
    fs::create_directories(probes);
    for (const std::string tool :
         {"id", "hostname", "apt-get", "dpkg", "dpkg-deb", "dpkg-query", "dnf", "yum", "rpm"}) {
      // An old record would let a tool that did not run this time pass with an earlier run's data.
      // The shared tools.log is not cleared here, so a test that looks for a missing entry removes
      // it itself.
      fs::remove(probes / (tool + ".probe"));
      std::string body =
          "echo \"" + tool + " $*\" >> '" + (scratch_ / "tools.log").string() + "'\n";
      if (tool == "id") body += "echo 0\n";
      if (tool == "hostname") body += "echo probe-host\n";
      // Comes after the log line, so a call is on record even when the given text is `exit 100`.
      if (tool == "apt-get") body += apt_get + "\n";
      if (tool == "dpkg-deb") body += kInstalledPackage + "\n";
      if (tool == "dpkg-query") body += kPackageState + "\n";
      std::ofstream{probes / (tool + ".sh")} << body;
      // create_symlink throws when the name exists, so the link of an earlier call has to go
      // first. Removing a link leaves the probe program behind it alone.
      fs::remove(tools_ / tool);
      fs::create_symlink(KALDO_TEST_FD_PROBE, tools_ / tool);
    }
  }

  // The record holds one line per open descriptor, such as "0 -> /dev/null", and the lines
  // starting with "Sig" for the signal masks.
  std::string probe(const std::string& tool) {
    return read_file(scratch_ / "probe" / (tool + ".probe"));
  }

  // Builds the whole command line around the options: launch({"--stray-fds"}) runs the launcher
  // with `--stray-fds -- INSTALLER --code X`. The "--" must stand between the two halves, since
  // the launcher rejects an option it does not know.
  RunResult launch(std::vector<std::string> options,
                   std::vector<std::string> args = {"--code", "X"},
                   std::map<std::string, std::string> env = {}) {
    options.insert(options.begin(), KALDO_TEST_HOSTILE_LAUNCH);
    options.push_back("--");
    options.push_back(KALDO_TEST_INSTALLER);
    options.insert(options.end(), args.begin(), args.end());
    // Set only when the test gave none, so a test can pass a TMPDIR of its own, even a relative
    // one.
    if (!env.contains("TMPDIR")) env["TMPDIR"] = downloads_;
    // The fake tools come first and hide the real ones. The rest of the caller's PATH stays for
    // everything that has no fake.
    if (!env.contains("PATH")) env["PATH"] = tools_.string() + ":" + std::getenv("PATH");
    env["KALDO_PROBE_DIR"] = (scratch_ / "probe").string();
    return run_program(options, env);
  }

  // Looks at all requests since the last clear_requests(), so a test with several runs must clear
  // them in between, or an earlier report counts for a later run.
  bool reported() const {
    auto requests = simulator().requests();
    return std::ranges::any_of(requests,
                               [](const auto& r) { return r.target.ends_with("/installed"); });
  }

  // Descriptors the tool had besides 0-2, as "fd -> target".
  std::vector<std::string> extra_descriptors(const std::string& tool) {
    std::vector<std::string> extra;
    for (const auto& line : lines(probe(tool))) {
      // Has to come before the conversion, because std::stoi throws on a line that does not start
      // with a number.
      if (line.starts_with("Sig")) continue;
      // std::stoi stops at the first character that is no digit: "5 -> /dev/null" gives 5 and is
      // kept, "2 -> ..." gives 2 and is not.
      if (std::stoi(line) > 2) extra.push_back(line);
    }
    return extra;
  }

  // Joins the mask lines in the record's order, so that one comparison covers blocked and ignored
  // signals. In a mask, bit n-1 stands for signal n: signals 32 and 33 together read 180000000 in
  // hexadecimal.
  std::string signal_state(const std::string& tool) {
    std::string state;
    for (const auto& line : lines(probe(tool))) {
      if (line.starts_with("Sig")) state += line + "\n";
    }
    return state;
  }
};

// An ignored SIGCHLD survives exec. The kernel then reaps children by itself and waitpid fails
// with ECHILD, so the exit status of a failed package tool would be lost. The first run needs that
// status, and the second shows that a real success still counts as one.
TEST_F(Hostile, IgnoredSigchldNeverTurnsAFailureIntoSuccess) {
  probing_tools("exit 100");
  auto failed = launch({"--ignore-sigchld"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "Fehler: Installer beendete sich mit Exit-Code 100.\n");
  EXPECT_FALSE(reported()) << "the installed report must not be sent";

  // Without this, reported() below would also see the first run's requests.
  simulator().clear_requests();
  probing_tools();
  auto done = launch({"--ignore-sigchld"});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(lines(done.out).back(), kDone);
  EXPECT_TRUE(reported());
}

// Each hostile start must leave the children in the same state as the plain one, so all cases
// share the same expectations.
TEST_F(Hostile, ChildrenGetOnlyStandardDescriptorsAndDefaultSignals) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"plain", {}},
      {"stray descriptors", {"--stray-fds"}},
      {"signals ignored and blocked", {"--ignore-signals", "--block-signals"}},
      {"standard input closed", {"--close-stdin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probing_tools();
    auto run = launch(c.options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    for (const std::string tool : {"id", "hostname", "apt-get"}) {
      SCOPED_TRACE(tool);
      // Stops here when the record is missing: without any lines, extra_descriptors() would return
      // an empty list and the next check would pass for a tool that never ran.
      ASSERT_TRUE(fs::exists(scratch_ / "probe" / (tool + ".probe")))
          << "the installer did not run " << tool;
      // Compares with an empty list instead of asking for emptiness, so that a failure prints the
      // stray descriptors and their targets.
      EXPECT_EQ(extra_descriptors(tool), std::vector<std::string>{});
      // glibc's posix_spawn leaves its own two internal signals (32 and 33) ignored in every child.
      EXPECT_EQ(signal_state(tool), "SigBlk:\t0000000000000000\nSigIgn:\t0000000180000000\n");
    }
    // Even with its own standard input closed, the package tool gets a usable one.
    EXPECT_EQ(lines(probe("apt-get"))[0], "0 -> /dev/null");
  }
}

// Both mounts fail while the package is being written: the small one runs full partway, the
// read-only one takes nothing. The error must carry the system's reason, and the installation must
// not begin.
TEST_F(Hostile, TemporaryDirectoriesThatCannotTakeThePackage) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  struct Case {
    std::string name;
    std::string tmpfs_options;
    std::string error;
  };
  const Case cases[] = {
      {"full", "size=1m", "Fehler: Schreibfehler: No space left on device (os error 28)\n"},
      {"read-only", "ro,size=1m", "Fehler: Schreibfehler: Read-only file system (os error 30)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probing_tools();
    // The log grows over all cases, and the search for apt-get below must see this run only.
    fs::remove(scratch_ / "tools.log");
    simulator().clear_requests();
    auto scenario = sim::Scenario::happy(agent_package());
    // Replaces the happy scenario's package by 4u << 20 = 4,194,304 generated bytes, four times
    // what the 1 MiB tmpfs can hold.
    scenario.download = {
        .headers = {{"Content-Disposition", "attachment; filename=kaldo-agent.deb"}},
        .generated_size = 4u << 20};
    simulator().set_scenario(scenario);
    // The launcher splits this at the first colon, takes a leading "ro" as the read-only mount
    // flag and hands the rest, here "size=1m", to tmpfs.
    auto run = launch({"--tmpfs", downloads_.string() + ":" + c.tmpfs_options});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, c.error);
    EXPECT_EQ(read_file(scratch_ / "tools.log").find("apt-get"), std::string::npos)
        << "nothing may be installed";
    EXPECT_FALSE(reported());
    // The test process sees the directory beneath the mount, so this also shows that nothing was
    // written there before or beside the tmpfs.
    EXPECT_TRUE(fs::is_empty(downloads_))
        << "the tmpfs lived in the installer's own mount namespace";
  }
}

// The name starts with a dash on purpose: passed on as it is, "-rel/..." would look like an option
// to a tool, while an absolute path cannot.
TEST_F(Hostile, RelativeTemporaryDirectoryBecomesAbsolute) {
  probing_tools();
  fs::create_directories(scratch_ / "-rel");
  // The launcher changes directory before it starts the installer, so "-rel" resolves below the
  // scratch directory.
  auto run = launch({"--chdir", scratch_.string()}, {"--code", "X"}, {{"TMPDIR", "-rel"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The download went to the directory below the working directory.
  bool downloaded = false;
  // Searches at every depth, so the test does not depend on the names of directories the installer
  // creates in between.
  for (const auto& entry : fs::recursive_directory_iterator(scratch_ / "-rel"))
    downloaded = downloaded || entry.path().filename() == "kaldo-agent.deb";
  EXPECT_TRUE(downloaded);
  // The path checked below stops at "kaldo-install-", so what follows it may differ from run to
  // run.
  std::string installs = read_file(scratch_ / "tools.log");
  // Root's copy of the package lies in root's own place, whatever TMPDIR says.
  EXPECT_NE(installs.find("apt-get -o DPkg::Lock::Timeout=600 install -y "
                          "/var/cache/kaldo-device-installer/kaldo-install-"),
            std::string::npos)
      << installs;
}

// Both announced lengths are far above the 768 MiB the process may map, and only ten bytes follow.
// The lookup has to end as a cut transfer, the download as a failed allocation, and neither may
// crash.
TEST_F(Hostile, AddressSpaceLimitMeetsHugeAnnouncedLengths) {
#ifdef KALDO_SANITIZED
  GTEST_SKIP() << "the sanitizer's shadow memory cannot live under an address-space limit";
#endif
  struct Case {
    std::string name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*scenario)(sim::Scenario&);
    std::string error_start;
  };
  const Case cases[] = {
      {"lookup",
       [](sim::Scenario& s) {
         // Announces 2^40 bytes, one TiB, and drops the connection after ten.
         s.lookup = {.generated_size = std::uint64_t{1} << 40, .drop_after = 10};
       },
       "Fehler: Ungültige Antwort: transfer closed with "},
      {"download",
       [](sim::Scenario& s) {
         // The 64-bit type is needed: 4 << 30 is 2^32, which no longer fits into 32 bits.
         s.download = {.generated_size = std::uint64_t{4} << 30, .drop_after = 10};
       },
       "Fehler: Download abgebrochen: Cannot allocate memory (os error 12)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probing_tools();
    auto scenario = sim::Scenario::happy(agent_package());
    c.scenario(scenario);
    simulator().set_scenario(scenario);
    // 768u << 20 is 805,306,368 bytes. The launcher sets it as both soft and hard limit.
    auto run = launch({"--as-limit", std::to_string(768u << 20)});
    EXPECT_EQ(run.exit_code, 1);
    // Compares the start only, as the rest of the message can hold byte counts.
    EXPECT_TRUE(run.err.starts_with(c.error_start)) << run.err;
    // A single line means that no runtime's abort message came along with the error.
    EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
  }
}

// Path normalisation removes dot segments: "/device/v1/deviceinstaller/.." would become
// "/device/v1/", a different resource. Percent-encoded, the code has to reach the server as one
// segment.
TEST_F(Hostile, DotSegmentCodesStayOneSegmentBelowTheBase) {
  const std::pair<std::string, std::string> cases[] = {
      {"..", "/device/v1/deviceinstaller/%2E%2E"},
      {".", "/device/v1/deviceinstaller/%2E"},
  };
  auto scenario = sim::Scenario::happy(agent_package());
  // A 404 ends the run after the lookup, so there is exactly one request whose target can be
  // checked.
  scenario.lookup = {.status = 404};
  simulator().set_scenario(scenario);
  for (const auto& [code, target] : cases) {
    SCOPED_TRACE(code);
    simulator().clear_requests();
    auto run = installer({"--code", code});
    EXPECT_EQ(run.exit_code, 1);
    auto requests = simulator().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, target);
  }
}

}  // namespace
}  // namespace kaldo::e2e

namespace kaldo::e2e {
namespace {

namespace fs = std::filesystem;

// A real system path, not one below the scratch directory. Both levels matter, since whoever can
// write to the parent can replace the directory inside it.
const fs::path kInstallParent = "/opt/KALDO";
const fs::path kInstallDir = "/opt/KALDO/DeviceInstaller";

// Does not follow a link, so a planted link is never mistaken for its target. The mask keeps the
// sticky bit along with the usual nine permission bits.
fs::perms mode_of(const fs::path& path) {
  return fs::symlink_status(path).permissions() & fs::perms::mask;
}

// lchown changes a link itself rather than its target. A failed assertion leaves only this helper:
// the test is marked as failed but runs on.
void chown_to_nobody(const fs::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path;
}

// As root, a temporary directory that another user can change is refused before the first
// request: that user could swap root's private directory, and the package in it, before the
// installation.
TEST_F(Hostile, ATemporaryDirectoryAnotherUserCanChangeIsRefusedBeforeAnyRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "the check guards root runs only";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;  // given the scratch directory
    std::string tmpdir;                            // relative to the scratch directory
    std::string chdir;                             // relative to the scratch directory, or none
    std::string unsafe;                            // the refused directory, or "" when accepted
    std::string problem;
  };
  const Case cases[] = {
      {"owned by another user",
       [](const fs::path& s) {
         fs::create_directories(s / "home/tmp");
         // Only the parent changes hands, while home/tmp stays root's. That must be enough for a
         // refusal, because the owner of a directory can rename or replace what lies in it.
         chown_to_nobody(s / "home");
       },
       "home/tmp", "", "home", "gehört nicht root"},
      {"the directory itself another user's",
       [](const fs::path& s) {
         fs::create_directories(s / "own");
         chown_to_nobody(s / "own");
       },
       "own", "", "own", "gehört nicht root"},
      {"writable by others",
       [](const fs::path& s) {
         fs::create_directories(s / "shared/tmp");
         // Sets the mode to 0777 without the sticky bit, so any user could rename the entries
         // inside.
         fs::permissions(s / "shared", fs::perms::all);
       },
       "shared/tmp", "", "shared", "ist für andere beschreibbar"},
      {"writable by the group",
       [](const fs::path& s) {
         fs::create_directories(s / "group");
         // Adds one bit to the existing mode and leaves the others alone, so group write access by
         // itself must be enough for a refusal.
         fs::permissions(s / "group", fs::perms::group_write, fs::perm_options::add);
       },
       "group", "", "group", "ist für andere beschreibbar"},
      {"relative, in another user's working directory",
       [](const fs::path& s) {
         fs::create_directories(s / "home/tmp");
         chown_to_nobody(s / "home");
       },
       "tmp", "home", "home", "gehört nicht root"},
      {"a link into another user's directory",
       [](const fs::path& s) {
         fs::create_directories(s / "home/tmp");
         chown_to_nobody(s / "home");
         // The link itself lies in root's directory. Only a check that resolves it finds the other
         // user's directory behind it.
         fs::create_directory_symlink(s / "home/tmp", s / "link");
       },
       "link", "", "home", "gehört nicht root"},
      {"sticky and writable by all, like /tmp",
       [](const fs::path& s) {
         fs::create_directories(s / "sticky");
         // In a sticky directory, only an entry's owner, the directory's owner or root can rename
         // or remove the entry. Others therefore cannot swap root's private directory, and the run
         // is accepted.
         fs::permissions(s / "sticky", fs::perms::all | fs::perms::sticky_bit);
       },
       "sticky", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path base = scratch_ / "case";
    // Starts each case from nothing, as several cases use the name "home" with different owners in
    // mind.
    fs::remove_all(base);
    fs::create_directories(base);
    c.prepare(base);
    probing_tools();
    fs::remove(scratch_ / "tools.log");
    simulator().clear_requests();
    std::vector<std::string> options;
    if (!c.chdir.empty()) options = {"--chdir", (base / c.chdir).string()};
    // With a chdir, TMPDIR stays relative ("tmp") and the launcher's working directory completes
    // it.
    std::string tmpdir = c.chdir.empty() ? (base / c.tmpdir).string() : c.tmpdir;
    auto run = launch(options, {"--code", "X"}, {{"TMPDIR", tmpdir}});
    if (c.unsafe.empty()) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_TRUE(reported());
      continue;
    }
    // The message names TMPDIR made absolute but not resolved, and then the offending directory:
    // in the link case the first is BASE/link and the second BASE/home.
    std::string shown = c.chdir.empty() ? tmpdir : (base / c.chdir / c.tmpdir).string();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Fehler: Schreibfehler: Temporäres Verzeichnis " + shown +
                           " ist für root nicht sicher: " + (base / c.unsafe).string() + " " +
                           c.problem + "\n");
    EXPECT_TRUE(simulator().requests().empty()) << "nothing may be activated";
    // Stricter than a search for apt-get: not even `id` or `hostname` may have run.
    EXPECT_FALSE(fs::exists(scratch_ / "tools.log")) << "no program may run";
  }
}

// The caller's umask and what an earlier run under it left must never let another user steer
// where root writes the device id.
class InstallDirectory : public Hostile {
 protected:
  void SetUp() override {
    // The base comes first, since TearDown() also runs after a skip and expects a fixture that was
    // set up.
    Hostile::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the device-id file lives under /opt";
    fs::remove_all(kInstallParent);
  }
  void TearDown() override {
    // After a skip this runs without root's rights. The error_code keeps a failed removal from
    // throwing.
    std::error_code ignored;
    fs::remove_all(kInstallParent, ignored);
    Hostile::TearDown();
  }
};

// What an earlier run, or another user, left under /opt/KALDO.
struct LeftBehind {
  std::string name;
  std::function<void()> left_behind;
};

// The second case starts from directories that are root's own but open to everyone. They have to
// be repaired, not just accepted, and the planted link must not lead root's write elsewhere.
TEST_F(InstallDirectory, IsRootsAndNotWritableByOthersWhateverTheUmask) {
  fs::path victim = scratch_ / "victim";
  const LeftBehind cases[] = {
      {"first run", [] {}},
      {"left writable by an earlier run, with a planted link",
       [&] {
         fs::create_directories(kInstallDir);
         fs::permissions(kInstallParent, fs::perms::all);
         fs::permissions(kInstallDir, fs::perms::all);
         std::ofstream{victim} << "keep";
         // A plain open for writing would follow this link and overwrite the victim.
         fs::create_symlink(victim, kInstallDir / "device-id");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kInstallParent);
    c.left_behind();
    probing_tools();
    // With umask 000 no permission bit is masked out, so a directory created with mode 0777 really
    // gets it. The modes below must therefore be set explicitly.
    auto run = launch({"--umask", "000"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(mode_of(kInstallParent), fs::perms(0755));
    EXPECT_EQ(mode_of(kInstallDir), fs::perms(0755));
    // symlink_status sees the link itself, so this passes only if a real file has taken its place.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kInstallDir / "device-id")));
    EXPECT_EQ(mode_of(kInstallDir / "device-id"), fs::perms(0644));
    EXPECT_EQ(read_file(kInstallDir / "device-id"), "dev-0815");
    // Only the second case creates this file.
    if (fs::exists(victim)) {
      EXPECT_EQ(read_file(victim), "keep") << "written through the link";
    }
  }
}

// Unlike a directory of root's with loose permissions, these two are not repaired: the installer
// has to stop without touching them.
TEST_F(InstallDirectory, ALinkOrAnotherUsersDirectoryIsRefused) {
  fs::path elsewhere = scratch_ / "elsewhere";
  const LeftBehind cases[] = {
      {"a link to another directory",
       [&] {
         fs::create_directories(kInstallParent);
         fs::create_directories(elsewhere);
         // Mode 01777 works as a marker: a chmod through the link would change it, and the check
         // at the end of the loop would notice.
         fs::permissions(elsewhere, fs::perms::all | fs::perms::sticky_bit);
         fs::create_directory_symlink(elsewhere, kInstallDir);
       }},
      {"another user's directory",
       [&] {
         fs::create_directories(kInstallDir);
         chown_to_nobody(kInstallDir);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kInstallParent);
    c.left_behind();
    probing_tools();
    fs::remove(scratch_ / "tools.log");
    simulator().clear_requests();
    auto run = launch({});
    EXPECT_EQ(run.exit_code, 1);
    auto err = lines(run.err);
    // Must be an assertion, as both elements are read next. The first line gives the reason, the
    // second the exit code 1 that followed from it.
    ASSERT_EQ(err.size(), 2u) << run.err;
    EXPECT_EQ(err[0], "Installationsverzeichnis nicht sicher: /opt/KALDO/DeviceInstaller");
    EXPECT_EQ(err[1], "Fehler: Installer beendete sich mit Exit-Code 1.");
    // Other tools may have run by now, so only apt-get is looked for.
    EXPECT_EQ(read_file(scratch_ / "tools.log").find("apt-get"), std::string::npos)
        << "nothing may be installed";
    EXPECT_FALSE(reported());
    // fs::exists follows links, so in the first case this also shows that no device-id was written
    // into the link's target.
    EXPECT_FALSE(fs::exists(kInstallDir / "device-id"));
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(mode_of(elsewhere), fs::perms::all | fs::perms::sticky_bit);
    }
  }
}

}  // namespace
}  // namespace kaldo::e2e
