// Checks the desktop-test harness against MiniBrowser, the driver's default browser.
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "webdriver.hpp"

namespace kaldo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The page is built for assertions. The submit handler prevents the default navigation, so the
// greeting stays readable in #out. #later adds its paragraph 300 ms after the click, which gives
// wait_until something to wait for. settleLater hangs on window so that scripts run through the
// driver can call it. Body has a blue background of its own and no fixed height, so below the form
// the html element's background shows.
constexpr auto kPage = R"html(<!doctype html>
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

// A file that cannot be opened reads as an empty string, the same as an empty file; gone() depends
// on this.
std::string read_file(const fs::path& path) {
  std::ifstream file{path, std::ios::binary};
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// A zombie counts as gone: only its exit status is left for whoever reaps it.
bool gone(pid_t pid) {
  std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  // The line reads "pid (name) state ...", and the name may itself hold spaces or parentheses, so
  // the search is for the last ')'. In "42 (a) b) Z 1" the state is the character two places after
  // it, Z. With no /proc entry the text is empty, nothing is found, and the process counts as
  // gone.
  auto paren = stat.rfind(')');
  return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it runs at least once even with a zero
  // timeout. The wait may overrun by one 50 ms sleep plus the time the condition takes.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

::testing::AssertionResult contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << part << "\" is not in:\n" << text;
}

// Reduces results of different value types to one type, so that a table of calls or a loop over
// several can hold them side by side; nullopt means the call succeeded.
template <class T>
std::optional<Error> error_of(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Each test gets its own scratch directory and X display. The driver and the browser session start
// on first use, so a test can first choose the driver's environment through server(), or assign
// session_ with a binary of its own.
class DesktopHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = missing_programs()) {
      // Both macros return from SetUp, but GoogleTest still calls TearDown, which must therefore
      // cope with members that were not set.
      if (programs_required()) FAIL() << *missing;
      GTEST_SKIP() << *missing;
    }
    // Unique, so runs of these tests from other build trees cannot clear it under us.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A mutable string, because mkdtemp writes the generated name over the X's in place.
    std::string dir =
        (fs::temp_directory_path() / fmt::format("kaldo-desktop-{}-XXXXXX", info->name())).string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr) << dir;
    // Set only once the directory exists, so TearDown removes nothing that this test did not
    // create.
    scratch_ = dir;
    page_ = scratch_ / "page.html";
    // The temporary stream closes at the end of the statement, so the page is completely on disk
    // before a browser loads it.
    std::ofstream{page_} << kPage;
    xvfb_ = must(Xvfb::start());
  }

  void TearDown() override {
    // Has to come before the resets: the log belongs to the server object.
    if (HasFailure() && server_)
      std::cerr << "--- WebKitWebDriver output ---\n" << server_->log() << '\n';
    // Reverse order of dependence: the session talks to the driver, and the driver's browser draws
    // on the display. Resetting an optional that is already empty does nothing, so tests may stop
    // parts earlier.
    session_.reset();
    server_.reset();
    xvfb_.reset();
    if (!scratch_.empty()) fs::remove_all(scratch_);
  }

  // `env` counts only on the first call, which starts the server.
  WebDriverServer& server(const std::map<std::string, std::string>& env = {}) {
    if (!server_) server_ = must(WebDriverServer::start(*xvfb_, env));
    return *server_;
  }

  Session& session() {
    // A session the test has already stored in session_ is kept; otherwise this starts the default
    // browser.
    if (!session_) session_ = must(Session::create(server()));
    return *session_;
  }

  Session& on_page() {
    // Loads the page afresh on each call, so element references found earlier go stale.
    must(session().navigate(page_url()));
    return *session_;
  }

  std::string page_url() const { return "file://" + page_.string(); }

  fs::path shell_script(const std::string& name, const std::string& body) {
    fs::path path = scratch_ / name;
    // The stream must be closed before the script is run: Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream{path} << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  fs::path scratch_;
  fs::path page_;
  // Declared in order of dependence, so that plain destruction also ends the session first and the
  // display last.
  std::optional<Xvfb> xvfb_;
  std::optional<WebDriverServer> server_;
  std::optional<Session> session_;
};

