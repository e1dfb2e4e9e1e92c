// Drives a WebKitGTK window under Xvfb through WebKitWebDriver (W3C WebDriver over HTTP).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kaldo::desktop {

using json = nlohmann::json;

// A W3C error code ("no such element", "javascript error", "script timeout", ...) or one of the
// harness: "harness" (local trouble), "unreachable" (no HTTP answer), "timeout" (wait_until).
struct Error {
  std::string code;
  std::string message;

  std::string text() const { return code + ": " + message; }
};
std::ostream& operator<<(std::ostream& out, const Error& error);

template <class T>
using Result = std::expected<T, Error>;

// Thrown by must(), so a test reads as a list of steps and still stops at the first failure.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class T>
T must(Result<T> result) {
  if (!result) throw Failure(result.error().text());
  return *std::move(result);
}

// W3C key codes for send_keys.
namespace keys {
inline constexpr std::string_view backspace = "\uE003";
inline constexpr std::string_view tab = "\uE004";
inline constexpr std::string_view enter = "\uE007";
inline constexpr std::string_view escape = "\uE00C";
}  // namespace keys

// The program's path found on this process's PATH (or `name` itself when it holds a slash).
std::optional<std::filesystem::path> find_program(const std::string& name);

// Why desktop tests cannot run here (Xvfb or WebKitWebDriver missing), or nothing.
std::optional<std::string> missing_programs();
// Whether a missing program fails the tests instead of skipping them: with CI set, the test
// command has installed every one.
bool programs_required();

namespace detail {

// A spawned program, stopped (SIGTERM, SIGKILL after a grace period) and reaped on
// destruction; stdout and stderr go to a log file that is removed with it.
class Child {
 public:
  struct Options {
    std::string name;               // names the log file
    std::vector<std::string> argv;  // argv[0] is a path
    std::vector<std::string> env;   // the complete environment, NAME=value
    int keep_fd = -1;               // stays open in the child under the same number
    bool own_group = false;         // stop() then ends everything the program started too
  };

  static Result<Child> spawn(Options options);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const;  // does not reap, so the pid (and group id) stay reserved
  std::string exit_description() const;
  std::string log() const;
  void stop();

 private:
  pid_t pid_ = -1;
  bool own_group_ = false;
  std::filesystem::path log_;
};

}  // namespace detail

// An X server of its own: Xvfb on the first free display, a screen of `width` x `height` at 24
// bits, no TCP. An Xvfb that does not report its display in time is started once more.
class Xvfb {
 public:
  static Result<Xvfb> start(int width = 1280, int height = 1024);

  const std::string& display() const { return display_; }  // ":N"
  int width() const { return width_; }
  int height() const { return height_; }
  pid_t pid() const { return process_.pid(); }
  std::string log() const { return process_.log(); }

 private:
  detail::Child process_;
  std::string display_;
  int width_ = 0;
  int height_ = 0;
};

// WebKitWebDriver on a free loopback port. The browser it launches inherits its environment
// (plus WEBKIT_INSPECTOR_SERVER), so each environment a test needs is a server of its own.
class WebDriverServer {
 public:
  // Environment: DISPLAY of `xvfb`, GDK_BACKEND=x11, NO_AT_BRIDGE=1, LIBGL_ALWAYS_SOFTWARE=1 and
  // this process's PATH and HOME, overridden by `env`; an empty value removes a variable.
  static Result<WebDriverServer> start(const Xvfb& xvfb,
                                       const std::map<std::string, std::string>& env = {});
  // The same for a display that is no X server of ours (a Wayland compositor): `env` names it.
  static Result<WebDriverServer> start_without_x(const std::map<std::string, std::string>& env);

  int port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  const std::map<std::string, std::string>& environment() const { return environment_; }
  // Output of the driver and of every browser it launched.
  std::string log() const { return process_.log(); }
  // Live processes the driver started directly (the browsers).
  std::vector<pid_t> children() const;

 private:
  detail::Child process_;
  int port_ = 0;
  std::map<std::string, std::string> environment_;
};

struct Element {
  std::string id;
};
// An element as a script argument.
void to_json(json& out, const Element& element);

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A picture, three bytes (red, green, blue) a pixel, rows from the top.
struct Image {
  struct Pixel {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const Pixel&) const = default;
  };

  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  Pixel at(int x, int y) const;
  // The pixels of `area` (as far as it lies in the picture) that have exactly this colour.
  std::size_t count(Pixel colour, Rect area) const;
  bool operator==(const Image&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Image::Pixel& pixel);

// The pixels that differ between two pictures; every pixel of the larger when the sizes differ.
std::size_t differing_pixels(const Image& a, const Image& b);
Result<void> save_png(const Image& image, const std::filesystem::path& path);

// `area` of the screen of the X display (":N") as the X server shows it now; it must lie wholly
// on the screen.
Result<Image> capture_screen(const std::string& display, Rect area);

// One WebDriver session; deleted on close() or destruction (best effort).
class Session {
 public:
  // An empty `binary` means the driver's default browser (MiniBrowser). Non-empty `args`
  // replace the driver's default arguments ("--automation"). `extra_caps` are merged into
  // alwaysMatch. A browser that exits before the session starts is reported at once, one that
  // never answers after `start_timeout`; either error carries the driver's log.
  static Result<Session> create(const WebDriverServer& server, const std::string& binary = {},
                                const std::vector<std::string>& args = {},
                                const json& extra_caps = json::object(),
                                std::chrono::seconds start_timeout = std::chrono::seconds{30});

  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  ~Session();

  const std::string& id() const;
  const json& capabilities() const;

  // The script is a function body; `args` are its arguments, for execute_async followed by
  // the callback that ends it.
  Result<json> execute(const std::string& script, const json& args = json::array());
  Result<json> execute_async(const std::string& script, const json& args = json::array());
  // Runs `script` (e.g. "return fetchSomething()") as an async function body and awaits its
  // result: {"ok": value} (undefined becomes null) or {"err": message} when it rejects or throws.
  Result<json> await_js(const std::string& script, const json& args = json::array());
  // Polls the JavaScript expression until it is truthy and returns its value; script errors
  // meanwhile count as "not yet", other errors end the wait.
  Result<json> wait_until(const std::string& expression, std::chrono::milliseconds timeout);
  // Also lengthens the HTTP read timeout when scripts may run longer than it.
  Result<void> set_timeouts(std::chrono::milliseconds script);

  Result<void> navigate(const std::string& url);
  Result<std::string> url();
  Result<std::string> title();
  Result<Rect> window_rect();
  // The browser window as the X server shows it, once the page has painted its latest change
  // and the screen has settled (or stopped settling for a while: an animation never does).
  // Not the driver's screenshot: that waits for the page to paint a new frame, which a page
  // drawn without GPU compositing does only when something on it changes.
  Result<Image> screenshot();
  // Also saves the picture as a PNG file.
  Result<Image> screenshot_png(const std::filesystem::path& path);

  Result<Element> find(const std::string& css);
  Result<Element> active_element();
  Result<void> click(const Element& element);
  Result<void> send_keys(const Element& element, std::string_view text);
  Result<std::string> element_text(const Element& element);
  Result<json> element_property(const Element& element, const std::string& name);
  Result<bool> is_enabled(const Element& element);

  // Later calls on this session fail with the driver's "invalid session id".
  Result<void> close();

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kaldo::desktop
