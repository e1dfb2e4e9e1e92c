// The desktop-test harness's own tests: a page of their own in MiniBrowser, the driver's default
// browser, on an Xvfb of each test's own.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "../lib/webdriver.hpp"

namespace kaldo::desktop {

// Gives each harness test its own page, display, driver and browser session. SetUp makes a fresh
// scratch directory, writes the page into it and starts the X server; the driver and the session
// start when a test first asks for them through server(), session() or on_page(). Each layer is
// started against the one before it, so TearDown drops them in reverse. The page's form, delayed
// paragraph and promise helper give tests something to submit, wait for and await.
inline constexpr auto kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Harness page</title>
<style>html, body { margin: 0; background: rgb(0, 128, 255); }</style></head>
<body>
<form id="form">
  <input id="name" autocomplete="off">
  <button id="greet">Greet</button>
  <input id="locked" disabled>
  <button id="off" type="button" disabled>Off</button>
  <button id="later" type="button">Later</button>
</form>
<p id="out"></p>
<script>
  document.getElementById('form').addEventListener('submit', event => {
    event.preventDefault();
    document.getElementById('out').textContent = 'Hello, ' + document.getElementById('name').value;
  });
  document.getElementById('later').addEventListener('click', () => setTimeout(() => {
    const late = document.createElement('p');
    late.id = 'late';
    late.textContent = 'arrived';
    document.body.append(late);
  }, 300));
  window.settleLater = (value, ms) => new Promise(resolve => setTimeout(() => resolve(value), ms));
</script>
</body></html>
)html";

inline ::testing::AssertionResult contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << part << "\" is not in:\n" << text;
}

// Drops the value type, so calls that return different results can share one table or list;
// nullopt means the call succeeded.
template <class T>
inline std::optional<Error> error_of(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

class DesktopHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both macros return from SetUp, so scratch_ stays empty and the optionals unset. TearDown
    // still runs and has to cope with that.
    if (auto missing = missing_programs()) {
      if (programs_required()) FAIL() << *missing;
      GTEST_SKIP() << *missing;
    }
    // Unique, so runs of these tests from other build trees cannot clear it under us.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string dir = (std::filesystem::temp_directory_path() /
                       fmt::format("kaldo-desktop-{}-XXXXXX", info->name()))
                          .string();
    // mkdtemp replaces the X's inside `dir` itself. scratch_ is set after it succeeds, so TearDown
    // cannot remove a directory that was never created.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr) << dir;
    scratch_ = dir;
    page_ = scratch_ / "page.html";
    std::ofstream{page_} << kPage;
    xvfb_ = must(Xvfb::start());
  }

  void TearDown() override {
    // Must come before the resets: the log goes away with the server object.
    if (HasFailure() && server_)
      std::cerr << "--- WebKitWebDriver output ---\n" << server_->log() << '\n';
    session_.reset();
    server_.reset();
    xvfb_.reset();
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }

  // `env` counts only on the first call, which starts the server.
  WebDriverServer& server(const std::map<std::string, std::string>& env = {}) {
    if (!server_) server_ = must(WebDriverServer::start(*xvfb_, env));
    return *server_;
  }

  Session& session() {
    if (!session_) session_ = must(Session::create(server()));
    return *session_;
  }

  Session& on_page() {
    must(session().navigate(page_url()));
    return *session_;
  }

  std::string page_url() const { return "file://" + page_.string(); }

  std::filesystem::path shell_script(const std::string& name, const std::string& body) {
    std::filesystem::path path = scratch_ / name;
    std::ofstream{path} << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  // Declared in order of dependence, so plain destruction also ends the session before the driver
  // and the driver before the display.
  std::filesystem::path scratch_;
  std::filesystem::path page_;
  std::optional<Xvfb> xvfb_;
  std::optional<WebDriverServer> server_;
  std::optional<Session> session_;
};

}  // namespace kaldo::desktop
