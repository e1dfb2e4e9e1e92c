#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "install/package_digest.hpp"
#include "install/reboot_pending.hpp"

namespace kaldo::install {

inline constexpr std::string_view kInstallDir = "/opt/KALDO/DeviceInstaller";
// Where the root script keeps its copy of the package while it installs it: root's alone, in both
// modes, whatever TMPDIR says.
inline constexpr std::string_view kCopyDir = "/var/cache/kaldo-device-installer";

// The body of one single-quoted shell word: every ' becomes '\''.
std::string sh_single_quote(std::string_view text);

// The root script's install of the archive that the shell word `package` names, with the tool
// its suffix chooses; it fails unless the archive's own package is installed afterwards.
std::string package_command(std::string_view package, bool rpm);

// The root script that stores the device id and installs the package. It never installs from
// `agent_path`, which its user can still change: it reads that once into a new directory of its
// own below `copy_dir`, which it makes or checks to be root's alone, and goes on only when the copy
// has the downloaded package's `digest`.
std::string install_script(std::string_view device_id, std::string_view agent_path,
                           const PackageDigest& digest, std::string_view copy_dir);

// The root shell's environment: from `environment` (NULL-terminated, as environ) only PATH,
// HOME, LANG, LC_*, TERM and the proxy variables, and DEBIAN_FRONTEND=noninteractive.
std::vector<std::string> root_environment(const char* const* environment);

// Runs the script as root (directly when root, else through pkexec) and returns its exit
// code; the error is a German message for a script that could not run or was killed.
std::expected<int, std::string> persist_and_install(std::string_view device_id,
                                                    std::string_view agent_path,
                                                    const PackageDigest& digest);

}  // namespace kaldo::install
