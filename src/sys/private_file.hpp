#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "sys/fd.hpp"

namespace kaldo::sys {

// TMPDIR when set and not empty, otherwise /tmp; a relative TMPDIR is taken from the working
// directory at the time of the call, so the result is always absolute. As root the result is
// resolved (no links), and every directory on it must be root's and not writable by others
// unless sticky. The error is an OS error text, or says which directory is not safe.
std::expected<std::string, std::string> temp_dir();

struct PrivateFile {
  std::string path;
  UniqueFd fd;  // open for writing
};

// Creates a new directory (0700, `dir_prefix` and an unpredictable part) inside the temporary
// directory and a new file `name` in it. Never opens an existing file or follows a link. The
// error is the OS error text, e.g. "No such file or directory (os error 2)".
std::expected<PrivateFile, std::string> create_private_file(std::string_view name,
                                                            std::string_view dir_prefix = "kaldo-agent-");

// Writes all bytes, continuing short writes; the error is the OS error text.
std::expected<void, std::string> write_all(int fd, std::string_view data);

}  // namespace kaldo::sys
