// How both modes word a failure in the temporary directory, where the package waits for the
// root installation: the OS error text, or which directory makes it unsafe for root.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "sys/private_file.hpp"

namespace kaldo::install {

// "No such file or directory (os error 2)", or "Temporäres Verzeichnis {dir} ist für root nicht
// sicher: {path} gehört nicht root"; the callers put their own prefix in front of it.
std::string describe(const sys::TempDirError& error);

}  // namespace kaldo::install

// Formats a TempDirError as describe() words it.
template <>
struct fmt::formatter<kaldo::sys::TempDirError> : fmt::formatter<std::string_view> {
  auto format(const kaldo::sys::TempDirError& error, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(kaldo::install::describe(error), context);
  }
};
