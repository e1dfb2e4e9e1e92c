/*
 * Starts a virtual X screen, a WebKitWebDriver process and browser sessions for tests, and takes
 * pictures of the screen. Xvfb::start comes first, its display goes into WebDriverServer::start,
 * and Session::create then asks that server for a browser. A session keeps just the port and the
 * display name, so the server and the Xvfb object must outlive it. Each helper process belongs to
 * a detail::Child, which also owns its log file. Driver answers pass through value_of, which turns
 * failures into an Error inside a Result. Pictures are read from the X server, not from the
 * driver.
 */
#include "webdriver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace kaldo::desktop {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Applies twice in Child::stop, after SIGTERM and after SIGKILL, so stopping a group can take
// about 6 s.
constexpr auto kStopGrace = 3s;
// The least a session's client waits for an answer; set_timeouts raises it for longer scripts.
constexpr auto kReadTimeout = 60s;
// Set-up limits, long enough for a two-core machine busy with other builds and tests.
constexpr auto kXvfbReport = 30s;
constexpr auto kDriverReady = 30s;
// A screenshot is taken once the screen has held still for kStill, looking every kLook, but
// after kSettle at the latest (an animation never holds still).
constexpr auto kStill = 150ms;
constexpr auto kLook = 50ms;
constexpr auto kSettle = 2s;
// The key under which the WebDriver standard wraps an element's id in JSON.
constexpr std::string_view kElementKey = "element-6066-11e4-a52e-4f735466cecf";

std::unexpected<Error> fail(std::string code, std::string message) {
  return std::unexpected(Error{std::move(code), std::move(message)});
}

std::string errno_text(int error) { return std::strerror(error); }

// Gives an empty string when the file cannot be read. The /proc readers below depend on that, as a
// process can vanish at any moment.
std::string read_text(const fs::path& path) {
  std::ifstream file{path, std::ios::binary};
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

struct ProcessStat {
  char state = 0;  // 0 when the process is gone, 'Z' for a zombie
  pid_t group = 0;
};

// The second field is the command name in parentheses and may itself hold blanks and parentheses,
// so reading starts after the last one: "42 (a) b) S 1 42" gives state S, parent 1 and group 42.
ProcessStat process_stat(pid_t pid) {
  std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return {};
  std::istringstream fields{stat.substr(paren + 1)};
  ProcessStat result;
  pid_t parent = 0;
  fields >> result.state >> parent >> result.group;
  // A line that breaks off counts as a process that is gone.
  return fields ? result : ProcessStat{};
}

bool live(pid_t pid) {
  char state = process_stat(pid).state;
  return state != 0 && state != 'Z';
}

// Whether the process runs `binary` (directly or as a script), or MiniBrowser when it is empty.
bool runs(pid_t pid, const std::string& binary) {
  std::string cmdline = read_text(fmt::format("/proc/{}/cmdline", pid));
  std::vector<std::string> argv;
  // Arguments are separated by NUL bytes. Two are enough: the first is the binary itself or, for a
  // script, its interpreter, and the second is then the script.
  for (std::size_t start = 0; start < cmdline.size() && argv.size() < 2;) {
    auto end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    argv.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  if (binary.empty()) return !argv.empty() && fs::path{argv[0]}.filename() == "MiniBrowser";
  // Compares the text as it is, so `binary` must be spelled the way the process was started.
  return std::find(argv.begin(), argv.end(), binary) != argv.end();
}

// Walks the numeric entries of /proc, since a process group has no listing of its own. Zombies do
// not count, as they run nothing. If /proc cannot be opened, the answer is false.
bool group_has_live_members(pid_t group) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    auto stat = process_stat(static_cast<pid_t>(std::stol(name)));
    if (stat.group == group && stat.state != 0 && stat.state != 'Z') return true;
  }
  return false;
}

// Binds to port 0 so that the kernel picks a port, then releases it. Nothing reserves the number
// until the caller's process binds it.
Result<int> free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("harness", "socket: " + errno_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  // Saved before the close, which may change errno.
  int error = errno;
  ::close(fd);
  if (port < 0) return fail("harness", "no free loopback port: " + errno_text(error));
  return port;
}

// The driver's {"value": {"error", "message"}} or a transport failure, as an Error.
Result<json> value_of(const httplib::Result& result, std::string_view what, int port) {
  if (!result) {
    return fail("unreachable", fmt::format("{}: no answer from WebKitWebDriver on port {} ({})",
                                           what, port, httplib::to_string(result.error())));
  }
  // The third argument turns exceptions off; a body that is no JSON comes back as discarded and is
  // reported with its text.
  json body = json::parse(result->body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("value")) {
    return fail("harness", fmt::format("{}: unexpected answer (HTTP {}): {}", what, result->status,
                                       result->body));
  }
  if (result->status != 200) {
    const json& value = body["value"];
    if (value.is_object() && value.contains("error")) {
      // The driver's own code is kept, e.g. "javascript error", because wait_until decides by it
      // whether to try again.
      return fail(value["error"].get<std::string>(),
                  fmt::format("{}: {}", what, value.value("message", "")));
    }
    return fail("harness", fmt::format("{}: HTTP {}: {}", what, result->status, result->body));
  }
  return body["value"];
}

