#include "install/install.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "sys/process.hpp"
#include "sys/text.hpp"

extern char** environ;

namespace kaldo::install {
namespace {

// The root step's own question (how it relates to the process's rights: sys::is_root).
bool id_says_root() {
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

}  // namespace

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
      // dpkg-deb names each field when asked for two; the shell reads the answers itself.
      fmt::format("f=$(dpkg-deb --field {0} Package Version) && p= && v= && n='\n' && f=$f$n && "
                  "while [ -n \"$f\" ]; do l=${{f%%\"$n\"*}}; f=${{f#*\"$n\"}}; case $l in "
                  "\"Package: \"*) p=${{l#Package: }} ;; \"Version: \"*) v=${{l#Version: }} ;; "
                  "esac; done && [ -n \"$p\" ] && [ -n \"$v\" ] && "
                  "s=$(dpkg-query -W -f='${{db:Status-Status}} ${{Version}}\\n' -- \"$p\") && "
                  "case \"$n$s$n\" in *\"${{n}}installed $v$n\"*) ;; *) false ;; esac",
                  package));
}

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
                           const PackageDigest& digest, std::string_view copy_dir) {
  // The copy keeps the file name: its ending chooses the package tool, and apt-get takes a local
  // archive only by a path that ends in .deb.
  const std::string copy =
      fmt::format("\"$d\"/'{}'", sh_single_quote(agent_path.substr(agent_path.rfind('/') + 1)));
  const std::string source = sh_single_quote(agent_path);
  return fmt::format(
      // umask 022 whatever the caller's: a directory or file that others can write lets them
      // plant a link that a later root run writes through.
      "umask 022 &&\n"
      // pkexec drops the environment that the root step is started with; nobody could answer a
      // maintainer script's question in either mode.
      "export DEBIAN_FRONTEND=noninteractive &&\n"
      // Root's directory goes on every exit; a signal ends the script through exit, so it goes
      // then too.
      "d= && trap '[ -z \"$d\" ] || rm -rf -- \"$d\"' EXIT && trap 'exit 129' HUP && "
      "trap 'exit 130' INT && trap 'exit 143' TERM &&\n"
      // Root's copy goes where only root can reach it: a directory of root's that is no link and
      // that others cannot write, below directories of root's that others cannot write (or only
      // under the sticky bit). Otherwise another user could rename or swap the copy before the
      // package tool opens it.
      // Each program started costs about a millisecond: mkdir runs only for a directory that is
      // missing, the shell resolves the directory itself, and one stat reads it and every
      // directory above it.
      "c='{0}' && p= && ok= && n='\n' && {{ [ -d \"$c\" ] || mkdir -p -m 0700 \"$c\" 2>/dev/null; "
      "}}; "
      "{{ [ ! -h \"$c\" ] && [ -d \"$c\" ] && [ -O \"$c\" ] && r=$(cd -P -- \"$c\" && pwd -P) && "
      "set -- && q=$r && while :; do set -- \"$@\" \"$q\"; [ \"$q\" = / ] && break; "
      "q=${{q%/*}}; q=${{q:-/}}; done && p=$r && s=$(stat -c '%u %a' -- \"$@\") && "
      "for p do u=${{s%% *}}; s=${{s#* }}; a=${{s%%\"$n\"*}}; s=${{s#*\"$n\"}}; "
      "[ \"$u\" = 0 ] && "
      "{{ [ $((0$a & 022)) = 0 ] || {{ [ \"$p\" != \"$r\" ] && [ $((0$a & 01000)) != 0 ]; }}; }} "
      "|| {{ ok=; break; }}; ok=1; done && "
      "[ -n \"$ok\" ]; }} || "
      "{{ echo \"Verzeichnis für die Kopie des Agent-Pakets nicht sicher: ${{p:-$c}}\" >&2; "
      "exit 1; }}; "
      "d=$(mktemp -d \"$c/kaldo-install-XXXXXX\" 2>&1) || "
      "{{ echo \"Das Agent-Paket konnte nicht nach $c kopiert werden: ${{d##*: }}\" >&2; d=; "
      "exit 1; }}; "
      // Whatever now lies at the user's path is read once, into root's copy: never through a
      // link, never waiting on a FIFO, at most one byte more than was downloaded. A copy that
      // cannot be written (a full disk) is told apart from a package that is no longer a plain
      // file; only a copy of exactly the downloaded bytes goes on, before anything is written.
      "{{ e=$(dd if='{1}' of={2} bs=1M count={3} iflag=count_bytes,nofollow,nonblock status=none "
      "2>&1) || {{ [ -f '{1}' ] && [ ! -h '{1}' ] && "
      "{{ echo \"Das Agent-Paket konnte nicht nach $c kopiert werden: ${{e##*: }}\" >&2; exit 1; "
      "}}; "
      "false; }}; }} && {{ h=$(sha256sum < {2}) && [ \"${{h%% *}}\" = '{4}' ]; }} 2>/dev/null || "
      "{{ echo 'Das Agent-Paket wurde nach dem Download verändert.' >&2; exit 1; }};\n"
      // An install directory that an earlier run left writable by others is made safe before
      // use, the device id replaces any link instead of following it, and a directory that is a
      // link or not root's is refused.
      "{{ [ -d '{5}' ] || mkdir -p '{5}'; }} && {{ [ -O '{6}' ] && [ ! -h '{5}' ] && "
      "[ -O '{5}' ] && chmod go-w '{6}' '{5}' || {{ echo 'Installationsverzeichnis nicht sicher: "
      "{5}' "
      ">&2; exit 1; }}; }} && rm -f '{5}/device-id' && printf '%s' '{7}' > '{5}/device-id' &&\n"
      "({8})",
      sh_single_quote(copy_dir), source, copy, digest.size + 1, sh_single_quote(digest.sha256),
      kInstallDir, kInstallDir.substr(0, kInstallDir.rfind('/')), sh_single_quote(device_id),
      package_command(copy, agent_path.ends_with(".rpm")));
}

