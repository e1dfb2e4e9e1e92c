/*
 * Builds one shell script that stores the device id and then installs the agent package, and runs
 * it with root rights. persist_and_install runs the script directly when already root and through
 * pkexec otherwise, so writing the file and installing share a single elevation. The device id and
 * the package path pass through sh_single_quote before they enter the script.
 */
#include "platform/linux/install.hpp"

#include <sys/wait.h>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/text.hpp"

namespace kaldo::platform {
namespace {

// A failure to run `id` counts as not root, which leads to pkexec.
bool is_root() {
  auto run = common::run_captured({"id", "-u"});
  if (!run) return false;
  std::string output = common::utf8_lossy(run->out);
  return common::trim_unicode(output) == "0";
}

// The path must already be escaped; the quotes around it are added here. The alternatives are
// joined by ||, so a dnf that exists but fails also falls through to yum and then to rpm.
std::string package_command(std::string_view quoted_path, bool rpm) {
  if (rpm) {
    return fmt::format(
        "(command -v dnf >/dev/null && dnf install -y '{0}') || "
        "(command -v yum >/dev/null && yum install -y '{0}') || rpm -Uvh '{0}'",
        quoted_path);
  }
  // Waits for another package run (unattended upgrades, config management) instead of failing
  // at once on the dpkg lock.
  return fmt::format(
      "apt-get -o DPkg::Lock::Timeout=600 install -y '{0}' || "
      "(dpkg -i '{0}'; apt-get -o DPkg::Lock::Timeout=600 -f install -y)",
      quoted_path);
}

}  // namespace

// Returns the text without outer quotes, which the caller's template supplies. A quote inside
// closes the string, adds an escaped quote and reopens it: it's becomes it'\''s.
std::string sh_single_quote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size());
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted;
}

// The && chain keeps the installation from starting when the id could not be written. printf '%s'
// writes the id without a newline and leaves percent signs in it alone.
std::string install_script(std::string_view device_id, std::string_view agent_path) {
  std::string command = package_command(sh_single_quote(agent_path), agent_path.ends_with(".rpm"));
  return fmt::format("mkdir -p '{0}' && printf '%s' '{1}' > '{0}/device-id' && ({2})", kInstallDir,
                     sh_single_quote(device_id), command);
}

std::expected<int, std::string> persist_and_install(std::string_view device_id,
                                                    std::string_view agent_path) {
  std::string script = install_script(device_id, agent_path);
  bool root = is_root();
  auto run = root ? common::run_inheriting({"sh", "-c", script})
                  : common::run_inheriting({"pkexec", "sh", "-c", script});
  if (!run) {
    return std::unexpected(fmt::format("{} nicht ausführbar: {}", root ? "sh" : "pkexec", run.error()));
  }
  // A process ended by a signal has no exit code to return.
  if (!WIFEXITED(*run)) return std::unexpected(std::string{"Installation ohne Exit-Code beendet"});
  // A non-zero code is a value here, not an error, and may come from pkexec itself, for instance
  // when authorization is refused.
  return WEXITSTATUS(*run);
}

}  // namespace kaldo::platform