TEST_F(DesktopHarness, XvfbServesADisplayOfItsOwnAndCleansUp) {
  std::optional<Xvfb> second = must(Xvfb::start());
  ASSERT_NE(second->display(), xvfb_->display());
  for (const Xvfb* x : {&*xvfb_, &*second}) {
    ASSERT_TRUE(x->display().size() > 1 && x->display()[0] == ':') << x->display();
    EXPECT_TRUE(fs::exists("/tmp/.X11-unix/X" + x->display().substr(1))) << x->display();
  }
  // Copied out first, because the checks below need both after the object is gone.
  const std::string number = second->display().substr(1);
  const pid_t pid = second->pid();
  second.reset();
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(fs::exists("/tmp/.X11-unix/X" + number));
  EXPECT_FALSE(fs::exists("/tmp/.X" + number + "-lock"));
}

TEST_F(DesktopHarness, XvfbThatDoesNotAnswerIsStartedOnceMore) {
  // An "Xvfb" first on PATH that fails its first `fails` starts, then runs the real one.
  const auto real = find_program("Xvfb");
  // Looked up while PATH is unchanged; the fake runs this full path, so it cannot end up calling
  // itself.
  ASSERT_TRUE(real);
  struct Case {
    int fails;
    bool serves;
  };
  for (const Case& row : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(row.fails);
    fs::path bin = scratch_ / fmt::format("bin-{}", row.fails);
    fs::create_directories(bin);
    const fs::path count = bin / "starts";
    // The count lives in a file because each start is a new process. On the first start cat fails,
    // echo supplies 0 and n becomes 1. With fails = 1, start 1 exits and start 2 becomes the real
    // server; with fails = 2 both exit.
    fs::path fake = shell_script(
        "Xvfb", fmt::format("n=$(($(cat '{0}' 2>/dev/null || echo 0) + 1)); echo $n > '{0}'\n"
                            "if [ $n -le {1} ]; then echo \"start $n: no display\"; exit 1; fi\n"
                            "exec '{2}' \"$@\"\n",
                            count.string(), row.fails, real->string()));
    // Both rows write a script of the same name into the scratch directory, so each is moved into
    // a bin directory of its own.
    fs::rename(fake, bin / "Xvfb");

    // A copy, since setenv may invalidate the pointer getenv returned. PATH is put back before any
    // assertion can leave the test, so later tests see the original value.
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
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
  // The wrapper records what it was given, then replaces itself with the real browser, so the
  // session works as usual.
  auto browser = shell_script(
      "browser",
      fmt::format("env > '{0}/env'\nprintf '%s\\n' \"$@\" > '{0}/args'\nexec '{1}' \"$@\"\n",
                  scratch_.string(), KALDO_TEST_MINIBROWSER));
  // Must be the first use of server(), as later calls ignore the environment.
  server({{"KALDO_PROBE", "from the test"}, {"TMPDIR", scratch_.string()}, {"NO_AT_BRIDGE", ""}});
  session_ = must(Session::create(server(), browser, {"--automation"}));
  must(session_->navigate(page_url()));
  EXPECT_EQ(must(session_->title()), "Harness page");

  std::map<std::string, std::string> env;
  std::istringstream lines{read_file(scratch_ / "env")};
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=', so a value may contain more of them: "A=b=c" gives A and "b=c".
    // Lines without one, such as the rest of a multi-line value, are skipped.
    auto equals = line.find('=');
    if (equals != std::string::npos) env[line.substr(0, equals)] = line.substr(equals + 1);
  }
  EXPECT_EQ(env["DISPLAY"], xvfb_->display());
  EXPECT_EQ(env["GDK_BACKEND"], "x11");
  EXPECT_EQ(env["KALDO_PROBE"], "from the test");
  EXPECT_EQ(env["TMPDIR"], scratch_.string());
  EXPECT_FALSE(env.contains("NO_AT_BRIDGE"));
  EXPECT_FALSE(env["WEBKIT_INSPECTOR_SERVER"].empty());
  EXPECT_EQ(read_file(scratch_ / "args"), "--automation\n");
}

