// The root step of an enrolment as another user or the caller's environment could steer it: where
// root copies the package, what it says when the copy fails, and which variables reach it.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "harness.hpp"

namespace kaldo::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kCopyDir = "/var/cache/kaldo-device-installer";
const std::string kDeviceIdFile = "/opt/KALDO/DeviceInstaller/device-id";
const std::string kFailed = "Fehler: Installer beendete sich mit Exit-Code 1.\n";

// Each test gets a /var/cache of its own, in a mount namespace of its own, so that it can make
// root's copy place unsafe or small without touching the machine's.
class RootStep : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    if (HasFatalFailure()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "a mount namespace: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << "making / private: " << std::strerror(errno);
    ASSERT_EQ(::mount("tmpfs", "/var/cache", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0)
        << "a private /var/cache: " << std::strerror(errno);
  }
  void TearDown() override {
    ::umount2(kCopyDir.c_str(), MNT_DETACH);
    ::umount2("/var/cache", MNT_DETACH);
    SimulatorTest::TearDown();
  }

  // Package tools that log, with `id` and pkexec as in a run as root or as a user.
  void tools(bool through_pkexec) {
    fake_package_tools(!through_pkexec);
    if (through_pkexec) {
      fake_tool("pkexec", "exec \"$@\"");
    } else {
      fs::remove(tools_ / "pkexec");
    }
  }

  std::string tools_log() const {
    return fs::exists(scratch_ / "tools.log") ? read_file(scratch_ / "tools.log") : "";
  }

  // The variables a fake package tool wrote with `env`.
  static std::map<std::string, std::string> environment_in(const std::string& dump) {
    std::map<std::string, std::string> seen;
    for (const auto& line : lines(read_file(dump))) {
      auto equals = line.find('=');
      if (equals != std::string::npos) seen[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return seen;
  }

  std::set<fs::path> copies() const {
    std::set<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it{kCopyDir, error}, end; !error && it != end; it.increment(error))
      found.insert(it->path());
    return found;
  }
};

// Through pkexec, TMPDIR is gone and the user's /tmp may be anything; run as root, TMPDIR is the
// caller's. Neither may decide where root's copy lies.
TEST_F(RootStep, ACopyPlaceOthersCanChangeIsRefusedBeforeAnyCopy) {
  const fs::perms open = fs::perms::all;
  struct Case {
    std::string name;
    std::function<void()> prepare;
    fs::path named;  // the directory the refusal names
  };
  const Case cases[] = {
      {"a link",
       [] {
         fs::create_directory("/var/cache/elsewhere");
         fs::create_directory_symlink("/var/cache/elsewhere", kCopyDir);
       },
       kCopyDir},
      {"another user's",
       [] {
         fs::create_directory(kCopyDir);
         ASSERT_EQ(::chown(kCopyDir.c_str(), 65534, 65534), 0);
       },
       kCopyDir},
      {"writable by others, not sticky",
       [&] {
         fs::create_directory(kCopyDir);
         fs::permissions(kCopyDir, open);
       },
       kCopyDir},
      {"writable by others, sticky",
       [&] {
         fs::create_directory(kCopyDir);
         fs::permissions(kCopyDir, open | fs::perms::sticky_bit);
       },
       kCopyDir},
      {"below a directory others can write", [&] { fs::permissions("/var/cache", open); },
       "/var/cache"},
  };
  for (bool through_pkexec : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (through_pkexec ? ", through pkexec" : ", as root"));
      fs::remove_all(kCopyDir);
      fs::remove_all("/var/cache/elsewhere");
      fs::permissions("/var/cache", fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
      fs::remove(kDeviceIdFile);
      fs::remove(scratch_ / "tools.log");
      simulator().clear_requests();
      tools(through_pkexec);
      c.prepare();
      const auto before = copies();
      auto run = installer({"--code", "X"});
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.err, "Verzeichnis für die Kopie des Agent-Pakets nicht sicher: " +
                             c.named.string() + "\n" + kFailed);
      EXPECT_EQ(copies(), before) << "nothing is copied";
      EXPECT_EQ(tools_log(), "") << "no package tool runs";
      EXPECT_FALSE(fs::exists(kDeviceIdFile));
      EXPECT_EQ(simulator().requests().size(), 3u) << "the installed report must not be sent";
    }
  }
}