std::vector<std::string> root_environment(const char* const* environment) {
  // What the package tools and the agent's maintainer scripts may need, and nothing that can
  // steer them: APT_CONFIG, DPKG_*, LD_*, BASH_ENV and the like choose what root runs.
  constexpr std::array<std::string_view, 14> kKept{
      "PATH",       "HOME",        "LANG",        "TERM",      "http_proxy",
      "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY",
      "all_proxy",  "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
  std::vector<std::string> kept;
  for (const char* const* entry = environment; entry && *entry; ++entry) {
    std::string_view variable{*entry};
    std::string_view name = variable.substr(0, variable.find('='));
    if (name.size() == variable.size() || name == "DEBIAN_FRONTEND") continue;
    if (std::ranges::find(kKept, name) != kKept.end() || name.starts_with("LC_"))
      kept.emplace_back(variable);
  }
  // No question of a maintainer script can be answered: nobody watches the root shell.
  kept.emplace_back("DEBIAN_FRONTEND=noninteractive");
  return kept;
}

std::expected<int, std::string> persist_and_install(std::string_view device_id,
                                                    std::string_view agent_path,
                                                    const PackageDigest& digest) {
  bool root = id_says_root();
  std::string script = install_script(device_id, agent_path, digest, kCopyDir);
  // pkexec clears the environment on its own; what it keeps is then this list at most.
  const auto environment = root_environment(environ);
  auto run = root ? sys::run_inheriting({"sh", "-c", script}, environment)
                  : sys::run_inheriting({"pkexec", "sh", "-c", script}, environment);
  if (!run) {
    return std::unexpected(
        fmt::format("{} nicht ausführbar: {}", root ? "sh" : "pkexec", run.error()));
  }
  auto code = run->code();
  if (!code) return std::unexpected(std::string{"Installation ohne Exit-Code beendet"});
  return *code;
}

}  // namespace kaldo::install