TEST_F(DesktopHarness, StoppingTheDriverEndsEverythingItStarted) {
  // exec keeps the process id, so the $$ written beforehand is the browser's own. The background
  // sleep is a second process that would outlive the browser if only the browser were stopped.
  auto launcher =
      shell_script("launcher", fmt::format("sleep 300 &\necho $! > '{0}/helper.pid'\n"
                                           "echo $$ > '{0}/browser.pid'\nexec '{1}' \"$@\"\n",
                                           scratch_.string(), KALDO_TEST_MINIBROWSER));
  session_ = must(Session::create(server(), launcher, {"--automation"}));
  // Both files are complete by now: the launcher writes them before it becomes the browser that
  // answered the session request.
  const pid_t browser_pid = std::stoi(read_file(scratch_ / "browser.pid"));
  const pid_t helper_pid = std::stoi(read_file(scratch_ / "helper.pid"));
  ASSERT_FALSE(gone(browser_pid));
  ASSERT_FALSE(gone(helper_pid));

  server_.reset();  // with the session still open
  // Checked without polling: the processes must have ended by the time the reset returns.
  EXPECT_TRUE(gone(browser_pid));
  EXPECT_TRUE(gone(helper_pid));
  // The session object outlives its server, and its calls must report an error.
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
    // The 3 s limit has to exceed the 1 s that the "exits" script sleeps, so that row reports the
    // exit and not the timeout. It is also the figure the last row's message quotes.
    auto session = Session::create(server(), row.binary, {}, json::object(), 3s);
    ASSERT_FALSE(session);
    for (const auto& part : row.expected) EXPECT_TRUE(contains(session.error().message, part));
  }
  // The same server, after three failed starts, must still open an ordinary session.
  EXPECT_EQ(must(on_page().title()), "Harness page");
}

TEST_F(DesktopHarness, TypesIntoTheFormAndSubmitsIt) {
  auto& s = on_page();
  EXPECT_EQ(s.capabilities().value("browserName", ""), "MiniBrowser");
  EXPECT_EQ(must(s.url()), page_url());
  EXPECT_EQ(must(s.title()), "Harness page");

  const std::map<std::string, std::function<void(const Element&)>> submits = {
      {"click", [&](const Element&) { must(s.click(must(s.find("#greet")))); }},
      {"enter", [&](const Element& name) { must(s.send_keys(name, keys::enter)); }},
  };
  for (const auto& [how, submit] : submits) {
    SCOPED_TRACE(how);
    // Reloading empties the field and #out, so the second round cannot pass on the first one's
    // greeting. The field is looked up again because its old reference belongs to the previous
    // document.
    must(s.navigate(page_url()));
    auto name = must(s.find("#name"));
    must(s.send_keys(name, "Ada Lovelace"));
    EXPECT_EQ(must(s.element_property(name, "value")), "Ada Lovelace");
    EXPECT_EQ(must(s.active_element()).id, name.id);
    // Enter submits through #greet, the form's one button of submit type. The handler fills #out
    // synchronously, so no wait follows.
    submit(name);
    EXPECT_EQ(must(s.element_text(must(s.find("#out")))), "Hello, Ada Lovelace");
  }
}

TEST_F(DesktopHarness, ReportsWhetherControlsAreEnabled) {
  auto& s = on_page();
  const std::map<std::string, bool> rows = {
      {"#name", true}, {"#greet", true}, {"#locked", false}, {"#off", false}};
  for (const auto& [selector, enabled] : rows) {
    EXPECT_EQ(must(s.is_enabled(must(s.find(selector)))), enabled) << selector;
  }
}

