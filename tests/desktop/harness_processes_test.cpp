// The harness's processes: Xvfb and the driver start with what they are given, and whatever they
// started ends with them.
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness_fixture.hpp"

namespace kaldo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the harness from outside, through what the system shows of its processes: /proc entries,
// X sockets and lock files. Small shell scripts take the place of Xvfb or the browser, write their
// arguments, environment or process ids into the scratch directory, and mostly exec the real
// program. The tests read those files back with read_file and ask gone() whether a process has
// ended.
std::string read_file(const fs::path& path) {
  std::ifstream file{path, std::ios::binary};
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// A zombie counts as gone: only its exit status is left for whoever reaps it.
bool gone(pid_t pid) {
  // The command name stands in parentheses and may itself hold a ')', so the state letter is
  // looked for after the last one. In "42 (sleep) Z 1" that ')' is at 9 and the state at 11. A
  // process that has vanished gives an empty string, hence npos.
  std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  auto paren = stat.rfind(')');
  return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
}

// Tests the condition before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep. The wait can overrun the timeout by about one 50 ms step.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST_F(DesktopHarness, XvfbServesADisplayOfItsOwnAndCleansUp) {
  std::optional<Xvfb> second = must(Xvfb::start());
  ASSERT_NE(second->display(), xvfb_->display());
  for (const Xvfb* x : {&*xvfb_, &*second}) {
    ASSERT_TRUE(x->display().size() > 1 && x->display()[0] == ':') << x->display();
    EXPECT_TRUE(fs::exists("/tmp/.X11-unix/X" + x->display().substr(1))) << x->display();
  }
  // Number and pid are copied out first, because reset() destroys the object they come from.
  const std::string number = second->display().substr(1);
  const pid_t pid = second->pid();
  second.reset();
  // Checked with no grace period: reset() may not return before the server has ended and its files
  // are gone.
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(fs::exists("/tmp/.X11-unix/X" + number));
  EXPECT_FALSE(fs::exists("/tmp/.X" + number + "-lock"));
}

TEST_F(DesktopHarness, XvfbThatDoesNotAnswerIsStartedOnceMore) {
  // An "Xvfb" first on PATH that fails its first `fails` starts, then runs the real one.
  const auto real = find_program("Xvfb");
  ASSERT_TRUE(real);
  struct Case {
    int fails;
    bool serves;
  };
  // With one failure the second start serves; with two both fail. The counter must read 2 either
  // way, which shows one retry in the first row and no third try in the second.
  for (const Case& row : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(row.fails);
    fs::path bin = scratch_ / fmt::format("bin-{}", row.fails);
    fs::create_directories(bin);
    const fs::path count = bin / "starts";
    // A missing counter file counts as 0, so the first start writes 1. The exec keeps the script's
    // process id, so the real server is the very process the harness started.
    fs::path fake = shell_script(
        "Xvfb", fmt::format("n=$(($(cat '{0}' 2>/dev/null || echo 0) + 1)); echo $n > '{0}'\n"
                            "if [ $n -le {1} ]; then echo \"start $n: no display\"; exit 1; fi\n"
                            "exec '{2}' \"$@\"\n",
                            count.string(), row.fails, real->string()));
    // shell_script writes straight into scratch_; the move puts the script in this row's own
    // directory, so the rows do not share a counter or a PATH entry.
    fs::rename(fake, bin / "Xvfb");

    // A copy, since setenv may invalidate the pointer getenv returned.
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    // The result is judged after PATH is restored: a failing ASSERT returns at once and would
    // leave the altered PATH to later tests in this process.
    auto started = Xvfb::start();
    ::setenv("PATH", path.c_str(), 1);

    EXPECT_EQ(read_file(count), "2\n");  // once more, and no more
    if (row.serves) {
      ASSERT_TRUE(started) << started.error();
      EXPECT_TRUE(fs::exists("/tmp/.X11-unix/X" + started->display().substr(1)));
    } else {
      ASSERT_FALSE(started);
      EXPECT_TRUE(contains(started.error().message, "start 1: no display"));
      EXPECT_TRUE(contains(started.error().message, "start 2: no display"));
    }
  }
}

