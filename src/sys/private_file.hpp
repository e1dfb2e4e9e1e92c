#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sys/fd.hpp"

namespace kaldo::sys {

// A directory on the resolved path of the temporary directory that another user could change.
struct UnsafeTempDir {
  enum class Problem { not_a_directory, not_owned_by_root, writable_by_others };
  std::string dir;   // the temporary directory as asked for, made absolute
  std::string path;  // the directory at fault
  Problem problem;
};

// What went wrong: the errno of a failed call, or, as root, a temporary directory that is not
// safe. The callers word it (install/temp_dir_text.hpp).
struct TempDirError {
  int os_error = 0;
  std::optional<UnsafeTempDir> unsafe;
};

// TMPDIR when set and not empty, otherwise /tmp; a relative TMPDIR is taken from the working
// directory at the time of the call, so the result is always absolute. As root the result is
// resolved (no links), and every directory on it must be root's and not writable by others
// unless sticky.
std::expected<std::string, TempDirError> temp_dir();

struct PrivateFile {
  std::string path;
  UniqueFd fd;  // open for writing
};

// Creates a new directory (0700, `dir_prefix` and an unpredictable part) inside the temporary
// directory and a new file `name` in it. Never opens an existing file or follows a link.
std::expected<PrivateFile, TempDirError> create_private_file(
    std::string_view name, std::string_view dir_prefix = "kaldo-agent-");

// Writes all bytes, continuing short writes; the error is the OS error text.
std::expected<void, std::string> write_all(int fd, std::string_view data);

}  // namespace kaldo::sys