TEST_F(DesktopHarness, ScriptsGetArgumentsAndReturnValues) {
  auto& s = on_page();
  const auto name = must(s.find("#name"));
  struct Row {
    bool async;
    std::string script;
    // An empty argument list is written json::array(), since empty braces would make a null.
    json args;
    json expected;
  };
  const Row rows[] = {
      {false, "return arguments[0] + arguments[1]", {2, 3}, 5},
      {false,
       "return {list: [1, 'two', null], flag: true}",
       json::array(),
       {{"list", {1, "two", nullptr}}, {"flag", true}}},
      {false, "return arguments[0].id + ':' + arguments[0].tagName", {name}, "name:INPUT"},
      {false, "return document.title", json::array(), "Harness page"},
      {true,
       "const done = arguments[arguments.length - 1]; setTimeout(() => done(arguments[0] * 2), 50)",
       {21},
       42},
      {true, "arguments[0]('called back')", json::array(), "called back"},
  };
  // WebDriver passes an async script its callback after the given arguments. With [21] the
  // callback is arguments[1]; with none it is arguments[0].
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    auto value =
        row.async ? s.execute_async(row.script, row.args) : s.execute(row.script, row.args);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, row.expected);
  }
  // An element comes back as a reference to the same element.
  EXPECT_EQ(must(s.execute("return document.getElementById('name')")), json(name));
}

TEST_F(DesktopHarness, AwaitedPromisesComeBackAsData) {
  auto& s = on_page();
  struct Row {
    std::string script;
    json args;
    json expected;
  };
  const Row rows[] = {
      {"return new Promise(resolve => setTimeout(() => resolve({n: 42}), 50))",
       json::array(),
       {{"ok", {{"n", 42}}}}},
      {"return settleLater(arguments[0], 20)", {"page function"}, {{"ok", "page function"}}},
      {"return Promise.resolve()", json::array(), {{"ok", nullptr}}},
      {"await settleLater(1, 10); return 'after await'", json::array(), {{"ok", "after await"}}},
      {"return Promise.reject(new Error('nope'))", json::array(), {{"err", "nope"}}},
      {"return Promise.reject('plain reason')", json::array(), {{"err", "plain reason"}}},
      {"return Promise.reject(null)", json::array(), {{"err", "null"}}},
      {"throw new TypeError('thrown at once')", json::array(), {{"err", "thrown at once"}}},
      {"return noSuchFunction()", json::array(), {{"err", "Can't find variable: noSuchFunction"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    auto value = s.await_js(row.script, row.args);
    // A rejected promise or a thrown exception is still a successful call: the failure arrives as
    // data under "err". An Error gives its message, any other reason its text, and undefined comes
    // back as null.
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, row.expected);
  }
}

TEST_F(DesktopHarness, ErrorsCarryTheDriversCode) {
  auto& s = on_page();
  // Found before the page is loaded again, so it refers to an element of the old document.
  const auto stale = must(s.find("#name"));
  must(s.navigate(page_url()));
  struct Row {
    std::string name;
    // Stored as a closure so that nothing runs until the loop reaches the row.
    std::function<std::optional<Error>()> call;
    std::string code;
    std::string message;
  };
  const Row rows[] = {
      {"missing element", [&] { return error_of(s.find("#missing")); }, "no such element",
       "#missing"},
      {"throwing script", [&] { return error_of(s.execute("throw new Error('boom')")); },
       "javascript error", "boom"},
      {"element of a page left behind", [&] { return error_of(s.click(stale)); },
       "stale element reference", ""},
      {"async script outlasting the script timeout",
       [&] {
         // This timeout stays in force for the session, and the next row relies on it to give up
         // on its promise quickly; keep the two in this order.
         must(s.set_timeouts(300ms));
         return error_of(s.execute_async("setTimeout(arguments[0], 5000)"));
       },
       "script timeout", ""},
      {"promise that never settles",
       [&] { return error_of(s.await_js("return new Promise(() => {})")); }, "script timeout", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto error = row.call();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, row.code) << *error;
    EXPECT_TRUE(contains(error->message, row.message));
  }
}

TEST_F(DesktopHarness, WaitUntilWaitsForTheCondition) {
  auto& s = on_page();
  // The click returns at once, while the paragraph appears 300 ms later.
  must(s.click(must(s.find("#later"))));
  // Throws until the element exists: that counts as "not yet".
  EXPECT_EQ(must(s.wait_until("document.getElementById('late').textContent", 10s)), "arrived");

  auto never = s.wait_until("document.title === 'never'", 300ms);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().code, "timeout");
  EXPECT_TRUE(contains(never.error().message, "last value false"));
}

TEST_F(DesktopHarness, ScreenshotShowsThePaintedPage) {
  auto& s = on_page();
  // A change the view has not painted yet must show all the same.
  must(s.execute("document.documentElement.style.background = 'rgb(255, 128, 0)'"));
  const fs::path file = scratch_ / "shot.png";
  const Image shot = must(s.screenshot_png(file));
  const auto window = must(s.window_rect());
  EXPECT_EQ(shot.width, window.width);
  EXPECT_EQ(shot.height, window.height);
  // Below the form only the page background shows.
  const Image::Pixel orange{255, 128, 0};
  // Three quarters down is below the body, which keeps its blue background; the script recoloured
  // only the html element.
  EXPECT_EQ(shot.at(shot.width / 2, shot.height * 3 / 4), orange);

  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbuf) saved = gdk_pixbuf_new_from_file(file.c_str(), &error);
  ASSERT_NE(saved, nullptr) << error->message;
  ASSERT_EQ(gdk_pixbuf_get_width(saved), shot.width);
  ASSERT_EQ(gdk_pixbuf_get_height(saved), shot.height);
  // Rows may be padded, so the offset uses the row stride and not width times channels. For an
  // 800x600 picture with 3 channels and a stride of 2400, the pixel (400, 450) starts at 450 *
  // 2400 + 400 * 3 = 1081200.
  const guchar* pixel = gdk_pixbuf_get_pixels(saved) +
                        (shot.height * 3 / 4) * gdk_pixbuf_get_rowstride(saved) +
                        (shot.width / 2) * gdk_pixbuf_get_n_channels(saved);
  EXPECT_EQ((Image::Pixel{pixel[0], pixel[1], pixel[2]}), orange);
}

