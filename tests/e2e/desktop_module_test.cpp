// The desktop mode is loaded on demand from inside the executable; the headless mode must not
// need GTK or WebKit at all.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"

namespace kaldo::e2e {
namespace {
namespace fs = std::filesystem;

const std::string kStartFailure = "Fehler beim Start des KALDO Geräte-Installers: ";
const std::map<std::string, std::string> kNoDisplay = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};

class DesktopModule : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = fs::temp_directory_path() / ("kaldo-module-test-" + std::to_string(::getpid()));
    fs::create_directories(scratch_);
  }
  void TearDown() override { fs::remove_all(scratch_); }

  std::vector<fs::path> left_in_scratch() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(scratch_)) found.push_back(entry.path());
    return found;
  }

  fs::path scratch_;
};

// A machine whose WebKit is unusable (here: a library of that name without a single symbol),
// like a server without the desktop stack.
TEST_F(DesktopModule, HeadlessModeDoesNotNeedTheDesktopStack) {
  auto env = kNoDisplay;
  env["LD_LIBRARY_PATH"] = KALDO_TEST_STUB_DESKTOP_STACK;
  env["TMPDIR"] = scratch_.string();

  auto help = run_program({KALDO_TEST_INSTALLER, "--help"}, env);
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_EQ(help.out.size(), 256u);
  EXPECT_EQ(help.err, "");

  auto desktop = run_program({KALDO_TEST_INSTALLER}, env);
  EXPECT_EQ(desktop.exit_code, 101);
  EXPECT_TRUE(desktop.err.starts_with(kStartFailure)) << desktop.err;
  EXPECT_NE(desktop.err.find("undefined symbol: webkit_"), std::string::npos) << desktop.err;
  EXPECT_EQ(desktop.err.find("/proc/self/fd"), std::string::npos) << desktop.err;
  EXPECT_EQ(lines(desktop.err).size(), 1u) << desktop.err;
  EXPECT_EQ(desktop.out, "");
  EXPECT_TRUE(left_in_scratch().empty());
}

// The module normally comes from a sealed memfd; where the kernel refuses executable memfds it
// goes through a private file that is removed right away. Either way the desktop code runs: here
// it gets as far as GTK's own complaint about the missing display.
TEST_F(DesktopModule, LoadsWithAndWithoutExecutableMemfds) {
  struct Case {
    const char* name;
    std::string memfd_noexec;  // empty: as the machine has it
  };
  for (const Case& c : {Case{"default", ""}, Case{"memfd exec refused", "2"}}) {
    SCOPED_TRACE(c.name);
    auto env = kNoDisplay;
    env["TMPDIR"] = scratch_.string();
    std::vector<std::string> argv{KALDO_TEST_INSTALLER};
    if (!c.memfd_noexec.empty()) {
      // The setting is per PID namespace: a namespace of its own leaves the machine alone.
      if (::geteuid() != 0 || !fs::exists("/proc/sys/vm/memfd_noexec")) {
        GTEST_SKIP() << "needs root and a kernel with vm.memfd_noexec";
      }
      argv = {"/usr/bin/unshare", "--pid", "--fork", "/bin/sh", "-c",
              "echo " + c.memfd_noexec + " > /proc/sys/vm/memfd_noexec && exec \"$0\"", KALDO_TEST_INSTALLER};
    }
    auto run = run_program(argv, env);
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_EQ(run.err.rfind(kStartFailure + "cannot open display", 0), 0u) << run.err;
    EXPECT_TRUE(left_in_scratch().empty());
  }
}

}  // namespace
}  // namespace kaldo::e2e