// Takes the whole Result, so a failed request passes through with its own error and callers can
// wrap the request directly.
Result<Element> element_of(Result<json> value) {
  if (!value) return std::unexpected(value.error());
  if (!value->is_object() || !value->contains(kElementKey)) {
    return fail("harness", "not an element reference: " + value->dump());
  }
  return Element{(*value)[std::string{kElementKey}].get<std::string>()};
}

template <class T>
Result<T> as(Result<json> value) {
  if (!value) return std::unexpected(value.error());
  try {
    return value->get<T>();
  } catch (const json::exception&) {
    // A value of the wrong type becomes an Error like other failures, not an exception in the
    // test.
    return fail("harness", "unexpected value " + value->dump());
  }
}

// For commands whose answer carries nothing of use: keeps the error and drops the value.
Result<void> done(Result<json> value) {
  if (!value) return std::unexpected(value.error());
  return {};
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text(); }

// A name with a slash is taken as a path and not searched for. Otherwise the PATH directories are
// tried in order and the first match wins.
std::optional<fs::path> find_program(const std::string& name) {
  auto runnable = [](const fs::path& path) {
    std::error_code error;
    // Directories usually have the execute bit too, hence the check for a regular file.
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos)
    return runnable(name) ? std::optional<fs::path>{name} : std::nullopt;
  const char* path = std::getenv("PATH");
  std::istringstream dirs{path ? path : "/usr/bin:/bin"};
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry stands for the current directory in a shell; here it is skipped.
    if (dir.empty()) continue;
    fs::path candidate = fs::path{dir} / name;
    if (runnable(candidate)) return candidate;
  }
  return std::nullopt;
}

// Gives the message for the first program that is missing, or nothing when both are there.
std::optional<std::string> missing_programs() {
  const char* required =
      programs_required() ? "; CI is set, so the test command must have installed it" : "";
  if (!find_program("Xvfb"))
    return fmt::format("Xvfb is not installed (Debian package xvfb){}", required);
  if (!find_program("WebKitWebDriver")) {
    return fmt::format("WebKitWebDriver is not installed (Debian package webkit2gtk-driver){}",
                       required);
  }
  return std::nullopt;
}

bool programs_required() {
  const char* ci = std::getenv("CI");
  // An empty CI counts as not set.
  return ci != nullptr && *ci != '\0';
}

// ---------------------------------------------------------------------------------------------
namespace detail {

// Starts a process with its output going to a new log file. options.argv[0] must be a path,
// because posix_spawn does not search PATH, and options.env is the child's entire environment:
// nothing is inherited unless listed. Success means the process was started, not that it is ready.
Result<Child> Child::spawn(Options options) {
  Child child;
  std::string log_template =
      (fs::temp_directory_path() / ("kaldo-desktop-" + options.name + "-XXXXXX")).string();
  // Replaces the X's in the template by a unique name. The descriptor is close-on-exec, so the
  // child keeps just the copies made as 1 and 2.
  int log_fd = ::mkostemp(log_template.data(), O_CLOEXEC);
  if (log_fd < 0) return fail("harness", "cannot create a log file: " + errno_text(errno));
  // Set before the spawn, so that a failure below still removes the file through the destructor.
  child.log_ = log_template;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  // Duplicating a descriptor onto itself clears its close-on-exec flag in the child.
  if (options.keep_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.keep_fd, options.keep_fd);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Blocked and ignored signals survive an exec. Without this reset a child of a test runner that
  // blocks SIGTERM would not react to the SIGTERM in stop().
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
    sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group whose id is its own pid; stop() relies on
    // this when it signals -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);

  // These arrays point into the strings of `options`, a local copy that lives until the function
  // returns. The null pointers mark the ends.
  std::vector<char*> argv, env;
  for (auto& arg : options.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto& entry : options.env) env.push_back(entry.data());
  env.push_back(nullptr);

  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(log_fd);
  if (spawned != 0)
    return fail("harness",
                fmt::format("cannot start {}: {}", options.argv[0], errno_text(spawned)));
  // Stays -1 when the spawn fails, and stop() then removes only the log.
  child.pid_ = pid;
  child.own_group_ = options.own_group;
  return child;
}

// The source loses pid and log, so its destructor neither stops the process nor deletes the file.
Child::Child(Child&& other) noexcept
    : pid_{std::exchange(other.pid_, -1)},
      own_group_{other.own_group_},
      log_{std::exchange(other.log_, {})} {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Ends the process held so far; overwriting pid_ first would leave it running with nobody to
    // reap it.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    log_ = std::exchange(other.log_, {});
  }
  return *this;
}

