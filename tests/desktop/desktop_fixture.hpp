// The real installer window under Xvfb, driven by WebKitWebDriver, against the simulator.
#pragma once

#include <memory>
#include <optional>

#include "../e2e/harness.hpp"
#include "webdriver.hpp"

namespace kaldo::desktop {

class DesktopTest : public e2e::SimulatorTest {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the installer with TMPDIR in the scratch directory and the fake tools first on PATH,
  // and waits for the wizard page.
  Session& open(std::map<std::string, std::string> env = {});
  // Calls a command through the page's bridge: {"ok": result} or {"err": message}.
  json invoke(const std::string& command, const json& args = json::object());
  // Saves a screenshot next to the test binary's output, named after the test and `step`.
  void screenshot(const std::string& step);

  std::optional<WebDriverServer> driver_;
  std::optional<Session> session_;
  static std::unique_ptr<Xvfb> xvfb_;
};

}  // namespace kaldo::desktop
