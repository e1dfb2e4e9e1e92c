// The desktop mode is a module loaded on demand; the headless mode must not need GTK or WebKit
// at all, and a missing or broken module says which package brings it.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace kaldo::e2e {
namespace {
namespace fs = std::filesystem;

const std::string kDesktopPackage = "kaldo-device-installer-desktop";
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
    for (const auto& entry : fs::recursive_directory_iterator(scratch_))
      found.push_back(entry.path());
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
  EXPECT_NE(desktop.err.find(kDesktopPackage), std::string::npos) << desktop.err;
  EXPECT_EQ(lines(desktop.err).size(), 1u) << desktop.err;
  EXPECT_EQ(desktop.out, "");
  EXPECT_TRUE(left_in_scratch().empty());
}

// A copy of the executable outside its installed place takes the module next to it. Present, the
// desktop code runs (up to GTK's own complaint about the missing display); missing or unloadable,
// the start fails with one line that names the desktop package.
TEST_F(DesktopModule, TakesTheModuleNextToTheExecutable) {
  const fs::path built_module = fs::path{KALDO_TEST_INSTALLER}.parent_path() / "kaldo-desktop.so";
  struct Case {
    const char* name;
    enum { kBuilt, kMissing, kNotAnObject } module;
    std::vector<std::string> wanted;
  };
  const Case cases[] = {
      {"module next to it", Case::kBuilt, {kStartFailure + "cannot open display"}},
      {"no module",
       Case::kMissing,
       {kStartFailure, "kaldo-desktop.so: No such file or directory (os error 2)",
        kDesktopPackage + " installieren"}},
      {"not a shared object",
       Case::kNotAnObject,
       {kStartFailure, "kaldo-desktop.so", kDesktopPackage}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = scratch_ / "bin";
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(KALDO_TEST_INSTALLER, dir / "kaldo-device-installer");
    if (c.module == Case::kBuilt) fs::copy_file(built_module, dir / "kaldo-desktop.so");
    if (c.module == Case::kNotAnObject) std::ofstream(dir / "kaldo-desktop.so") << "#!/bin/sh\n";

    auto env = kNoDisplay;
    env["TMPDIR"] = scratch_.string();
    auto run = run_program({(dir / "kaldo-device-installer").string()}, env);
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.rfind(c.wanted.front(), 0), 0u) << run.err;
    for (const auto& part : c.wanted)
      EXPECT_NE(run.err.find(part), std::string::npos) << part << " in " << run.err;
    if (c.module == Case::kMissing) {
      EXPECT_NE(run.err.find((dir / "kaldo-desktop.so").string()), std::string::npos) << run.err;
    }
  }
}

}  // namespace
}  // namespace kaldo::e2e