Child::~Child() { stop(); }

// WNOWAIT leaves an ended process as a zombie, so its pid is not reused and stop() can still reap
// it. si_pid stays 0 while there is nothing to report.
bool Child::running() const {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return false;
  return info.si_pid == 0;
}

// Asks without reaping as well, so it can be called repeatedly before stop(). A child without a
// process is also described as "still running".
std::string Child::exit_description() const {
  siginfo_t info{};
  if (pid_ <= 0 ||
      ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid == 0) {
    return "still running";
  }
  if (info.si_code == CLD_EXITED) return fmt::format("exited with status {}", info.si_status);
  return fmt::format("killed by signal {}", info.si_status);
}

std::string Child::log() const { return log_.empty() ? std::string{} : read_text(log_); }

// Sends SIGTERM, waits up to kStopGrace, sends SIGKILL and reaps the process. The log goes last,
// so log() and exit_description() have to be read before. A second call finds pid_ at -1 and the
// log path empty and does nothing.
void Child::stop() {
  if (pid_ > 0) {
    // A negative number addresses the whole process group, e.g. -4711 for the group led by 4711.
    const pid_t target = own_group_ ? -pid_ : pid_;
    ::kill(target, SIGTERM);
    const auto deadline = Clock::now() + kStopGrace;
    while (running() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // Also ends group members that outlived the leader; its unreaped zombie keeps the group id.
    ::kill(target, SIGKILL);
    // A signal can interrupt the wait, and without the retry the zombie would stay.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    // SIGKILL lands asynchronously; callers rely on nothing of the group running afterwards.
    const auto killed_by = Clock::now() + kStopGrace;
    while (own_group_ && group_has_live_members(pid_) && Clock::now() < killed_by)
      std::this_thread::sleep_for(20ms);
    pid_ = -1;
  }
  if (!log_.empty()) {
    std::error_code ignored;
    fs::remove(log_, ignored);
    log_.clear();
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
namespace {

struct XvfbProcess {
  detail::Child child;
  std::string display;
};

// Starts one Xvfb and waits for its display number. With -displayfd the server picks a free number
// itself and writes it to the pipe, so servers running in parallel do not collide.
Result<XvfbProcess> start_xvfb(const fs::path& program, int width, int height) {
  int pipe_fds[2];
  // Both ends are close-on-exec; keep_fd reopens the write end for Xvfb alone, so no other child
  // can hold the pipe open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("harness", "pipe: " + errno_text(errno));
  auto child = detail::Child::spawn(
      {.name = "xvfb",
       .argv = {program.string(), "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0",
                fmt::format("{}x{}x24", width, height), "-nolisten", "tcp", "-noreset"},
       .env = {fmt::format("PATH={}", std::getenv("PATH") ? std::getenv("PATH") : "")},
       .keep_fd = pipe_fds[1]});
  ::close(pipe_fds[1]);  // else a dying Xvfb would not end the read below
  if (!child) {
    ::close(pipe_fds[0]);
    return std::unexpected(child.error());
  }

  // Xvfb writes the display number once it accepts connections.
  std::string number;
  const auto deadline = Clock::now() + kXvfbReport;
  // The number may arrive in pieces; the newline marks its end.
  while (number.find('\n') == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd pending{pipe_fds[0], POLLIN, 0};
    // The remaining time is worked out anew in each round, so partial reads do not extend the
    // deadline.
    if (left <= 0 || ::poll(&pending, 1, static_cast<int>(left)) == 0) break;
    char buffer[32];
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes mean that the last write end is closed: Xvfb closed it or died.
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty() ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Tells a slow server from one that closed the pipe early, because the exit status helps only
    // in the second case.
    if (Clock::now() >= deadline) {
      return fail("harness",
                  fmt::format("Xvfb did not report a display within {} s; its output:\n{}",
                              kXvfbReport.count(), child->log()));
    }
    // It closed the pipe; give its exit a moment to show.
    for (int i = 0; i < 50 && child->running(); ++i) std::this_thread::sleep_for(20ms);
    return fail("harness", fmt::format("Xvfb reported no display ({}); its output:\n{}",
                                       child->exit_description(), child->log()));
  }
  // "99\n" from the pipe becomes the display ":99".
  return XvfbProcess{std::move(*child), ":" + number};
}

}  // namespace

// Tries twice and reports both messages if both attempts fail. The size is kept as given, for the
// 24-bit screen the server was started with.
Result<Xvfb> Xvfb::start(int width, int height) {
  auto program = find_program("Xvfb");
  if (!program) return fail("harness", *missing_programs());
  auto started = start_xvfb(*program, width, height);
  // A busy machine can keep a fresh server from answering in time; the failed one is gone by now.
  if (!started) {
    auto again = start_xvfb(*program, width, height);
    if (!again)
      return fail("harness", started.error().message + "\nand once more: " + again.error().message);
    started = std::move(again);
  }
  Xvfb xvfb;
  xvfb.process_ = std::move(started->child);
  xvfb.display_ = std::move(started->display);
  xvfb.width_ = width;
  xvfb.height_ = height;
  return xvfb;
}

// ---------------------------------------------------------------------------------------------
Result<WebDriverServer> WebDriverServer::start(const Xvfb& xvfb,
                                               const std::map<std::string, std::string>& env) {
  // Entries of `env` replace these defaults, the display included.
  std::map<std::string, std::string> vars{{"DISPLAY", xvfb.display()}, {"GDK_BACKEND", "x11"}};
  for (const auto& [name, value] : env) vars[name] = value;
  return start_without_x(vars);
}

// Finds the driver, builds its environment, starts it on a free loopback port and polls /status
// until it reports ready. Later sources win: the fixed settings, then the listed variables of the
// test process, then `env`.
Result<WebDriverServer> WebDriverServer::start_without_x(
    const std::map<std::string, std::string>& env) {
  auto program = find_program("WebKitWebDriver");
  if (!program)
    return fail("harness", "WebKitWebDriver is not installed (Debian package webkit2gtk-driver)");
  auto port = free_port();
  if (!port) return std::unexpected(port.error());

  WebDriverServer server;
  server.port_ = *port;
  auto& vars = server.environment_;
  vars = {{"NO_AT_BRIDGE", "1"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}};
  // The sanitizer build's options reach the binary under test like every other process's.
  for (const char* name : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) vars[name] = value;
  }
  for (const auto& [name, value] : env) vars[name] = value;
  // An empty value removes a variable: {"HOME", ""} in `env` starts the driver without HOME.
  std::erase_if(vars, [](const auto& entry) { return entry.second.empty(); });
  std::vector<std::string> environment;
  for (const auto& [name, value] : vars) environment.push_back(name + "=" + value);

  // In a group of its own the driver can be stopped together with the browsers it launched, as
  // long as they stay in that group.
  auto child = detail::Child::spawn(
      {.name = "webkitwebdriver",
       .argv = {program->string(), fmt::format("--port={}", server.port_), "--host=127.0.0.1"},
       .env = std::move(environment),
       .own_group = true});
  if (!child) return std::unexpected(child.error());
  server.process_ = std::move(*child);

  httplib::Client client{"127.0.0.1", server.port_};
  // Short limits, so that one stuck request does not use up the time for the whole wait.
  client.set_connection_timeout(1s);
  client.set_read_timeout(2s);
  const auto deadline = Clock::now() + kDriverReady;
  std::string last;
  while (Clock::now() < deadline) {
    // Checked before each request, so a driver that died is reported at once with its exit status
    // and output, not after the full wait.
    if (!server.process_.running()) {
      return fail("harness",
                  fmt::format("WebKitWebDriver {}; its output:\n{}",
                              server.process_.exit_description(), server.process_.log()));
    }
    auto status = value_of(client.Get("/status"), "GET /status", server.port_);
    if (status && status->value("ready", false)) return server;
    // Kept for the timeout message, which then shows the last answer or error.
    last = status ? status->dump() : status.error().text();
    std::this_thread::sleep_for(100ms);
  }
  return fail(
      "harness",
      fmt::format("WebKitWebDriver on port {} not ready within {} s (last: {}); its output:\n{}",
                  server.port_, kDriverReady.count(), last, server.process_.log()));
}

// The kernel lists children under the thread that started them, so all threads of the driver are
// read. Zombies are left out: a browser that died disappears from the result even before the
// driver reaps it, and Session::create takes that as its death.
std::vector<pid_t> WebDriverServer::children() const {
  std::vector<pid_t> result;
  if (pid() <= 0) return result;
  std::error_code error;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid()), error)) {
    std::istringstream list{read_text(task.path() / "children")};
    for (pid_t child; list >> child;) {
      if (live(child)) result.push_back(child);
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
Image::Pixel Image::at(int x, int y) const {
  // Rows follow each other without padding, 3 bytes a pixel: in a picture 10 wide, (2, 1) starts
  // at (10 + 2) * 3 = 36. The caller keeps x and y inside the picture.
  const auto* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
  return {p[0], p[1], p[2]};
}

// The area is clipped to the picture, so it may reach over the edges: x = -5 with width 10 covers
// columns 0 to 4.
std::size_t Image::count(Pixel colour, Rect area) const {
  std::size_t n = 0;
  for (int y = std::max(area.y, 0); y < std::min(area.y + area.height, height); ++y) {
    for (int x = std::max(area.x, 0); x < std::min(area.x + area.width, width); ++x)
      n += at(x, y) == colour;
  }
  return n;
}

std::ostream& operator<<(std::ostream& out, const Image::Pixel& pixel) {
  return out << fmt::format("rgb({}, {}, {})", pixel.red, pixel.green, pixel.blue);
}

// Pictures of different size count as wholly different, by the larger pixel count: 10x10 against
// 20x10 gives 200.
std::size_t differing_pixels(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height) {
    return static_cast<std::size_t>(std::max(a.width * a.height, b.width * b.height));
  }
  std::size_t n = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) n += a.at(x, y) != b.at(x, y);
  }
  return n;
}

