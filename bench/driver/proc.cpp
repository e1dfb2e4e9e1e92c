/*
 * Starts, times and ends child processes, and reads process trees, memory and CPU figures from
 * /proc. A Child owns its pid: a finished wait sets it to -1, after which stop() and the
 * destructor do nothing. stop() relies on process_tree to find helpers outside the child's group
 * and on wait_for to give the program time to end by itself. Deadlines and timestamps share the
 * monotonic clock of now_ns(), so setting the system time does not disturb them.
 */
#include "proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bench {

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Child Child::spawn(const SpawnOptions& options) {
  std::vector<std::string> env_text;
  for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  std::vector<std::string> args = options.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Pointers are taken only now that env_text is complete: a further push_back could move the
  // strings and leave envp dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  std::string err = options.stderr_file.empty() ? "/dev/null" : options.stderr_file.string();
  // Appending lets programs started one after another share a log without wiping what the earlier
  // ones wrote.
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // dup2 onto itself clears close-on-exec (glibc >= 2.29).
  for (int fd : options.keep_fds) posix_spawn_file_actions_adddup2(&actions, fd, fd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so stop() reaches the helper processes too.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask is inherited across a spawn; an empty one makes sure a SIGTERM from stop() is
  // not held back.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

  // posix_spawn shares our memory until the exec, and the kernel counts that memory's peak into
  // the child's ru_maxrss: so that a small child's figure is its own, our peak goes back to what
  // we hold now first.
  reset_peak_rss(::getpid());
  Child child;
  // Taken before the call, so the cost of the spawn itself counts towards the start-up time.
  child.started_ns_ = now_ns();
  int error = posix_spawn(&child.pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number instead of setting errno. The pid is unspecified after a
  // failure, so it goes back to -1 before the throw; otherwise the destructor of `child` could
  // signal a stranger.
  if (error != 0) {
    child.pid_ = -1;
    throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(error));
  }
  return child;
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), started_ns_(other.started_ns_) {
  // Without this the destructor of the moved-from object would stop the process its new owner
  // holds.
  other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended before its pid is overwritten, or nobody would reap it.
    stop();
    pid_ = other.pid_;
    started_ns_ = other.started_ns_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() { stop(); }

Child::Exit Child::wait() {
  Exit exit;
  int status = 0;
  while (wait4(pid_, &status, 0, &exit.usage) < 0 && errno == EINTR) {
  }
  exit.ended_ns = now_ns();
  // An exit with status 3 gives code 3 and signal 0; an end by SIGKILL gives code -1 and signal 9.
  exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  exit.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  pid_ = -1;
  return exit;
}

// Checks at least once, even with a timeout of zero, then about every millisecond, so ended_ns can
// be that much late. On a timeout the pid is kept, and the caller can wait again or stop the
// process.
std::optional<Child::Exit> Child::wait_for(std::chrono::milliseconds timeout) {
  std::int64_t deadline = now_ns() + timeout.count() * 1'000'000;
  Exit exit;
  int status = 0;
  while (true) {
    pid_t done = wait4(pid_, &status, WNOHANG, &exit.usage);
    if (done == pid_) break;
    if (now_ns() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  exit.ended_ns = now_ns();
  exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  exit.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  pid_ = -1;
  return exit;
}

void Child::stop() {
  // With pid_ at -1, the negated pid below would address process 1.
  if (pid_ <= 0) return;
  // Listed before the first signal: once the program is dead, its helpers get another parent and
  // can no longer be found through it.
  std::vector<pid_t> tree = process_tree(pid_);
  ::kill(-pid_, SIGTERM);
  for (pid_t p : tree) ::kill(p, SIGTERM);
  if (!wait_for(std::chrono::milliseconds(3000))) {
    ::kill(-pid_, SIGKILL);
    for (pid_t p : tree) ::kill(p, SIGKILL);
    wait();
  }
  // The next measurement starts only once every helper of this one is gone.
  std::int64_t deadline = now_ns() + 5'000'000'000;
  for (pid_t p : tree) {
    // Signal 0 only tests for existence, and it succeeds for a zombie too. Orphans come to us
    // because main made this process the subreaper, so waitpid has to reap them or the loop would
    // run until the deadline. That deadline is shared by the whole tree.
    while (::kill(p, 0) == 0 && now_ns() < deadline) {
      int status = 0;
      waitpid(p, &status, WNOHANG);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (::kill(p, 0) == 0) ::kill(p, SIGKILL);
  }
  pid_ = -1;
}

namespace {

std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream file{"/proc/" + std::to_string(pid) + "/stat"};
  std::string text;
  if (!std::getline(file, text)) return std::nullopt;
  // The name may hold blanks and parentheses; the fields after its last ')' are fixed.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the blank: "42 (a b) S 7 1" leaves "S 7 1", so the parent is 7.
  std::istringstream rest{text.substr(close + 2)};
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

std::optional<std::uint64_t> kb_field(const std::string& path, const std::string& field) {
  std::ifstream file{path};
  for (std::string line; std::getline(file, line);) {
    // The colon keeps Pss from matching Pss_Anon. For "Pss:   120 kB", stoull skips the blanks,
    // stops at the unit and gives 120, which is returned as 122880 bytes.
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return std::nullopt;
}

}  // namespace

// Reads the parent of each process once, then walks down from the root. The result starts with the
// root, even if that has already gone.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      if (auto parent = parent_of(static_cast<pid_t>(pid)))
        children[*parent].push_back(static_cast<pid_t>(pid));
    }
    closedir(dir);
  }
  std::vector<pid_t> tree{root};
  // The vector grows while it is walked, so this needs an index; push_back would invalidate
  // iterators. If 10 started 11 and 12, and 11 started 13, the 13 is appended when the walk
  // reaches 11.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (pid_t child : children[tree[i]]) tree.push_back(child);
  }
  return tree;
}

double cpu_seconds(pid_t pid) {
  std::ifstream file{"/proc/" + std::to_string(pid) + "/stat"};
  std::string text;
  if (!std::getline(file, text)) return 0;
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest{text.substr(close + 2)};
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3, utime field 14, stime field 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The kernel counts in clock ticks: at 100 per second, 150 user and 50 system ticks make 2
  // seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The kernel cuts this name to 15 characters, so longer program names appear shortened in
// tree_pss. It is empty when the process is gone.
std::string process_name(pid_t pid) {
  std::ifstream file{"/proc/" + std::to_string(pid) + "/comm"};
  std::string name;
  std::getline(file, name);
  return name;
}

std::optional<std::uint64_t> pss_bytes(pid_t pid) {
  return kb_field("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss");
}

std::optional<std::uint64_t> private_bytes(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
  auto clean = kb_field(path, "Private_Clean");
  auto dirty = kb_field(path, "Private_Dirty");
  if (!clean || !dirty) return std::nullopt;
  return *clean + *dirty;
}

std::optional<std::uint64_t> status_bytes(pid_t pid, const std::string& field) {
  return kb_field("/proc/" + std::to_string(pid) + "/status", field);
}

bool reset_peak_rss(pid_t pid) {
  std::ofstream file{"/proc/" + std::to_string(pid) + "/clear_refs"};
  file << "5";
  // The flush forces the write to happen now, so that a refusal by the kernel shows in the result.
  return static_cast<bool>(file.flush());
}

Pipe make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return {fds[0], fds[1]};
}

std::optional<LineReader::Line> LineReader::next(std::chrono::milliseconds timeout) {
  std::int64_t deadline = now_ns() + timeout.count() * 1'000'000;
  while (true) {
    // Lines already buffered are returned before the deadline is looked at. Those that arrived in
    // one read share its time.
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      Line line{buffer_.substr(0, end), buffer_ns_};
      buffer_.erase(0, end + 1);
      return line;
    }
    std::int64_t left = deadline - now_ns();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // Rounds up to whole milliseconds: with 0.4 ms left, a timeout of 0 would make the loop spin
    // until the deadline.
    int ready = poll(&p, 1, static_cast<int>(left / 1'000'000 + 1));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char chunk[4096];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    // Text without a closing newline stays in the buffer at end of file and is not returned as a
    // line.
    if (n <= 0) return std::nullopt;
    buffer_ns_ = now_ns();
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace bench
