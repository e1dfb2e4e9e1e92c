// The agent package's install step: packages the tools take but do not install, and the sealed
// copy that root installs.
#include <cstdlib>
#include <fstream>
#include <set>

#include "headless_fixture.hpp"

namespace kaldo::e2e {
namespace {

namespace fs = std::filesystem;

// An architecture this machine's dpkg does not accept.
std::string foreign_architecture() {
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
  fs::path top = dir / "rpmbuild";
  fs::create_directories(top / "SPECS");
  fs::path recipe = top / "SPECS" / (name + ".recipe");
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
    scenario.download.headers = {{"Content-Disposition", "attachment; filename=" + file_name}};
    simulator().set_scenario(scenario);
    simulator().clear_requests();
    auto run = installer({"--code", "X"}, {{"PATH", tools_.string() + ":" + std::getenv("PATH")}});
    EXPECT_EQ(run.exit_code, 1);
    // The package tools' own output follows the progress lines.
    EXPECT_EQ(first_lines(run.out, kProgress.size()), kProgress);
    EXPECT_EQ(run.out.find(kDone), std::string::npos);
    auto err = lines(run.err);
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
    EXPECT_EQ(run_program({"/usr/bin/rpm", "--root", root.string(), "--initdb"}, {}).exit_code, 0);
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
    EXPECT_EQ(run_program({"/usr/bin/dpkg", "--audit"}, {}).out, "");
    for (std::string package : {"kaldo-test-agent-dep", "kaldo-test-agent-arch"}) {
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
    fs::remove_all(downloads_);
    fs::create_directories(downloads_);
    fs::remove(kDeviceIdFile);
    run_program({"/usr/bin/dpkg", "-r", "kaldo-demo-agent", "kaldo-test-agent-swap"}, {});
    if (through_pkexec) {
      fake_tool("id", "echo 1000");
      // The root step does not get TMPDIR: the downloads' place is named here.
      fake_tool("pkexec", "f=$(ls -d '" + downloads_.string() + "'/kaldo-agent-*/*)\n" + tamper +
                              "\nexec timeout 120 \"$@\"");
    } else {
      fs::remove(tools_ / "id");
      fs::remove(tools_ / "pkexec");
    }
    return installer({"--code", "X"});
  }

  void expect_refused(const RunResult& run) {
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(lines(run.out), kProgress);
    EXPECT_EQ(run.err,
              "Das Agent-Paket wurde nach dem Download verändert.\n"
              "Fehler: Installer beendete sich mit Exit-Code 1.\n");
    EXPECT_EQ(simulator().requests().size(), 3u) << "the installed report must not be sent";
    EXPECT_FALSE(fs::exists(kDeviceIdFile)) << "nothing is written before the package is verified";
    EXPECT_EQ(copies(), copies_before_);
  }

  fs::path downloaded_file() const {
    for (const auto& entry : fs::recursive_directory_iterator(downloads_)) {
      if (entry.is_regular_file() &&
          entry.path().parent_path().filename().string().starts_with("kaldo-agent-"))
        return entry.path();
    }
    return {};
  }

  std::set<fs::path> copies_before_;
};

struct Tampering {
  std::string name;
  std::string shell;  // acts on "$f"; {other} is another valid package
};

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
  if (auto at = shell.find("{other}"); at != std::string::npos)
    shell.replace(at, 7, other.string());
  return shell;
}

TEST_F(SealedPackage, ChangedDebianPackagesAreNotInstalled) {
  if (!is_root()) GTEST_SKIP() << "installing a package needs root";
  build_deb(scratch_, "kaldo-test-agent-swap", "Architecture: all\n");
  const fs::path other = scratch_ / "kaldo-test-agent-swap.deb";
  for (const auto& t : kTampering) {
    SCOPED_TRACE(t.name);
    expect_refused(enrol(agent_package(), "kaldo-agent.deb", true, with_other(t.shell, other)));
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
  const std::string garble =
      "for f in '" + downloads_.string() + "'/kaldo-agent-*/*; do printf garbage > \"$f\"; done";
  fake_tool("apt-get", garble + "\nexec /usr/bin/apt-get \"$@\"");
  fs::path root = private_rpm_root(garble);
  const std::string rpm = build_rpm(scratch_, "kaldo-test-agent", "");
  for (bool through_pkexec : {false, true}) {
    SCOPED_TRACE(through_pkexec ? "through pkexec" : "as root");
    auto deb = enrol(agent_package(), "kaldo-agent.deb", through_pkexec);
    EXPECT_EQ(deb.exit_code, 0) << deb.err;
    EXPECT_EQ(lines(deb.out).back(), kDone);
    EXPECT_EQ(read_file(kDeviceIdFile), "dev-0815");
    EXPECT_EQ(run_program({"/usr/bin/dpkg-query", "-W", "-f=${db:Status-Status} ${Version}",
                           "kaldo-demo-agent"},
                          {})
                  .out,
              "installed 1.0");
    EXPECT_EQ(read_file(downloaded_file()), "garbage");
    EXPECT_EQ(copies(), copies_before_);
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

}  // namespace
}  // namespace kaldo::e2e
