#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "install/package_digest.hpp"
#include "net/http.hpp"

namespace kaldo::cli {

// Fetches the agent package whole into memory, then stores it in a new private directory in
// the temporary directory. Returns the file's path with the digest of the bytes, or a German
// error message.
std::expected<install::DownloadedPackage, std::string> download(net::HttpClient& client,
                                                                std::string_view url);

}  // namespace kaldo::cli
