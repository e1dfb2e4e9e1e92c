#include "install/install_record.hpp"

#include <fmt/format.h>

#include "install/install.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace kaldo::install {
namespace {

// One line of a tool's output, or none when it failed or said nothing usable.
std::optional<std::string> tool_line(const std::vector<std::string>& argv) {
  auto run = sys::run_captured(argv);
  if (!run || !run->status.success()) return std::nullopt;
  std::string_view line = sys::trim_unicode(run->out);
  if (line.empty() || line.find('\n') != std::string_view::npos || !sys::is_valid_utf8(line))
    return std::nullopt;
  return std::string{line};
}

}  // namespace

std::optional<PackageIdentity> package_identity(std::string_view path) {
  const std::string file{path};
  // The same readers as the root script's check that the package is installed.
  std::optional<std::string> name, version;
  if (path.ends_with(".rpm")) {
    name = tool_line({"rpm", "-qp", "--qf", "%{NAME}", file});
    version = tool_line({"rpm", "-qp", "--qf", "%{VERSION}-%{RELEASE}", file});
  } else {
    name = tool_line({"dpkg-deb", "--field", file, "Package"});
    version = tool_line({"dpkg-deb", "--field", file, "Version"});
  }
  if (!name || !version) return std::nullopt;
  return PackageIdentity{std::move(*name), std::move(*version)};
}

std::expected<int, std::string> install_and_record(const journal::Origin& origin,
                                                   std::string_view device_id,
                                                   std::string_view agent_path,
                                                   const PackageDigest& digest) {
  journal::Record record{.step = journal::Step::install, .origin = origin};
  // Read before root's copy is made: the install goes on only with these same bytes.
  if (journal::available()) {
    if (auto identity = package_identity(agent_path)) {
      record.package = std::move(identity->name);
      record.version = std::move(identity->version);
    }
  }
  const auto started = std::chrono::steady_clock::now();
  auto code = persist_and_install(device_id, agent_path, digest);
  record.duration = journal::since(started);
  if (!code) {
    record.error = code.error();
  } else {
    record.exit_status = *code;
    if (*code != 0 && *code != kExitCodeRebootPending)
      record.error = fmt::format("exit status {}", *code);
  }
  journal::write(record);
  return code;
}

}  // namespace kaldo::install
