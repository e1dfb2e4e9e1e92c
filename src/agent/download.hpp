// The agent package's download, one step in both modes: the request's answer, the file's name,
// storing the package with its digest, and the step's record in the journal.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "agent/store.hpp"
#include "install/package_digest.hpp"
#include "journal/journal.hpp"
#include "net/http.hpp"

namespace kaldo::agent {

// The file's name when the response proposes none.
inline constexpr std::string_view kDefaultFileName = "kaldo-agent.pkg";

// Given the package's response while it is valid.
using Receive = std::function<void(net::HttpResponse& response)>;
// Sends the package's GET the mode's way and hands the response to `receive`; the error says why
// no response arrived.
using Send = std::function<std::expected<void, net::Error>(const Receive& receive)>;

// Downloads the package from `url` with `send`: a send that fails is "Download fehlgeschlagen:
// {error}", a status outside 2xx "Download fehlgeschlagen: HTTP 404 Not Found"; the file is named
// by the Content-Disposition header, else kDefaultFileName, and stored as store_agent does. The
// step leaves a record in the journal. Returns the file's path with the digest, or the German
// error message.
std::expected<install::DownloadedPackage, std::string> download(journal::Mode mode,
                                                                std::string_view url,
                                                                const Send& send, Storing storing,
                                                                const ProgressFn& progress = {});

}  // namespace kaldo::agent
