// Runs the real installer binary against the in-process device-service simulator.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim.hpp"

namespace kaldo::e2e {

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Starts `argv` (argv[0] is the program path) with the current environment plus `env`
// (an empty value removes the variable), stdin from /dev/null or a pipe that holds `input`
// and is then closed, and captures both streams.
RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env,
                      const std::optional<std::string>& input = std::nullopt);

std::string read_file(const std::filesystem::path& path);
std::vector<std::string> lines(const std::string& text);
// `text` with A to Z as a to z, so that a search finds a secret whatever the case of its letters
// and of its %XX.
std::string lower_ascii(std::string text);

// The simulator on the build's three loopback service ports, shared by a test suite; each test
// starts with the happy scenario, no recorded requests and a private scratch directory. With
// KALDO_TEST_PRIVATE_MACHINE=1 (the test run sets it for the tests that install nothing for real)
// the process first gets a loopback and an /opt of its own, so those ports and /opt/KALDO are
// its alone.
// A suite set-up that fails records why in suite_error_, and SetUp() fails each test with it:
// an assertion in SetUpTestSuite would make GoogleTest skip them all, which ctest counts as green.
class SimulatorTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override;
  void TearDown() override;

  static sim::Simulator& simulator() { return *simulator_; }
  static std::string agent_package();

  // Runs the installer with TMPDIR in the scratch directory and the fake tools first on PATH,
  // without SUDO_UID, SUDO_GID and SUDO_USER unless `env` gives them, through launcher_ when one
  // is set.
  RunResult installer(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                      const std::optional<std::string>& input = std::nullopt);
  // A shell script on the fake tools PATH.
  void fake_tool(const std::string& name, const std::string& body);
  // Package tools that succeed without touching the machine; `id` reports root or not.
  void fake_package_tools(bool root);

  std::filesystem::path scratch_;
  std::filesystem::path tools_;
  std::filesystem::path downloads_;
  // A program and its arguments that start the installer, which follows them with its own.
  std::vector<std::string> launcher_;

  static std::unique_ptr<sim::Simulator> simulator_;
  static std::optional<std::string> suite_error_;
};

// A .deb built for the test as `dir`/`name`.deb: `fields` go into its control file. Returns its
// bytes.
std::string build_deb(const std::filesystem::path& dir, const std::string& name,
                      const std::string& fields);

// Fake `dpkg-deb --field ARCHIVE FIELD...` and `dpkg-query` bodies for a package that installed;
// like the real one, dpkg-deb prints a lone field's value, and several fields with their names.
inline const std::string kInstalledPackage =
    "shift 2; for f; do case $f in Package) v=kaldo-demo-agent ;; Version) v=1.0 ;; *) continue ;; "
    "esac; if [ $# -gt 1 ]; then echo \"$f: $v\"; else echo \"$v\"; fi; done";
inline const std::string kPackageState = "echo 'installed 1.0'";

sim::Options simulator_options(const std::string& pki_dir, const std::string& cert_prefix);

}  // namespace kaldo::e2e