// The pixbuf refers to the image's bytes without copying them; it is freed on return, while
// `image` is still alive. The row length is width * 3, as in Image::at.
Result<void> save_png(const Image& image, const fs::path& path) {
  if (image.width <= 0 || image.height <= 0) return fail("harness", "an empty picture");
  g_autoptr(GdkPixbuf) pixbuf =
      gdk_pixbuf_new_from_data(image.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, image.width,
                               image.height, image.width * 3, nullptr, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr))
    return fail("harness", fmt::format("cannot write {}: {}", path.string(), error->message));
  return {};
}

namespace {

// Bits of a channel's mask: where they start and how many.
struct Channel {
  int shift = 0;
  int bits = 0;

  // The mask 0x00ff00 gives shift 8 and 8 bits. The bits of a mask are taken to be adjacent.
  explicit Channel(std::uint32_t mask) : shift{std::countr_zero(mask)}, bits{std::popcount(mask)} {}
  std::uint8_t of(std::uint32_t pixel) const {
    // Scales to 0..255, whatever the channel's width: with 5 bits max is 31, and 16 becomes 16 *
    // 255 / 31 = 131. A zero mask would make max 0 and the division invalid, so capture_screen
    // refuses such visuals first.
    const std::uint32_t max = (1u << bits) - 1;
    return static_cast<std::uint8_t>(((pixel >> shift) & max) * 255 / max);
  }
};

}  // namespace

