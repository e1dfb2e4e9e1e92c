/*
 * Runs the installer's window for the tests on a virtual X server. One Xvfb serves a whole suite,
 * while each test starts its own driver and session through open(), which has to come before
 * invoke() or a screenshot. Teardown goes backwards, session, driver, then simulator, because each
 * depends on the next. When a test fails, the picture and the driver's output are saved on the way
 * down.
 */
#include "desktop_fixture.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace kaldo::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared by the tests of a suite; stays null when the set-up returned early.
std::unique_ptr<Xvfb> DesktopTest::xvfb_;

void DesktopTest::SetUpTestSuite() {
  if (missing_programs()) return;  // SetUp() reports them
  SimulatorTest::SetUpTestSuite();
  if (suite_error_) return;
  auto xvfb = Xvfb::start();
  if (!xvfb) {
    // Kept as text, because the set-up of a suite belongs to no single test.
    suite_error_ = xvfb.error().text();
    return;
  }
  xvfb_ = std::make_unique<Xvfb>(std::move(*xvfb));
}

void DesktopTest::TearDownTestSuite() {
  xvfb_.reset();
  SimulatorTest::TearDownTestSuite();
}

void DesktopTest::SetUp() {
  if (auto missing = missing_programs()) {
    // Where the programs are required, a missing one fails the test instead of skipping it. FAIL
    // and GTEST_SKIP both return at once.
    if (programs_required()) FAIL() << *missing;
    GTEST_SKIP() << *missing;
  }
  SimulatorTest::SetUp();
}

// googletest calls this after a skipped SetUp too, and a test may never have opened a window, so
// both optionals are checked.
void DesktopTest::TearDown() {
  if (session_) {
    if (HasFailure()) {
      // Taken while the window still exists. save_screenshot returns its error, where screenshot()
      // would throw in the middle of the teardown.
      if (auto saved = save_screenshot("failure"); !saved)
        std::cout << "no screenshot of the failure: " << saved.error() << "\n";
    }
    session_.reset();
  }
  if (driver_ && HasFailure())
    std::cerr << "--- driver and browser output ---\n" << driver_->log() << "\n";
  driver_.reset();
  SimulatorTest::TearDown();
}

Session& DesktopTest::open(std::map<std::string, std::string> env) {
  // Values given by the caller win, so a test can point TMPDIR at a directory that does not exist.
  if (!env.contains("TMPDIR")) env["TMPDIR"] = downloads_.string();
  if (!env.contains("PATH")) env["PATH"] = tools_.string() + ":" + std::getenv("PATH");
  driver_.emplace(must(WebDriverServer::start(*xvfb_, env)));
  // Generous: a busy two-core machine starts a WebKit process slowly.
  // Through the launcher when there is one, which the driver then starts as the browser.
  std::string binary = KALDO_TEST_INSTALLER;
  std::vector<std::string> args;
  if (!launcher_.empty()) {
    binary = launcher_.front();
    // A launcher {"a", "b"} gives the binary "a" with the arguments "b" and the installer's path.
    args.assign(launcher_.begin() + 1, launcher_.end());
    args.emplace_back(KALDO_TEST_INSTALLER);
  }
  session_.emplace(must(Session::create(*driver_, binary, args, json::object(), 60s)));
  must(session_->set_timeouts(120s));
  // Waits for the bridge as well as the input field, as invoke() needs the first and the wizard
  // the second. The returned reference holds until reopen() or TearDown().
  must(session_->wait_until("window.__KALDO__ && document.getElementById('activation-code')", 60s));
  return *session_;
}

Session& DesktopTest::reopen(std::map<std::string, std::string> env) {
  // The environment is fixed when a process starts, so new settings need a new driver and a new
  // window.
  session_.reset();
  driver_.reset();
  return open(std::move(env));
}

std::map<std::string, std::string> DesktopTest::desktop_proxy_settings(const std::string& keyfile) {
  fs::path config = scratch_ / "desktop-config";
  fs::create_directories(config / "glib-2.0" / "settings");
  std::ofstream{config / "glib-2.0" / "settings" / "keyfile", std::ios::trunc} << keyfile;
  std::map<std::string, std::string> env{{"GSETTINGS_BACKEND", "keyfile"},
                                         {"XDG_CONFIG_HOME", config.string()},
                                         // glib-networking reads GNOME's settings in GNOME only.
                                         {"XDG_CURRENT_DESKTOP", "GNOME"},
                                         {"GIO_USE_PROXY_RESOLVER", "gnome"}};
  for (const char* name : {"ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"}) {
    std::string lower{name};
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Set to empty in both spellings, eight variables in all, since a map entry can override an
    // inherited value but not remove it.
    env[name] = "";
    env[lower] = "";
  }
  return env;
}

// The command and its arguments travel as JSON, so they need no quoting for the script.
json DesktopTest::invoke(const std::string& command, const json& args) {
  return must(session_->await_js("return window.__KALDO__.invoke(arguments[0], arguments[1]);",
                                 json::array({command, args})));
}

Result<Image> DesktopTest::save_screenshot(const std::string& step) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::path{KALDO_TEST_ARTIFACTS} / "desktop";
  fs::create_directories(dir);
  // Parameterised tests name their case after a slash.
  std::string name = std::string{info->test_suite_name()} + "." + info->name();
  // "All/Suite.Case/0" becomes "All.Suite.Case.0"; a slash would name a directory that does not
  // exist.
  std::replace(name.begin(), name.end(), '/', '.');
  fs::path file = dir / (name + "-" + step + ".png");
  auto shot = session_->screenshot_png(file);
  if (shot) std::cout << "screenshot: " << file.string() << "\n";
  return shot;
}

Image DesktopTest::screenshot(const std::string& step) {
  auto shot = save_screenshot(step);
  if (!shot) throw Failure("screenshot " + step + ": " + shot.error().text());
  return *std::move(shot);
}

void DesktopTest::expect_brand_header(const Image& shot) {
  // The header is 4rem (64 px) high; its wordmark and step indicator cover a little of it.
  const Image::Pixel brand{0x01, 0x52, 0x39};
  // Leaves out 4 px at the top and at the bottom of the header. At a width of 1280 the band has
  // 71,680 pixels, of which 57,344 must match.
  const Rect band{.x = 0, .y = 4, .width = shot.width, .height = 56};
  const std::size_t area = static_cast<std::size_t>(band.width) * band.height;
  EXPECT_GE(shot.count(brand, band) * 10, area * 8)
      << "less than 80 % of the header is " << brand << "; top left is " << shot.at(2, 2);
}

void DesktopTest::expect_changed(const Image& before, const Image& after) {
  // At 1280 by 800 at least 10,240 pixels must differ.
  const std::size_t area = static_cast<std::size_t>(after.width) * after.height;
  EXPECT_GE(differing_pixels(before, after) * 100, area) << "less than 1 % of the screen changed";
}

}  // namespace kaldo::desktop
