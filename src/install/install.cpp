#include "install/install.hpp"

#include <fmt/format.h>

#include <utility>

#include "install/temp_dir_text.hpp"
#include "sys/private_file.hpp"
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

// `package` is a shell word that names the archive.
std::string package_command(std::string_view package, bool rpm) {
  if (rpm) {
    return checked(
        fmt::format("(command -v dnf >/dev/null && dnf install -y {0}) || "
                    "(command -v yum >/dev/null && yum install -y {0}) || rpm -Uvh {0}",
                    package),
        fmt::format("p=$(rpm -qp --qf '%{{NAME}}-%{{VERSION}}-%{{RELEASE}}.%{{ARCH}}' {0}) && "
                    "rpm -q --quiet -- \"$p\"",
                    package));
  }
  // The lock timeout waits for another package run (unattended upgrades, config management)
  // instead of failing at once on the dpkg lock. Installed means configured, at the archive's
  // version.
  return checked(
      fmt::format("apt-get -o DPkg::Lock::Timeout=600 install -y {0} || "
                  "(dpkg -i {0}; apt-get -o DPkg::Lock::Timeout=600 -f install -y)",
                  package),
      fmt::format("p=$(dpkg-deb --field {0} Package) && v=$(dpkg-deb --field {0} Version) && "
                  "dpkg-query -W -f='${{db:Status-Status}} ${{Version}}\\n' -- \"$p\" | "
                  "grep -qxF \"installed $v\"",
                  package));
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

std::string install_script(std::string_view device_id, std::string_view agent_path,
                           const PackageDigest& digest, std::string_view copy_parent) {
  // The copy keeps the file name: its ending chooses the package tool, and apt-get takes a local
  // archive only by a path that ends in .deb.
  const std::string copy =
      fmt::format("\"$d\"/'{}'", sh_single_quote(agent_path.substr(agent_path.rfind('/') + 1)));
  return fmt::format(
      // umask 022 whatever the caller's: a directory or file that others can write lets them
      // plant a link that a later root run writes through.
      "umask 022 &&\n"
      // Root's directory goes on every exit; a signal ends the script through exit, so it goes
      // then too.
      "d= && trap '[ -z \"$d\" ] || rm -rf -- \"$d\"' EXIT && trap 'exit 129' HUP && "
      "trap 'exit 130' INT && trap 'exit 143' TERM &&\n"
      "d=$(mktemp -d '{0}/kaldo-install-XXXXXX') &&\n"
      // Whatever now lies at the user's path is read once, into root's copy: never through a
      // link, never waiting on a FIFO, at most one byte more than was downloaded. Only a copy of
      // exactly the downloaded bytes goes on, before anything is written.
      "{{ {{ dd if='{1}' of={2} bs=1M count={3} iflag=count_bytes,nofollow,nonblock status=none && "
      "h=$(sha256sum < {2}) && [ \"${{h%% *}}\" = '{4}' ]; }} 2>/dev/null || "
      "{{ echo 'Das Agent-Paket wurde nach dem Download verändert.' >&2; exit 1; }}; }} &&\n"
      // An install directory that an earlier run left writable by others is made safe before
      // use, the device id replaces any link instead of following it, and a directory that is a
      // link or not root's is refused.
      "mkdir -p '{5}' && {{ [ -O '{6}' ] && chmod go-w '{6}' && [ ! -h '{5}' ] && "
      "[ -O '{5}' ] && chmod go-w '{5}' || {{ echo 'Installationsverzeichnis nicht sicher: {5}' "
      ">&2; exit 1; }}; }} && rm -f '{5}/device-id' && printf '%s' '{7}' > '{5}/device-id' &&\n"
      "({8})",
      sh_single_quote(copy_parent), sh_single_quote(agent_path), copy, digest.size + 1,
      sh_single_quote(digest.sha256), kInstallDir, kInstallDir.substr(0, kInstallDir.rfind('/')),
      sh_single_quote(device_id), package_command(copy, agent_path.ends_with(".rpm")));
}

std::expected<int, std::string> persist_and_install(std::string_view device_id,
                                                    std::string_view agent_path,
                                                    const PackageDigest& digest) {
  bool root = is_root();
  // Root's copy goes where no other user can reach it. pkexec clears TMPDIR, so root's
  // temporary directory is /tmp, sticky and root's: nobody else can enter, rename or remove a
  // directory that root made there. Run as root, it is the temporary directory that was checked
  // for root before the download.
  std::string copy_parent{"/tmp"};
  if (root) {
    auto dir = sys::temp_dir();
    if (!dir) return std::unexpected(fmt::format("Schreibfehler: {}", dir.error()));
    copy_parent = std::move(*dir);
  }
  std::string script = install_script(device_id, agent_path, digest, copy_parent);
  auto run = root ? sys::run_inheriting({"sh", "-c", script})
                  : sys::run_inheriting({"pkexec", "sh", "-c", script});
  if (!run) {
    return std::unexpected(
        fmt::format("{} nicht ausführbar: {}", root ? "sh" : "pkexec", run.error()));
  }
  auto code = run->code();
  if (!code) return std::unexpected(std::string{"Installation ohne Exit-Code beendet"});
  return *code;
}

}  // namespace kaldo::install
