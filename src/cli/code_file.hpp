// Opening the file that `--code file:PATH` names.
#pragma once

#include <expected>
#include <string>

#include "sys/fd.hpp"

namespace kaldo::cli {

// Opens `path` for reading without blocking: a regular file or a pipe, never a device or a
// directory. Under sudo it is opened with the calling user's rights, and what that user may not
// read looks missing. The error is a German reason.
std::expected<sys::UniqueFd, std::string> open_code_file(const std::string& path);

}  // namespace kaldo::cli
