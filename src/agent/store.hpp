// Storing the agent package as it arrives, with the digest of its bytes, in both modes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "install/package_digest.hpp"
#include "net/http.hpp"

namespace kaldo::agent {

struct Progress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};
using ProgressFn = std::function<void(const Progress&)>;

inline constexpr std::uint64_t kProgressStep = 262'144;

// How the package reaches its file.
enum class Storing {
  // Held whole in memory as it arrives, then written in one go (the headless mode): the file is
  // made only for a complete body, and one that cannot be made is a "Schreibfehler".
  buffered,
  // Each chunk written to the file as it arrives, so that memory does not grow with the package
  // (the desktop): the file is made first, and one that cannot be made is "Kann Datei nicht
  // anlegen".
  streamed,
};

// Reads the body of `response` into the new file `file_name` in a new private directory in the
// temporary directory, hashing the bytes as they arrive so that the file is never read back.
// `progress`, when given, hears of the start, of every kProgressStep bytes and of the end; one
// that throws is left out. Returns the file's path with the digest, or a German error message; a
// partly written file stays.
std::expected<install::DownloadedPackage, std::string> store_agent(net::HttpResponse& response,
                                                                   std::string_view file_name,
                                                                   Storing storing,
                                                                   const ProgressFn& progress = {});

}  // namespace kaldo::agent