TEST_F(DesktopHarness, DriverLaunchesTheBinaryWithItsEnvironmentAndArguments) {
  // The script writes both files before it execs the browser, so they are complete once a session
  // has opened.
  auto browser = shell_script(
      "browser",
      fmt::format("env > '{0}/env'\nprintf '%s\\n' \"$@\" > '{0}/args'\nexec '{1}' \"$@\"\n",
                  scratch_.string(), KALDO_TEST_MINIBROWSER));
  // Has to be the first use of server() in the test, as a running server ignores the variables.
  server({{"KALDO_PROBE", "from the test"}, {"TMPDIR", scratch_.string()}, {"NO_AT_BRIDGE", ""}});
  session_ = must(Session::create(server(), browser, {"--automation"}));
  must(session_->navigate(page_url()));
  EXPECT_EQ(must(session_->title()), "Harness page");

  std::map<std::string, std::string> env;
  std::istringstream lines{read_file(scratch_ / "env")};
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=', so a value may contain more of them. Lines without one, such as the
    // rest of a multi-line value, are skipped.
    auto equals = line.find('=');
    if (equals != std::string::npos) env[line.substr(0, equals)] = line.substr(equals + 1);
  }
  EXPECT_EQ(env["DISPLAY"], xvfb_->display());
  EXPECT_EQ(env["GDK_BACKEND"], "x11");
  EXPECT_EQ(env["KALDO_PROBE"], "from the test");
  EXPECT_EQ(env["TMPDIR"], scratch_.string());
  // An empty value given to the server means the variable is removed, not set to nothing.
  // operator[] could not tell the two apart.
  EXPECT_FALSE(env.contains("NO_AT_BRIDGE"));
  EXPECT_FALSE(env["WEBKIT_INSPECTOR_SERVER"].empty());
  EXPECT_EQ(read_file(scratch_ / "args"), "--automation\n");
}

TEST_F(DesktopHarness, StoppingTheDriverEndsEverythingItStarted) {
  // `$!` is the background sleep and `$$` the shell itself; exec keeps the latter's id, so
  // browser.pid names the browser.
  auto launcher =
      shell_script("launcher", fmt::format("sleep 300 &\necho $! > '{0}/helper.pid'\n"
                                           "echo $$ > '{0}/browser.pid'\nexec '{1}' \"$@\"\n",
                                           scratch_.string(), KALDO_TEST_MINIBROWSER));
  session_ = must(Session::create(server(), launcher, {"--automation"}));
  const pid_t browser_pid = std::stoi(read_file(scratch_ / "browser.pid"));
  const pid_t helper_pid = std::stoi(read_file(scratch_ / "helper.pid"));
  // Without these two checks, processes that had died early would let the test pass.
  ASSERT_FALSE(gone(browser_pid));
  ASSERT_FALSE(gone(helper_pid));

  server_.reset();  // with the session still open
  EXPECT_TRUE(gone(browser_pid));
  EXPECT_TRUE(gone(helper_pid));
  // The session object outlives its driver here; its calls must report an error.
  auto error = error_of(session_->url());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "unreachable") << *error;
}

TEST_F(DesktopHarness, FailedStartsCarryTheReasonAndLeaveTheDriverUsable) {
  struct Row {
    std::string name;
    fs::path binary;
    std::vector<std::string> expected;
  };
  // Timed against the 3 s limit below: one script exits after 1 s, inside it, and the other sleeps
  // far past it.
  const Row rows[] = {
      {"missing binary",
       scratch_ / "no-such-browser",
       {"no-such-browser", "No such file or directory", "HTTP 500"}},
      {"browser exits after starting",
       shell_script("exits", "echo 'kaldo-test: cannot open the window' >&2\nsleep 1\nexit 3\n"),
       {"exited before the session started", "kaldo-test: cannot open the window"}},
      {"browser never answers",
       shell_script("silent", "echo 'kaldo-test: started' >&2\nexec sleep 300\n"),
       {"no answer within 3 s", "kaldo-test: started"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto session = Session::create(server(), row.binary, {}, json::object(), 3s);
    ASSERT_FALSE(session);
    for (const auto& part : row.expected) EXPECT_TRUE(contains(session.error().message, part));
  }
  // Opens a session on the same server that has just failed three times.
  EXPECT_EQ(must(on_page().title()), "Harness page");
}

TEST_F(DesktopHarness, ClosedSessionIsGoneWithItsBrowser) {
  auto& s = on_page();
  ASSERT_FALSE(server().children().empty());
  must(s.close());
  // wait_until takes a throwing condition as "not yet", but it must pass this error on and not
  // retry until it reports "timeout".
  for (auto error : {error_of(s.url()), error_of(s.wait_until("true", 10s))}) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, "invalid session id") << *error;
  }
  // Closing a second time succeeds.
  EXPECT_TRUE(s.close());
  // The browser may take a moment to exit after the session closes, so this is polled.
  EXPECT_TRUE(eventually([&] { return server().children().empty(); }, 10s));
}

}  // namespace
}  // namespace kaldo::desktop