TEST_F(DesktopHarness, ScreenCaptureRefusesWhatIsNotOnTheScreen) {
  struct Row {
    std::string name;
    std::string display;
    Rect area;
    std::string message;
  };
  // Each area breaks one rule: zero width, a right edge at 1200 + 100 = 1300 on a screen 1280
  // wide, and a top at -1, which the message prints as "+-1".
  const Row rows[] = {
      {"no such display", ":9999", {0, 0, 10, 10}, "cannot connect to the X display :9999"},
      {"empty", xvfb_->display(), {0, 0, 0, 10}, "does not lie wholly on the 1280x1024 screen"},
      {"past the right edge", xvfb_->display(), {1200, 0, 100, 10}, "100x10+1200+0"},
      {"above the top", xvfb_->display(), {0, -1, 10, 10}, "10x10+0+-1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto error = error_of(capture_screen(row.display, row.area));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, "harness");
    EXPECT_TRUE(contains(error->message, row.message));
  }
  // The whole screen of a server that shows nothing but its root window.
  const Image screen = must(capture_screen(xvfb_->display(), {0, 0, 1280, 1024}));
  EXPECT_EQ(screen.width, 1280);
  EXPECT_EQ(screen.height, 1024);
}

TEST_F(DesktopHarness, WindowRectIsTheBrowserWindow) {
  auto& s = on_page();
  const auto rect = must(s.window_rect());
  const auto outer = must(s.execute("return [screenX, screenY, outerWidth, outerHeight]"));
  // Compares the driver's idea of the window with what the page's own script sees, in the same
  // order: position, then size.
  EXPECT_EQ(json({rect.x, rect.y, rect.width, rect.height}), outer);
}

TEST_F(DesktopHarness, ClosedSessionIsGoneWithItsBrowser) {
  auto& s = on_page();
  // Without this check, the empty list expected at the end could hold from the start.
  ASSERT_FALSE(server().children().empty());
  must(s.close());
  // wait_until has to hand this error back at once; treating it as "not yet", as it does a
  // throwing condition, would end in "timeout" after 10 s.
  for (auto error : {error_of(s.url()), error_of(s.wait_until("true", 10s))}) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, "invalid session id") << *error;
  }
  // Closing a session a second time succeeds.
  EXPECT_TRUE(s.close());
  // Polled, because the browser may take a moment to exit after its session is closed.
  EXPECT_TRUE(eventually([&] { return server().children().empty(); }, 10s));
}

}  // namespace
}  // namespace kaldo::desktop
