/*
 * Starts child programs with posix_spawnp and reports how they ended. Both ways of running one,
 * with captured output or with inherited streams, pass through spawn and then wait_for, so a
 * started child is reaped before its status is returned. Failures travel up as text in
 * std::expected. The exit status can be read only while SIGCHLD is not ignored, so
 * reset_inherited_state has to run before the first child.
 */
#include "sys/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "sys/fd.hpp"
#include "sys/os_error.hpp"

extern char** environ;

namespace kaldo::sys {
namespace {

// Owns what the init call may allocate. A copy would make two destructors destroy the same
// actions, so copying is deleted.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// The pointers borrow the strings of `argv`, which must outlive the result and stay unchanged.
// {"id", "-u"} becomes three pointers, the last one null.
std::expected<std::vector<char*>, std::string> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const auto& arg : argv) {
    // A C argument vector cannot carry an embedded NUL.
    if (arg.find('\0') != std::string::npos) {
      // Without this check the child would see "a\0b" as "a".
      return std::unexpected(std::string{"nul byte found in provided data"});
    }
    pointers.push_back(const_cast<char*>(arg.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Children start as from a shell: every signal at its default and none blocked, whatever this
// process inherited.
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() {
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The two sets above take effect only with these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// File actions run in the order they were added. The close from 3 upwards is appended after the
// caller's, so pipe ends are already duplicated onto 1 and 2 when their originals go. `argv` needs
// at least the program's name.
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, FileActions& files,
                                        char* const* environment = environ) {
  auto pointers = c_argv(argv);
  if (!pointers) return std::unexpected(pointers.error());
  // Only standard input, output and error reach the child, never a socket or file of ours.
  if (int error = posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1);
      error != 0) {
    return std::unexpected(os_error_text(error));
  }
  SpawnAttributes attributes;
  pid_t pid = 0;
  // The error is the return value, not errno. A program that is not on PATH gives ENOENT here, and
  // no child is left to wait for.
  int error = posix_spawnp(&pid, pointers->front(), &files.actions, &attributes.attributes,
                           pointers->data(), environment);
  if (error != 0) return std::unexpected(os_error_text(error));
  return pid;
}

// A wait that fails (ECHILD when SIGCHLD is ignored after all) says nothing about the child.
std::expected<ExitStatus, std::string> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // EINTR means a signal handler ran, not that the child ended, so the wait is repeated.
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  return ExitStatus::from_wait_status(status);
}

}  // namespace

// On Linux 25600 (100 << 8) decodes to exit code 100 and 9 to signal 9. At most one of the two
// fields is set.
ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus decoded;
  if (WIFEXITED(status)) {
    decoded.code_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    decoded.signal_ = WTERMSIG(status);
  }
  return decoded;
}

bool is_root() { return ::geteuid() == 0; }

void reset_inherited_state() {
  // The zeroed flags count too: SA_NOCLDWAIT would discard exit statuses just as ignoring the
  // signal does.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
  // Upwards, because open() fills the lowest gap: with 0 and 1 both closed, starting at 1 would
  // fill 0 instead.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one.
    int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

std::expected<Captured, std::string> run_captured(const std::vector<std::string>& argv) {
  std::array<int, 2> out_pipe{}, err_pipe{};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  UniqueFd out_read{out_pipe[0]}, out_write{out_pipe[1]};
  if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  UniqueFd err_read{err_pipe[0]}, err_write{err_pipe[1]};

  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Duplicates do not carry O_CLOEXEC, so these two stay open across the exec.
  posix_spawn_file_actions_adddup2(&files.actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files.actions, err_write.get(), STDERR_FILENO);
  auto pid = spawn(argv, files);
  if (!pid) return std::unexpected(pid.error());
  // A pipe reports its end only when the last write end is closed. With our own copies open, the
  // loop below would never finish.
  out_write.reset();
  err_write.reset();

  // Drain both pipes together so a chatty stderr cannot block the child.
  Captured result;
  std::array<pollfd, 2> fds{{{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}}};
  int open_pipes = 2;
  std::array<char, 4096> buffer{};
  while (open_pipes > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP, and the
      // read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll skips negative descriptors. The UniqueFd still owns the real one and closes it on
        // return.
        fds[i].fd = -1;
        --open_pipes;
      } else if (i == 0) {
        result.out.append(buffer.data(), static_cast<std::size_t>(n));
      }
    }
  }
  // Waiting comes after draining, since a child blocked on a full pipe would never exit.
  auto status = wait_for(*pid);
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

std::expected<ExitStatus, std::string> run_inheriting(const std::vector<std::string>& argv) {
  FileActions files;
  auto pid = spawn(argv, files);
  if (!pid) return std::unexpected(pid.error());
  return wait_for(*pid);
}

std::expected<ExitStatus, std::string> run_inheriting(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& environment) {
  auto pointers = c_argv(environment);
  if (!pointers) return std::unexpected(pointers.error());
  FileActions files;
  auto pid = spawn(argv, files, pointers->data());
  if (!pid) return std::unexpected(pid.error());
  return wait_for(*pid);
}

}  // namespace kaldo::sys