// Reads an area of the screen in the X server's own pixel layout and converts it to packed RGB.
// The layout has to be looked up in three places: the visual gives the channel masks, the pixmap
// format gives the pixel size and row padding, and the setup gives the byte order.
Result<Image> capture_screen(const std::string& display, Rect area) {
  int screen_number = 0;
  // xcb_connect returns an object even when it fails, so the error is asked for separately and the
  // object is released either way.
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection{
      xcb_connect(display.c_str(), &screen_number), xcb_disconnect};
  if (xcb_connection_has_error(connection.get()))
    return fail("harness", fmt::format("cannot connect to the X display {}", display));
  const xcb_setup_t* setup = xcb_get_setup(connection.get());
  auto screens = xcb_setup_roots_iterator(setup);
  // Steps to the screen named in the display string, e.g. number 1 for ":99.1".
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem)
    return fail("harness", fmt::format("no screen {} on {}", screen_number, display));
  const xcb_screen_t& screen = *screens.data;
  // The X server refuses an area that leaves the screen. The check also keeps the numbers within
  // the 16-bit fields they are cast to below.
  if (area.width <= 0 || area.height <= 0 || area.x < 0 || area.y < 0 ||
      area.x + area.width > screen.width_in_pixels ||
      area.y + area.height > screen.height_in_pixels) {
    return fail("harness", fmt::format("{}x{}+{}+{} does not lie wholly on the {}x{} screen of {}",
                                       area.width, area.height, area.x, area.y,
                                       screen.width_in_pixels, screen.height_in_pixels, display));
  }

  // The root window shows what is on the screen, whichever windows make it up.
  xcb_generic_error_t* error = nullptr;
  // The plane mask with all bits set asks for complete pixels. XCB replies come from malloc, hence
  // std::free.
  std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply{
      xcb_get_image_reply(
          connection.get(),
          xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen.root,
                        static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                        static_cast<std::uint16_t>(area.width),
                        static_cast<std::uint16_t>(area.height), ~0u),
          &error),
      std::free};
  if (!reply) {
    // Without an error object the connection itself failed, and the message says 0.
    const int code = error ? error->error_code : 0;
    std::free(error);
    return fail("harness",
                fmt::format("the X server on {} refused GetImage (error {})", display, code));
  }

  // The reply names its visual by id alone; the masks have to be found among the screen's depths.
  const xcb_visualtype_t* visual = nullptr;
  for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem && !visual;
       xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
         xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id == reply->visual) visual = visuals.data;
    }
  }
  const xcb_format_t* format = nullptr;
  // The stored size of a pixel can exceed its depth: depth 24 is commonly kept in 32 bits.
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem;
       xcb_format_next(&formats)) {
    if (formats.data->depth == reply->depth) format = formats.data;
  }
  // With TrueColor the pixel itself holds the colour channels; other classes would need a colour
  // map. The loops below handle 3 or 4 bytes a pixel.
  if (!visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR || !visual->red_mask ||
      !visual->green_mask || !visual->blue_mask || !format ||
      (format->bits_per_pixel != 24 && format->bits_per_pixel != 32)) {
    return fail("harness",
                fmt::format("unsupported pixel format on {} (depth {})", display, reply->depth));
  }

  const int bytes_per_pixel = format->bits_per_pixel / 8;
  const int pad = format->scanline_pad;
  // Rounds a row up to a multiple of `pad` bits: 5 pixels of 24 bits are 120, which with a pad of
  // 32 becomes 128 bits or 16 bytes.
  const std::size_t stride =
      static_cast<std::size_t>((area.width * format->bits_per_pixel + pad - 1) / pad * pad / 8);
  const std::uint8_t* data = xcb_get_image_data(reply.get());
  // The loops below read up to stride * height bytes without further checks.
  if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < stride * area.height)
    return fail("harness", "GetImage returned fewer bytes than the picture needs");
  const bool lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  const Channel red{visual->red_mask}, green{visual->green_mask}, blue{visual->blue_mask};

  Image image{.width = area.width, .height = area.height};
  image.rgb.resize(static_cast<std::size_t>(area.width) * area.height * 3);
  auto* out = image.rgb.data();
  for (int y = 0; y < area.height; ++y) {
    const std::uint8_t* row = data + stride * y;
    for (int x = 0; x < area.width; ++x) {
      const std::uint8_t* p = row + static_cast<std::size_t>(x) * bytes_per_pixel;
      std::uint32_t pixel = 0;
      for (int i = 0; i < bytes_per_pixel; ++i) {
        // The first byte in memory is the lowest one with LSB first and the highest otherwise: of
        // 4 bytes, byte 0 is shifted by 0 or by 24. This does not depend on the byte order of the
        // machine running the test.
        const int byte = lsb_first ? i : bytes_per_pixel - 1 - i;
        pixel |= static_cast<std::uint32_t>(p[i]) << (8 * byte);
      }
      *out++ = red.of(pixel);
      *out++ = green.of(pixel);
      *out++ = blue.of(pixel);
    }
  }
  return image;
}