// A full disk is not tampering: the admin is told to look at the disk.
TEST_F(RootStep, ACopyThatDoesNotFitIsNotReportedAsAChangedPackage) {
  fs::create_directory(kCopyDir);
  ASSERT_EQ(::mount("tmpfs", kCopyDir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700,size=64k"),
            0)
      << "a small copy place: " << std::strerror(errno);
  for (bool through_pkexec : {false, true}) {
    SCOPED_TRACE(through_pkexec ? "through pkexec" : "as root");
    tools(through_pkexec);
    fs::remove(scratch_ / "tools.log");
    simulator().clear_requests();
    simulator().set_scenario(sim::Scenario::happy(std::string(256 << 10, 'k')));
    auto run = installer({"--code", "X"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "Das Agent-Paket konnte nicht nach " + kCopyDir.string() +
                           " kopiert werden: No space left on device\n" + kFailed);
    EXPECT_EQ(tools_log(), "");
    EXPECT_TRUE(copies().empty()) << "the partial copy goes";
    EXPECT_EQ(simulator().requests().size(), 3u);
  }
}

// APT_CONFIG can name a dpkg of the caller's choice, LD_* a library, BASH_ENV and ENV a script:
// the root shell keeps only what the package tools need.
TEST_F(RootStep, OnlyAnAllowListOfTheCallersEnvironmentReachesTheRootShell) {
  const std::map<std::string, std::string> dropped = {
      {"APT_CONFIG", "/home/u/apt.conf"},
      {"DPKG_ADMINDIR", "/home/u/dpkg"},
      {"DPKG_FORCE", "all"},
      {"LD_LIBRARY_PATH", "/home/u/lib"},
      {"BASH_ENV", "/home/u/rc"},
      {"ENV", "/home/u/rc"},
      {"PYTHONPATH", "/home/u/py"},
      {"PYTHONSTARTUP", "/home/u/py/start.py"},
      {"PERL5LIB", "/home/u/perl"},
      {"PERL5OPT", "-Mstrict"},
      {"DEBCONF_DEBUG", "developer"},
      {"DEBCONF_DB_OVERRIDE", "File{/home/u/db}"},
      {"SHELLOPTS", "xtrace"},
      {"KALDO_SOMETHING", "x"},
  };
  const std::map<std::string, std::string> kept = {
      {"HOME", "/root"},
      {"LANG", "C.UTF-8"},
      {"LC_MESSAGES", "C.UTF-8"},
      {"TERM", "xterm-256color"},
      // The service on loopback is reached without it.
      {"https_proxy", "http://proxy.invalid:3128"},
      {"no_proxy", "localhost,127.0.0.1"},
  };
  const std::string dump = (scratch_ / "root-shell.env").string();
  for (bool through_pkexec : {false, true}) {
    SCOPED_TRACE(through_pkexec ? "through pkexec" : "as root");
    tools(through_pkexec);
    fake_tool("apt-get", "env > '" + dump + "'");
    std::map<std::string, std::string> env = dropped;
    env.insert(kept.begin(), kept.end());
    env["DEBIAN_FRONTEND"] = "readline";
    auto run = installer({"--code", "X"}, env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto seen = environment_in(dump);
    for (const auto& [name, value] : dropped) EXPECT_FALSE(seen.contains(name)) << name;
    EXPECT_FALSE(seen.contains("TMPDIR"));
    for (const auto& [name, value] : kept) EXPECT_EQ(seen[name], value) << name;
    EXPECT_EQ(seen["DEBIAN_FRONTEND"], "noninteractive");
    EXPECT_EQ(seen["PATH"], tools_.string() + ":" + std::getenv("PATH"));
  }

  // The real pkexec starts the shell with an environment of its own making, whatever it is
  // handed; maintainer scripts still must not wait for an answer.
  tools(true);
  fake_tool("pkexec", "exec env -i PATH=\"$PATH\" HOME=/root \"$@\"");
  fake_tool("apt-get", "env > '" + dump + "'");
  auto run = installer({"--code", "X"}, {{"DEBIAN_FRONTEND", "readline"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(environment_in(dump)["DEBIAN_FRONTEND"], "noninteractive");
}

}  // namespace
}  // namespace kaldo::e2e
