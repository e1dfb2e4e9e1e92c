// Processes for the benchmarks: spawning with exact timestamps, process trees, memory figures.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// CLOCK_MONOTONIC in nanoseconds: the clock the probe writes, so both sides compare.
std::int64_t now_ns();

struct SpawnOptions {
  std::vector<std::string> argv;           // argv[0] is a path
  std::map<std::string, std::string> env;  // the complete environment
  std::vector<int> keep_fds;               // stay open in the child under the same number
  int stdin_fd = -1;                       // default: /dev/null
  int stdout_fd = -1;                      // default: /dev/null
  std::filesystem::path stderr_file;       // default: /dev/null
};

class Child {
 public:
  static Child spawn(const SpawnOptions& options);  // throws on failure

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  std::int64_t started_ns() const { return started_ns_; }
  // Waits for the exit: the exit status (-1 when signalled) and the resource usage, which
  // includes the peak RSS of the process and of the children it waited for.
  struct Exit {
    int code = -1;
    int signal = 0;  // the signal that ended it, if one did
    std::int64_t ended_ns = 0;
    rusage usage{};
  };
  Exit wait();
  std::optional<Exit> wait_for(std::chrono::milliseconds timeout);
  // Ends the process and everything it started (its group and its descendants), then reaps it.
  void stop();

 private:
  pid_t pid_ = -1;
  std::int64_t started_ns_ = 0;
};

// The pid and every live descendant of it.
std::vector<pid_t> process_tree(pid_t root);
std::string process_name(pid_t pid);
// CPU time (user + system) the process has used so far, in seconds; 0 when it is gone.
double cpu_seconds(pid_t pid);

// Figures from /proc in bytes; nullopt when the process is gone.
std::optional<std::uint64_t> pss_bytes(pid_t pid);
std::optional<std::uint64_t> private_bytes(pid_t pid);  // Private_Clean + Private_Dirty
std::optional<std::uint64_t> status_bytes(pid_t pid, const std::string& field);  // "VmRSS", "VmHWM"
// Resets VmHWM to the current RSS, so a later peak belongs to what happened since.
bool reset_peak_rss(pid_t pid);

// A pipe whose ends are close-on-exec; Child::spawn's keep_fds hands one end on.
struct Pipe {
  int read = -1;
  int write = -1;
};
Pipe make_pipe();

// Reads lines from a descriptor with a deadline.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // One line without its newline, with the time it was read; nullopt at EOF or timeout.
  struct Line {
    std::string text;
    std::int64_t at_ns = 0;
  };
  std::optional<Line> next(std::chrono::milliseconds timeout);

 private:
  int fd_;
  std::string buffer_;
  std::int64_t buffer_ns_ = 0;
};

}  // namespace bench
