#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agent/store.hpp"
#include "install/package_digest.hpp"
#include "shell/access.hpp"

namespace kaldo::desktop {

// Streams the package into a new private directory in the temporary directory, reporting
// progress at the start, every agent::kProgressStep bytes and at the end. Memory use does not
// grow with the package. The URL and every redirect hop must pass `access`, as the page's own HTTP
// requests must; a refused one is never contacted. Returns the file's path with the digest of
// the bytes written to it, or a German error message; the file is closed before it returns.
std::expected<install::DownloadedPackage, std::string> download_agent(
    std::string_view url, const webshell::AccessRules& access, const agent::ProgressFn& progress);

}  // namespace kaldo::desktop
