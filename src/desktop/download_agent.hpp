#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "install/package_digest.hpp"
#include "shell/access.hpp"

namespace kaldo::desktop {

struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};

inline constexpr std::uint64_t kProgressStep = 262'144;

// Streams the package into a new private directory in the temporary directory, reporting
// progress at the start, every kProgressStep bytes and at the end. Memory use does not grow
// with the package. The URL and every redirect hop must pass `access`, as the page's own HTTP
// requests must; a refused one is never contacted. Returns the file's path with the digest of
// the bytes written to it, or a German error message; the file is closed before it returns.
std::expected<install::DownloadedPackage, std::string> download_agent(
    std::string_view url, const webshell::AccessRules& access,
    const std::function<void(const DownloadProgress&)>& progress);

}  // namespace kaldo::desktop