// ---------------------------------------------------------------------------------------------
void to_json(json& out, const Element& element) { out = json{{kElementKey, element.id}}; }

// Held through a pointer, so moving a Session moves just the pointer and leaves null behind, which
// the destructor and the move assignment check for.
struct Session::Impl {
  Impl(int port, std::string display, std::string id, json capabilities)
      : port{port},
        display{std::move(display)},
        id{std::move(id)},
        capabilities(std::move(capabilities)),
        client{"127.0.0.1", port} {
    client.set_connection_timeout(5s);
    client.set_read_timeout(kReadTimeout);
  }

  Result<json> call(std::string_view method, const std::string& suffix,
                    const json* body = nullptr) {
    const std::string path = "/session/" + id + suffix;
    // The driver's messages are often empty ("no such element"), so errors name the request.
    const std::string what = body ? fmt::format("{} {} {}", method, path, body->dump())
                                  : fmt::format("{} {}", method, path);
    if (method == "GET") return value_of(client.Get(path), what, port);
    if (method == "DELETE") return value_of(client.Delete(path), what, port);
    // Any method other than GET and DELETE is sent as POST, with an empty JSON object when there
    // is no body.
    return value_of(client.Post(path, body ? body->dump() : "{}", "application/json"), what, port);
  }
  Result<json> post(const std::string& suffix, const json& body) {
    return call("POST", suffix, &body);
  }
  Result<json> get(const std::string& suffix) { return call("GET", suffix); }

  int port;
  std::string display;  // empty when the browser has none
  std::string id;
  json capabilities;
  httplib::Client client;
  bool closed = false;
};

Session::Session(std::unique_ptr<Impl> impl) : impl_{std::move(impl)} {}
Session::Session(Session&& other) noexcept = default;
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    // Closes the browser session held so far; otherwise the driver would keep it open. Its error
    // is dropped, as an assignment cannot report it.
    if (impl_) (void)close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Session::~Session() {
  if (impl_) (void)close();
}

