/*
 * Checks how machine identity is gathered and written as JSON. The fixture gives each test a
 * scratch directory, and tests that need it swap PATH for the directory's bin, so that which and
 * collect_hardware meet only the fake programs planted there. Other results of collect_hardware
 * depend on the real machine, so the tests look just at the fields they control. PATH belongs to
 * the whole process and is put back in TearDown.
 */
#include "hardware/hardware.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kaldo::hardware {
namespace {

namespace fs = std::filesystem;

class HardwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; the removal that follows
    // clears what an aborted run with the same id left behind.
    dir_ = fs::temp_directory_path() / ("kaldo-hw-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    // Copied into a string at once, because a later setenv may invalidate the pointer getenv
    // returned.
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  std::string write(const std::string& name, const std::string& content) {
    fs::path file = dir_ / name;
    // The unnamed stream closes at the end of the statement, so the content is in the file before
    // the path is handed out.
    std::ofstream{file, std::ios::binary} << content;
    return file;
  }
  // A program on a PATH of its own; `sh` is always there so the shell-based tests can run.
  void program(const std::string& name, const std::string& script) {
    // The interpreter is given by absolute path and therefore starts under the private PATH too,
    // but the script itself should then keep to shell builtins such as printf and exit.
    std::string file = write("bin/" + name, "#!/bin/sh\n" + script + "\n");
    ::chmod(file.c_str(), 0755);
  }
  // Call it once per test at most: create_symlink throws if bin/sh already exists.
  void use_private_path() {
    fs::create_symlink("/bin/sh", dir_ / "bin/sh");
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  }

  fs::path dir_;
  std::string saved_path_;
};

// Placeholders are compared as whole strings and with their case: "None" and "0" are dropped,
// "none" and "00" are real values. Bytes that are not valid UTF-8 make the value absent, whereas a
// valid é is kept.
TEST_F(HardwareTest, IdentityFilesDropPlaceholdersAfterTrimming) {
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"ABC123\n", "ABC123"},
      {"  ABC 123 \t\n", "ABC 123"},
      {"To Be Filled By O.E.M.\n", std::nullopt},
      {"Default string", std::nullopt},
      {"None\n", std::nullopt},
      {"0\n", std::nullopt},
      {"00\n", "00"},
      {"none\n", "none"},
      {"to be filled by o.e.m.", "to be filled by o.e.m."},
      {" \n\t ", std::nullopt},
      {"", std::nullopt},
      {"SN\xff\xfe", std::nullopt},
      {"Seri\u00e9", "Seri\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(read_identity_file(write("attr", c.content)), c.expected);
  }
  EXPECT_EQ(read_identity_file((dir_ / "missing").string()), std::nullopt);
}

TEST_F(HardwareTest, FilesThatOpenButCannotBeReadAreAbsent) {
  fs::create_directories(dir_ / "a-directory");
  // Nobody ever writes to this fifo, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "a-fifo").c_str(), 0600), 0);
  // 1 MiB, far more than an identity attribute holds; the result has to be absent, not a shortened
  // text.
  write("huge", std::string(1 << 20, 'x'));
  for (const char* name : {"a-directory", "a-fifo", "huge"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_identity_file((dir_ / name).string()), std::nullopt);
  }
}

TEST_F(HardwareTest, JsonKeepsKeyOrderNullsAndEscapes) {
  HardwareIds none{.serialNumber = {},
                   .biosSerialNumber = {},
                   .systemName = {},
                   .autopilotHardwareHash = {},
                   .platform = "linux-rpm"};
  EXPECT_EQ(to_json(none), R"({"serialNumber":null,"biosSerialNumber":null,"systemName":null,)"
                           R"("autopilotHardwareHash":null,"platform":"linux-rpm"})");
  HardwareIds some{.serialNumber = "S\"1\\",
                   .biosSerialNumber = "B-ä",
                   .systemName = "host",
                   .autopilotHardwareHash = {},
                   .platform = "linux-deb"};
  EXPECT_EQ(to_json(some),
            R"({"serialNumber":"S\"1\\","biosSerialNumber":"B-ä","systemName":"host",)"
            R"("autopilotHardwareHash":null,"platform":"linux-deb"})");
}

// dpkg wins when both tools exist, and Debian is also the answer when neither does; only rpm
// without dpkg gives linux-rpm.
TEST_F(HardwareTest, PlatformFollowsThePackageTools) {
  struct Case {
    bool dpkg;
    bool rpm;
    const char* expected;
  };
  use_private_path();
  for (const auto& c : {Case{true, true, "linux-deb"}, Case{false, true, "linux-rpm"},
                        Case{true, false, "linux-deb"}, Case{false, false, "linux-deb"}}) {
    SCOPED_TRACE(std::string{"dpkg="} + (c.dpkg ? "yes" : "no") + " rpm=" + (c.rpm ? "yes" : "no"));
    // remove just returns false for a missing file, so the first row needs no special case and
    // each row starts with nothing but sh.
    fs::remove(dir_ / "bin/dpkg");
    fs::remove(dir_ / "bin/rpm");
    if (c.dpkg) program("dpkg", "exit 0");
    if (c.rpm) program("rpm", "exit 0");
    auto ids = collect_hardware();
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(ids->platform, c.expected);
    EXPECT_EQ(ids->autopilotHardwareHash, std::nullopt);
  }
}

TEST_F(HardwareTest, HostNameComesFromTheProgramEvenWhenItFails) {
  use_private_path();
  // Both the blanks and exit status 3 must be ignored: output counts, success does not.
  program("hostname", "printf '  web-01 \\n'; exit 3");
  EXPECT_EQ(collect_hardware()->systemName, "web-01");

  // Without output the file is used.
  program("hostname", "exit 0");
  // Taken from the real machine through the same reader, so the comparison also holds where
  // /etc/hostname is missing and both sides are nullopt.
  std::optional<std::string> from_file = read_identity_file("/etc/hostname");
  EXPECT_EQ(collect_hardware()->systemName, from_file);
}

TEST_F(HardwareTest, MissingShellMeansDebianFamily) {
  ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  program("dpkg", "exit 0");
  program("rpm", "exit 0");
  // use_private_path is left out on purpose, so bin has no sh. The lookup itself needs the shell,
  // which is why rpm is not found although it was planted just above.
  EXPECT_FALSE(which("rpm"));
  EXPECT_EQ(collect_hardware()->platform, "linux-deb");
}

}  // namespace
}  // namespace kaldo::hardware
