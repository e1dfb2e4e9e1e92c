#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kaldo::sys {

// How a child ended: with an exit code, or ended by a signal. Decoded here once, so that no
// caller reads a raw wait status.
class ExitStatus {
 public:
  // A status as waitpid reports it for a child that has ended.
  static ExitStatus from_wait_status(int status);

  // The code the child passed to exit; nothing when a signal ended it.
  std::optional<int> code() const { return code_; }
  // The signal that ended the child; nothing when it exited.
  std::optional<int> signal() const { return signal_; }
  // Exited with code 0.
  bool success() const { return code_ == 0; }

 private:
  std::optional<int> code_;
  std::optional<int> signal_;
};

// Whether this process has root's rights: its effective user id is 0. The kernel's answer, which
// decides what the process may do; the install step alone asks `id -u` instead whether to run its
// script with sh or through pkexec. Where the two disagree (`id` missing or stood in for), pkexec
// runs the script as root all the same, or sh runs it without the rights and it stops at root's
// copy of the package: nothing is installed that root has not copied and checked.
bool is_root();

// Undoes what a parent may have left that this program relies on: SIGCHLD at its default (when
// ignored, the kernel reaps children and their exit status is lost) and standard input, output
// and error open (on /dev/null if closed), so that no file of ours can become one of them.
void reset_inherited_state();

// Starts a program found on PATH with stdin from /dev/null, captures its stdout (stderr is read
// and dropped) and waits for it. Returns the captured output and how the child ended, or the
// reason it could not be started.
struct Captured {
  std::string out;
  ExitStatus status;
};
std::expected<Captured, std::string> run_captured(const std::vector<std::string>& argv);

// Starts a program found on PATH that inherits stdin, stdout, stderr, environment and working
// directory, and waits for it. Returns how the child ended, or the reason it could not be started
// (an OS error text, or "nul byte found in provided data").
std::expected<ExitStatus, std::string> run_inheriting(const std::vector<std::string>& argv);
// The same with exactly `environment` ("NAME=value" each) in place of this process's; the
// program is still looked up on this process's PATH.
std::expected<ExitStatus, std::string> run_inheriting(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& environment);

}  // namespace kaldo::sys