// Posts the request for a new session from a second thread while this one checks every 10 ms
// whether the browser has died. Failures after the request carry the driver's output, so the
// server's log must still exist.
Result<Session> Session::create(const WebDriverServer& server, const std::string& binary,
                                const std::vector<std::string>& args, const json& extra_caps,
                                std::chrono::seconds start_timeout) {
  // Anything but a JSON object counts as no extra capabilities. The binary and args are added to
  // browser options the caller may have set there already.
  json always = extra_caps.is_object() ? extra_caps : json::object();
  // The driver aborts on an empty binary, so the default browser means leaving it out.
  if (!binary.empty()) always["webkitgtk:browserOptions"]["binary"] = binary;
  if (!args.empty()) always["webkitgtk:browserOptions"]["args"] = args;
  const std::string body = json{{"capabilities", {{"alwaysMatch", always}}}}.dump();
  const std::string browser = binary.empty() ? "the default browser" : binary;
  auto with_log = [&](std::string code, std::string detail) {
    return fail(std::move(code),
                fmt::format("cannot start a session with {}: {}\n--- WebKitWebDriver output "
                            "(the browser's included) ---\n{}",
                            browser, detail, server.log()));
  };

  // The driver waits forever for a browser that died, so watch its children for it (not the
  // dbus-launch attempts it also makes); one living only milliseconds ends in the timeout.
  auto client = std::make_shared<httplib::Client>("127.0.0.1", server.port());
  client->set_connection_timeout(5s);
  // Starting a browser can take long, so the caller sets the limit for this one request.
  client->set_read_timeout(start_timeout);
  // Browsers of earlier sessions are children of the same driver and must not be taken for this
  // one.
  const auto before = server.children();
  auto pending = std::async(std::launch::async, [client, body] {
    return client->Post("/session", body, "application/json");
  });
  std::set<pid_t> launched;
  bool died = false;
  while (pending.wait_for(10ms) != std::future_status::ready) {
    // One snapshot serves both steps of a round, so a process added to `launched` just now cannot
    // be counted as gone in the same round.
    auto now = server.children();
    for (pid_t pid : now) {
      // A new child shows the driver's command line until it has called exec, so children not yet
      // recognised are tested again in each round.
      if (std::find(before.begin(), before.end(), pid) == before.end() && runs(pid, binary))
        launched.insert(pid);
    }
    died = std::any_of(launched.begin(), launched.end(), [&](pid_t pid) {
      return std::find(now.begin(), now.end(), pid) == now.end();
    });
    if (died) {
      // Breaks off the blocked request, so that pending.get() below returns.
      client->stop();
      break;
    }
  }
  auto result = pending.get();
  // Comes before the look at `result`, which after the stop would show just a broken connection
  // and not the cause.
  if (died) return with_log("session not created", "the browser exited before the session started");
  if (!result) {
    // A read error is taken as the time limit running out; other transport errors mean that the
    // driver could not be talked to.
    return with_log(result.error() == httplib::Error::Read ? "timeout" : "unreachable",
                    fmt::format("no answer within {} s ({})", start_timeout.count(),
                                httplib::to_string(result.error())));
  }
  auto value = value_of(result, "POST /session", server.port());
  if (!value) {
    return with_log(value.error().code,
                    fmt::format("{}\ndriver answered HTTP {}: {}", value.error().message,
                                result->status, result->body));
  }
  if (!value->contains("sessionId")) return with_log("harness", "no session id in " + result->body);
  // Remembered for screenshot(), which refuses to work when it is empty.
  const auto display = server.environment().find("DISPLAY");
  return Session{std::make_unique<Impl>(
      server.port(), display == server.environment().end() ? "" : display->second,
      (*value)["sessionId"].get<std::string>(), value->value("capabilities", json::object()))};
}

const std::string& Session::id() const { return impl_->id; }
const json& Session::capabilities() const { return impl_->capabilities; }

// The script is the body of a function: it reads its input from `arguments` and needs a `return`
// to give a value back.
Result<json> Session::execute(const std::string& script, const json& args) {
  return impl_->post("/execute/sync", {{"script", script}, {"args", args}});
}

Result<json> Session::execute_async(const std::string& script, const json& args) {
  return impl_->post("/execute/async", {{"script", script}, {"args", args}});
}

// Runs the script as the body of an async function, so it may use `await` and `return`. The value
// arrives as {"ok": ...}, while an exception arrives as {"err": text} inside a successful Result,
// so the caller has to look at both.
Result<json> Session::await_js(const std::string& script, const json& args) {
  // The arrow function shares the script's `arguments`, so the caller's args stay reachable.
  return execute_async(
      "const kaldoSettle = arguments[arguments.length - 1];\n"
      "(async () => {\n" +
          script +
          "\n})().then(\n"
          "  value => kaldoSettle({ok: value}),\n"
          "  error => kaldoSettle({err: String(error?.message ?? error)}));",
      args);
}

