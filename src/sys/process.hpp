#pragma once

#include <expected>
#include <string>
#include <vector>

namespace kaldo::sys {

// Undoes what a parent may have left that this program relies on: SIGCHLD at its default (when
// ignored, the kernel reaps children and their exit status is lost) and standard input, output
// and error open (on /dev/null if closed), so that no file of ours can become one of them.
void reset_inherited_state();

// Starts a program found on PATH with stdin from /dev/null, captures its stdout (stderr is read
// and dropped) and waits for it. Returns the captured output and the wait status, or the
// reason it could not be started.
struct Captured {
  std::string out;
  int wait_status = 0;
};
std::expected<Captured, std::string> run_captured(const std::vector<std::string>& argv);

// Starts a program found on PATH that inherits stdin, stdout, stderr, environment and working
// directory, and waits for it. Returns the wait status, or the reason it could not be started
// (an OS error text, or "nul byte found in provided data").
std::expected<int, std::string> run_inheriting(const std::vector<std::string>& argv);

}  // namespace kaldo::sys
