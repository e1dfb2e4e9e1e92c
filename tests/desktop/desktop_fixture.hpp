// The real installer window under Xvfb, driven by WebKitWebDriver, against the simulator.
#pragma once

#include <memory>
#include <optional>

#include "../e2e/harness.hpp"
#include "../lib/webdriver.hpp"

namespace kaldo::desktop {

class DesktopTest : public e2e::SimulatorTest {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the installer (through launcher_ when one is set) with TMPDIR in the scratch directory
  // and the fake tools first on PATH, and waits for the wizard page.
  Session& open(std::map<std::string, std::string> env = {});
  // Closes the window and its driver, then opens them again with `env`.
  Session& reopen(std::map<std::string, std::string> env = {});
  // The environment of a GNOME desktop whose proxy settings are `keyfile` (GSettings keyfile
  // syntax, e.g. "[system/proxy]\nmode='manual'\n"), read from the scratch directory, without
  // any proxy variable.
  std::map<std::string, std::string> desktop_proxy_settings(const std::string& keyfile);
  // Calls a command through the page's bridge: {"ok": result} or {"err": message}.
  json invoke(const std::string& command, const json& args = json::object());
  // The window as the X server shows it, saved next to the test binary's output and named after
  // the test and `step`; a picture it cannot take fails the test.
  Image screenshot(const std::string& step);
  // The picture shows the wizard's frame: a header in the brand colour.
  void expect_brand_header(const Image& shot);
  // The screen shows something else than before, more than a blinking caret.
  void expect_changed(const Image& before, const Image& after);

  Result<Image> save_screenshot(const std::string& step);

  std::optional<WebDriverServer> driver_;
  std::optional<Session> session_;
  static std::unique_ptr<Xvfb> xvfb_;
};

}  // namespace kaldo::desktop
