#include "desktop_fixture.hpp"

#include <cstdlib>
#include <iostream>

namespace kaldo::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::unique_ptr<Xvfb> DesktopTest::xvfb_;

void DesktopTest::SetUpTestSuite() {
  if (missing_programs()) return;  // SetUp() reports them
  SimulatorTest::SetUpTestSuite();
  if (suite_error_) return;
  auto xvfb = Xvfb::start();
  if (!xvfb) {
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
    if (programs_required()) FAIL() << *missing;
    GTEST_SKIP() << *missing;
  }
  SimulatorTest::SetUp();
}

void DesktopTest::TearDown() {
  if (session_) {
    if (HasFailure()) screenshot("failure");
    session_.reset();
  }
  if (driver_ && HasFailure())
    std::cerr << "--- driver and browser output ---\n" << driver_->log() << "\n";
  driver_.reset();
  SimulatorTest::TearDown();
}

Session& DesktopTest::open(std::map<std::string, std::string> env) {
  if (!env.contains("TMPDIR")) env["TMPDIR"] = downloads_.string();
  if (!env.contains("PATH")) env["PATH"] = tools_.string() + ":" + std::getenv("PATH");
  driver_.emplace(must(WebDriverServer::start(*xvfb_, env)));
  // Generous: a busy two-core machine starts a WebKit process slowly.
  session_.emplace(must(Session::create(*driver_, KALDO_TEST_INSTALLER, {}, json::object(), 60s)));
  must(session_->set_timeouts(120s));
  must(session_->wait_until("window.__KALDO__ && document.getElementById('activation-code')", 60s));
  return *session_;
}

json DesktopTest::invoke(const std::string& command, const json& args) {
  return must(session_->await_js("return window.__KALDO__.invoke(arguments[0], arguments[1]);",
                                 json::array({command, args})));
}

void DesktopTest::screenshot(const std::string& step) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::path{KALDO_TEST_ARTIFACTS} / "desktop";
  fs::create_directories(dir);
  fs::path file =
      dir / (std::string{info->test_suite_name()} + "." + info->name() + "-" + step + ".png");
  if (auto saved = session_->screenshot_png(file); saved) {
    std::cout << "screenshot: " << file.string() << "\n";
  } else {
    std::cout << "screenshot failed: " << saved.error() << "\n";
  }
}

}  // namespace kaldo::desktop