// Evaluates the expression about every 100 ms until it is truthy and returns its value. The script
// gives back a pair, so truthiness is judged by JavaScript's rules, and undefined becomes null to
// fit into JSON.
Result<json> Session::wait_until(const std::string& expression, std::chrono::milliseconds timeout) {
  const std::string script =
      "const value = (\n" + expression + "\n);\nreturn [!!value, value ?? null];";
  const auto deadline = Clock::now() + timeout;
  std::string last;
  for (;;) {
    auto result = execute(script);
    if (result && result->at(0).get<bool>()) return result->at(1);
    // A JavaScript error may pass once the page has loaded further, so it is retried; any other
    // error ends the wait.
    if (!result && result.error().code != "javascript error")
      return std::unexpected(result.error());
    last = result ? "last value " + result->at(1).dump() : "last error " + result.error().text();
    // Checked after the evaluation, so even a timeout of 0 looks once.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  return fail("timeout",
              fmt::format("`{}` not truthy within {} ms ({})", expression, timeout.count(), last));
}

Result<void> Session::set_timeouts(std::chrono::milliseconds script) {
  auto result = impl_->post("/timeouts", {{"script", script.count()}});
  if (!result) return std::unexpected(result.error());
  // The client has to outwait the driver, or a slow script would look like a lost connection: a
  // limit of 90 s gives 100 s, one of 10 s stays at 60 s.
  impl_->client.set_read_timeout(std::max<std::chrono::milliseconds>(kReadTimeout, script + 10s));
  return {};
}

Result<void> Session::navigate(const std::string& url) {
  return done(impl_->post("/url", {{"url", url}}));
}

Result<std::string> Session::url() { return as<std::string>(impl_->get("/url")); }

Result<std::string> Session::title() { return as<std::string>(impl_->get("/title")); }

Result<Rect> Session::window_rect() {
  auto value = impl_->get("/window/rect");
  if (!value) return std::unexpected(value.error());
  // The driver may send fractions, which are rounded; a missing key counts as 0.
  auto at = [&](const char* key) { return static_cast<int>(std::lround(value->value(key, 0.0))); };
  return Rect{.x = at("x"), .y = at("y"), .width = at("width"), .height = at("height")};
}

// Lets the page paint, asks for the window's place on the screen and then captures that area until
// it stops changing. Whatever covers the window there is in the picture too.
Result<Image> Session::screenshot() {
  if (impl_->display.empty()) return fail("harness", "the browser has no X display");
  // The page paints a change with its next frame; the timer covers a page that never animates
  // (hidden window).
  auto painted = execute_async(
      "const done = arguments[0];\n"
      "const timer = setTimeout(done, 2000);\n"
      "requestAnimationFrame(() => requestAnimationFrame(() => { clearTimeout(timer); done(); "
      "}));");
  if (!painted) return std::unexpected(painted.error());
  auto window = window_rect();
  if (!window) return std::unexpected(window.error());
  // The browser shows that frame on the screen a little later.
  auto shot = capture_screen(impl_->display, *window);
  const auto deadline = Clock::now() + kSettle;
  auto still_since = Clock::now();
  // Ends once nothing has changed for kStill, or at kSettle with the latest picture. Each change
  // starts the still time anew.
  while (shot && Clock::now() - still_since < kStill && Clock::now() < deadline) {
    std::this_thread::sleep_for(kLook);
    auto again = capture_screen(impl_->display, *window);
    if (!again) return again;
    if (*again != *shot) {
      shot = std::move(again);
      still_since = Clock::now();
    }
  }
  return shot;
}

// Returns the picture as well as writing it; when writing fails, the caller gets the error and no
// picture.
Result<Image> Session::screenshot_png(const fs::path& path) {
  auto shot = screenshot();
  if (!shot) return std::unexpected(shot.error());
  if (auto saved = save_png(*shot, path); !saved) return std::unexpected(saved.error());
  return shot;
}

Result<Element> Session::find(const std::string& css) {
  return element_of(impl_->post("/element", {{"using", "css selector"}, {"value", css}}));
}

Result<Element> Session::active_element() { return element_of(impl_->get("/element/active")); }

Result<void> Session::click(const Element& element) {
  return done(impl_->post("/element/" + element.id + "/click", json::object()));
}

Result<void> Session::send_keys(const Element& element, std::string_view text) {
  return done(impl_->post("/element/" + element.id + "/value", {{"text", text}}));
}

Result<std::string> Session::element_text(const Element& element) {
  return as<std::string>(impl_->get("/element/" + element.id + "/text"));
}

Result<json> Session::element_property(const Element& element, const std::string& name) {
  return impl_->get("/element/" + element.id + "/property/" + name);
}

Result<bool> Session::is_enabled(const Element& element) {
  return as<bool>(impl_->get("/element/" + element.id + "/enabled"));
}

Result<void> Session::close() {
  if (impl_->closed) return {};
  // Set before the request, so a DELETE that fails is not sent again by the destructor.
  impl_->closed = true;
  // The empty suffix addresses the session itself, and deleting it makes the driver end the
  // browser session.
  return done(impl_->call("DELETE", ""));
}

}  // namespace kaldo::desktop
