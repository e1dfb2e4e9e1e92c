// The install step as the journal records it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "install/package_digest.hpp"
#include "journal/journal.hpp"

namespace kaldo::install {

struct PackageIdentity {
  std::string name;
  std::string version;
};

// The name and version that the archive at `path` declares, as its package tool reads them
// (dpkg-deb; rpm for an .rpm); none when the tool cannot tell.
std::optional<PackageIdentity> package_identity(std::string_view path);

// persist_and_install, leaving a record of the step: the package's name and version (read from
// the archive only when a journal listens), its exit status or why it did not run.
std::expected<int, std::string> install_and_record(const journal::Origin& origin,
                                                   std::string_view device_id,
                                                   std::string_view agent_path,
                                                   const PackageDigest& digest);

}  // namespace kaldo::install
