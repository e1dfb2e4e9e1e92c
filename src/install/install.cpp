#include "install/install.hpp"

#include <fmt/format.h>
#include <sys/wait.h>

#include "sys/process.hpp"
#include "sys/text.hpp"

namespace kaldo::install {
namespace {

bool is_root() {
  auto run = sys::run_captured({"id", "-u"});
  if (!run) return false;
  std::string output = sys::utf8_lossy(run->out);
  return sys::trim_unicode(output) == "0";
}

// A package tool's status is not proof: `apt-get -f install` exits 0 after removing a
// half-installed agent again, and dnf with strict=False (skip_broken) exits 0 after skipping a file
// it cannot install. So the chain counts only when `installed` finds the archive's own package
// afterwards.
std::string checked(std::string_view chain, std::string_view installed) {
  return fmt::format(
      "({}) && {{ {} || {{ echo 'Das Agent-Paket ist nicht installiert.' >&2; exit 1; }}; }}",
      chain, installed);
}

std::string package_command(std::string_view quoted_path, bool rpm) {
  if (rpm) {
    return checked(
        fmt::format("(command -v dnf >/dev/null && dnf install -y '{0}') || "
                    "(command -v yum >/dev/null && yum install -y '{0}') || rpm -Uvh '{0}'",
                    quoted_path),
        fmt::format("p=$(rpm -qp --qf '%{{NAME}}-%{{VERSION}}-%{{RELEASE}}.%{{ARCH}}' '{0}') && "
                    "rpm -q --quiet -- \"$p\"",
                    quoted_path));
  }
  // The lock timeout waits for another package run (unattended upgrades, config management)
  // instead of failing at once on the dpkg lock. Installed means configured, at the archive's
  // version.
  return checked(
      fmt::format("apt-get -o DPkg::Lock::Timeout=600 install -y '{0}' || "
                  "(dpkg -i '{0}'; apt-get -o DPkg::Lock::Timeout=600 -f install -y)",
                  quoted_path),
      fmt::format("p=$(dpkg-deb --field '{0}' Package) && v=$(dpkg-deb --field '{0}' Version) && "
                  "dpkg-query -W -f='${{db:Status-Status}} ${{Version}}\\n' -- \"$p\" | "
                  "grep -qxF \"installed $v\"",
                  quoted_path));
}

}  // namespace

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

std::string install_script(std::string_view device_id, std::string_view agent_path) {
  std::string command = package_command(sh_single_quote(agent_path), agent_path.ends_with(".rpm"));
  // umask 022 whatever the caller's: a directory or file that others can write lets them plant a
  // link that a later root run writes through. One that an earlier run left so is made safe
  // before use, the device id replaces any link instead of following it, and a directory that is
  // a link or not root's is refused.
  return fmt::format(
      "umask 022 && mkdir -p '{0}' && {{ [ -O '{1}' ] && chmod go-w '{1}' && [ ! -h '{0}' ] && "
      "[ -O '{0}' ] && chmod go-w '{0}' || {{ echo 'Installationsverzeichnis nicht sicher: {0}' "
      ">&2; "
      "exit 1; }}; }} && rm -f '{0}/device-id' && printf '%s' '{2}' > '{0}/device-id' && ({3})",
      kInstallDir, kInstallDir.substr(0, kInstallDir.rfind('/')), sh_single_quote(device_id),
      command);
}

std::expected<int, std::string> persist_and_install(std::string_view device_id,
                                                    std::string_view agent_path) {
  std::string script = install_script(device_id, agent_path);
  bool root = is_root();
  auto run = root ? sys::run_inheriting({"sh", "-c", script})
                  : sys::run_inheriting({"pkexec", "sh", "-c", script});
  if (!run) {
    return std::unexpected(
        fmt::format("{} nicht ausführbar: {}", root ? "sh" : "pkexec", run.error()));
  }
  if (!WIFEXITED(*run)) return std::unexpected(std::string{"Installation ohne Exit-Code beendet"});
  return WEXITSTATUS(*run);
}

}  // namespace kaldo::install
