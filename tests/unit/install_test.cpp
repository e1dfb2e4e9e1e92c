/*
 * Checks the shell scripts that install the agent package as root, and the process helpers that
 * run them. install_script copies the package into a directory of root's own, compares the copy
 * with the expected digest, stores the device id and then runs the chain from package_command,
 * with sh_single_quote protecting the inserted values. Many tests run the generated text in a real
 * shell, some with fake package tools or with directories of chosen owner and mode, and judge it
 * by exit status and output. Those that need root skip themselves otherwise. The last tests cover
 * what a child process inherits and how its end is reported.
 */
#include "install/install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "sys/process.hpp"

namespace kaldo::install {
namespace {

namespace fs = std::filesystem;

// The function returns only the inside of a quoted word; the caller adds the outer quotes. Each
// quote becomes four characters that close the word, add an escaped quote and open it again, so
// "it's" gives it'\''s.
TEST(ShSingleQuote, OnlyQuotesChange) {
  EXPECT_EQ(sh_single_quote(""), "");
  EXPECT_EQ(sh_single_quote("plain text"), "plain text");
  EXPECT_EQ(sh_single_quote("it's"), "it'\\''s");
  EXPECT_EQ(sh_single_quote("''"), "'\\'''\\''");
}

// What the shell makes of the quoted word must be the original text, whatever it holds.
TEST(ShSingleQuote, RoundTripsThroughARealShell) {
  const char* texts[] = {"dev-0815",
                         "it's",
                         "$(touch /tmp/x)",
                         "`id`",
                         "a\nb",
                         "back\\slash",
                         "\"double\"",
                         "$HOME ${PATH}",
                         "*?[]~",
                         "'",
                         "'; rm -rf / '",
                         "tab\there",
                         "-n",
                         ""};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // The text is an argument to the fixed format '%s', so neither "-n" nor a backslash is
    // interpreted by printf, and no line end is added to the output.
    auto run = sys::run_captured({"sh", "-c", "printf '%s' '" + sh_single_quote(text) + "'"});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->out, text);
  }
}

// The size matters below: 1234 bytes lead to count=1235 in the copy command.
const PackageDigest kDigest{
    .sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", .size = 1234};

// Root's copy, named as the download was.
std::string copy_of(std::string_view agent_path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept. "$d"
  // stands in double quotes because the shell must expand it, while the name must stay literal:
  // "/tmp/d/agent.rpm" gives "$d"/'agent.rpm'.
  return "\"$d\"/'" + sh_single_quote(agent_path.substr(agent_path.rfind('/') + 1)) + "'";
}

TEST(InstallScript, InstallsOnlyRootsVerifiedCopyWithTheToolChosenByTheExactSuffix) {
  // {c} stands for the quoted copy. dpkg -i and the repairing apt-get run only if the first
  // apt-get fails. The check then splits the archive's fields line by line. Command substitution
  // strips the last line feed, so f=$f$n puts it back; without it the final cut would match
  // nothing and the loop would not end. Line feeds around both the dpkg-query output and the
  // pattern force whole lines to match.
  const std::string deb_tail =
      "((apt-get -o DPkg::Lock::Timeout=600 install -y {c} || (dpkg -i {c}; apt-get -o "
      "DPkg::Lock::Timeout=600 -f install -y)) && { f=$(dpkg-deb --field {c} Package Version) && "
      "p= && v= && n='\n' && f=$f$n && while [ -n \"$f\" ]; do l=${f%%\"$n\"*}; f=${f#*\"$n\"}; "
      "case $l in \"Package: \"*) p=${l#Package: } ;; \"Version: \"*) v=${l#Version: } ;; esac; "
      "done && [ -n \"$p\" ] && [ -n \"$v\" ] && s=$(dpkg-query -W "
      "-f='${db:Status-Status} ${Version}\\n' -- \"$p\") && case \"$n$s$n\" in "
      "*\"${n}installed $v$n\"*) ;; *) false ;; esac || { echo 'Das Agent-Paket ist nicht "
      "installiert.' >&2; exit 1; }; })";
  // dnf, yum and rpm are tried in turn, and a tool that is present but fails also passes on to the
  // next. The closing query asks for the full name, version, release and architecture, so another
  // installed version does not count.
  const std::string rpm_tail =
      "(((command -v dnf >/dev/null && dnf install -y {c}) || (command -v yum >/dev/null && yum "
      "install -y {c}) || rpm -Uvh {c}) && { p=$(rpm -qp --qf "
      "'%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}' {c}) && rpm -q --quiet -- \"$p\" || "
      "{ echo 'Das Agent-Paket ist nicht installiert.' >&2; exit 1; }; })";
  struct Case {
    const char* path;
    bool rpm;
  };
  // Only a lower-case ".rpm" at the end selects the rpm tools. "agent.RPM", a name without a
  // suffix and the bare word "rpm" all take the Debian chain.
  const Case cases[] = {{"/tmp/d/agent.rpm", true},  {"/tmp/d/agent.RPM", false},
                        {"/tmp/d/agent.deb", false}, {"/tmp/d/agent.pkg", false},
                        {"/tmp/d/agent", false},     {"rpm", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string copy = copy_of(c.path);
    std::string tail = c.rpm ? rpm_tail : deb_tail;
    // Each search starts from the front again, which ends because the inserted text holds no "{c}"
    // itself.
    for (auto at = tail.find("{c}"); at != std::string::npos; at = tail.find("{c}"))
      tail.replace(at, 3, copy);
    const std::string script = install_script("dev-1", c.path, kDigest, kCopyDir);
    // One byte more than the expected size is copied, so a file that has grown yields a different
    // copy instead of being cut back to a matching one. nofollow refuses a link as the source, and
    // nonblock keeps a FIFO in its place from stalling the open.
    EXPECT_NE(script.find("dd if='" + std::string{c.path} + "' of=" + copy +
                          " bs=1M count=1235 iflag=count_bytes,nofollow,nonblock status=none"),
              std::string::npos)
        << script;
    // The device id is written first and joined with &&, so no package is installed when that
    // write fails.
    EXPECT_TRUE(script.ends_with(
        "printf '%s' 'dev-1' > '/opt/KALDO/DeviceInstaller/device-id' &&\n" + tail))
        << script;
  }
}

// A package tool's exit status is not the install: the Debian chain counts only when dpkg
// reports the archive's own package installed at the archive's version.
TEST(PackageCommand, CountsADebianInstallOnlyWhenDpkgReportsTheArchivesPackageAndVersion) {
  // mkdtemp writes the final name into this array, so it must be modifiable; from then on pattern
  // is the directory's path.
  char pattern[] = "/tmp/kaldo-package-command-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path bin = fs::path{pattern} / "bin";
  fs::create_directories(bin);
  // The stream is closed at the end of its statement, before the script is made executable and
  // run. Each case overwrites the tools of the one before.
  auto tool = [&](const std::string& name, const std::string& body) {
    std::ofstream{bin / name} << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  struct Case {
    const char* name;
    std::string fields;  // what `dpkg-deb --field ARCHIVE Package Version` prints
    std::string state;   // what dpkg-query prints for the package
    int code;
  };
  const std::string both = "Package: agent\nVersion: 1.0";
  // The status must be exactly "installed" and the version must match in full: "installed 1.0.1"
  // begins like "installed 1.0" but is another line. When dpkg-query prints several lines, one
  // match is enough. An archive without a version fails although something is installed.
  const Case cases[] = {
      {"installed at the archive's version", both, "installed 1.0", 0},
      {"fields in the other order", "Version: 1.0\nPackage: agent", "installed 1.0", 0},
      {"one of two architectures installed", both, "config-files 0.9\ninstalled 1.0", 0},
      {"another version installed", both, "installed 0.9", 1},
      {"a version that only starts alike", both, "installed 1.0.1", 1},
      {"half configured", both, "half-configured 1.0", 1},
      {"not known to dpkg", both, "", 1},
      {"no version in the archive", "Package: agent", "installed 1.0", 1},
      {"an archive dpkg-deb cannot read", "", "installed 1.0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // apt-get succeeds in every case, so dpkg -i is not reached and the verdict comes from the
    // check alone.
    tool("apt-get", "exit 0");
    // The line feeds inside fields are real ones within the shell's quotes; only the last is left
    // for printf to make.
    tool("dpkg-deb", c.fields.empty() ? "exit 2" : "printf '" + c.fields + "\\n'");
    // The fake fails unless it is asked for "agent" behind "--", so the test also covers the
    // package name parsed from the fields.
    tool("dpkg-query", "[ \"$3\" = -- ] && [ \"$4\" = agent ] && printf '" + c.state + "\\n'");
    // The fakes come first in PATH, with the real directories behind them for everything else the
    // shell needs.
    auto run = sys::run_captured(
        {"sh", "-c",
         "PATH='" + bin.string() + "':$PATH; exec 2>&1\n" + package_command("'/x/a.deb'", false)});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->status.code(), c.code) << run->out;
    // A successful check prints nothing, and every failure ends in the same single message.
    EXPECT_EQ(run->out, c.code == 0 ? "" : "Das Agent-Paket ist nicht installiert.\n");
  }
  fs::remove_all(pattern);
}

TEST(InstallScript, QuotesEveryVariablePart) {
  // Device id, both parts of the package path, digest and copy directory each carry a quote, so a
  // value inserted raw would break its word. The size 0 shows the extra byte again, as count=1.
  std::string script = install_script("a'b", "/tmp/x'y/it's.deb", {.sha256 = "c0ffee'", .size = 0},
                                      "/var/tmp/r'oot");
  EXPECT_NE(script.find("printf '%s' 'a'\\''b' >"), std::string::npos);
  EXPECT_NE(script.find("c='/var/tmp/r'\\''oot'"), std::string::npos);
  EXPECT_NE(
      script.find("dd if='/tmp/x'\\''y/it'\\''s.deb' of=\"$d\"/'it'\\''s.deb' bs=1M count=1 "),
      std::string::npos);
  EXPECT_NE(script.find("= 'c0ffee'\\''' ]"), std::string::npos);
  EXPECT_NE(script.find("apt-get -o DPkg::Lock::Timeout=600 install -y \"$d\"/'it'\\''s.deb'"),
            std::string::npos);
}

// Runs a root script with its standard error folded into the captured output.
sys::Captured run_script(const std::string& script) {
  auto run = sys::run_captured({"sh", "-c", "exec 2>&1\n" + script});
  // A function that returns a value cannot use ASSERT, so a failed start is recorded here and the
  // caller goes on with an empty result.
  EXPECT_TRUE(run.has_value()) << run.error();
  return run ? *run : sys::Captured{};
}

// A missing directory or a plain file sets error and gives an empty set instead of an exception,
// so callers may ask about places that do not exist yet. Only direct entries are listed.
std::set<fs::path> entries(const fs::path& dir) {
  std::set<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it{dir, error}, end; !error && it != end; it.increment(error))
    found.insert(it->path());
  return found;
}

// Another user's process may rename, swap or fill whatever lies in a directory it can write, so
// root copies the package only into a directory that is root's alone, below directories that no
// other user can change.
class RootCopyPlace : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern = "/tmp/kaldo-copy-place-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
  }
  void TearDown() override { fs::remove_all(scratch_); }

  // The mode is set after creation because the umask would otherwise take bits away from it.
  // Giving the directory to another owner needs root, so the cases that do it run only behind the
  // root check.
  fs::path dir(const std::string& name, fs::perms mode, uid_t owner = 0) {
    fs::path path = scratch_ / name;
    fs::create_directories(path);
    fs::permissions(path, mode);
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    return path;
  }

  fs::path scratch_;
};

TEST_F(RootCopyPlace, IsADirectoryOfRootsAloneBelowDirectoriesNobodyElseCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "the check guards root runs only";
  // chown takes the number as it is, so no account has to exist; it only has to differ from root's
  // 0.
  constexpr uid_t kOther = 65534;
  const auto open = fs::perms::all;
  // Under the sticky bit, users can add entries to a directory but not rename or remove those of
  // others. It is therefore accepted above the copy place, but not as the place itself.
  const auto sticky = fs::perms::all | fs::perms::sticky_bit;
  const auto own = fs::perms::owner_all;
  const auto usual = own | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                     fs::perms::others_exec;
  struct Case {
    std::string name;
    // A function, so that a case builds its directories only when its turn comes and scratch_ is
    // already set.
    std::function<fs::path(RootCopyPlace&)> place;
    std::string refused;  // empty: used; else the directory the refusal names, below scratch_
  };
  // Links are treated by position. One at the place itself is refused under its own name, while
  // one further up is followed and its target judged: "to-real" passes, and for "to-open" the
  // refusal names "open-target".
  const Case cases[] = {
      {"made when missing", [](auto& t) { return t.scratch_ / "new"; }, ""},
      {"root's, 0700", [&](auto& t) { return t.dir("kept", own); }, ""},
      {"below a sticky directory open to all",
       [&](auto& t) { return t.dir("sticky", sticky) / "copies"; }, ""},
      {"below a link to a safe directory",
       [&](auto& t) {
         fs::create_directory_symlink(t.dir("real", usual), t.scratch_ / "to-real");
         return t.scratch_ / "to-real" / "copies";
       },
       ""},
      {"a link",
       [&](auto& t) {
         fs::create_directory_symlink(t.dir("target", own), t.scratch_ / "link");
         return t.scratch_ / "link";
       },
       "link"},
      {"another user's", [&](auto& t) { return t.dir("theirs", own, kOther); }, "theirs"},
      {"writable by its group", [&](auto& t) { return t.dir("group", own | fs::perms::group_all); },
       "group"},
      {"open to all under the sticky bit", [&](auto& t) { return t.dir("tmp-like", sticky); },
       "tmp-like"},
      {"a file",
       [](auto& t) {
         std::ofstream{t.scratch_ / "file"} << "x";
         return t.scratch_ / "file";
       },
       "file"},
      {"below a directory open to all", [&](auto& t) { return t.dir("open", open) / "copies"; },
       "open"},
      {"below another user's directory",
       [&](auto& t) { return t.dir("other-parent", usual, kOther) / "copies"; }, "other-parent"},
      {"below a link to a directory open to all",
       [&](auto& t) {
         fs::create_directory_symlink(t.dir("open-target", open), t.scratch_ / "to-open");
         return t.scratch_ / "to-open" / "copies";
       },
       "open-target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path place = c.place(*this);
    // Taken after the case has built its directories and before the script runs, so that any
    // difference is the script's doing. For a missing place it is empty.
    const auto before = entries(place);
    // The package is gone, so a place that is used ends at the check of the copy.
    auto run = run_script(
        install_script("dev-1", (scratch_ / "gone.deb").string(), kDigest, place.string()));
    // Both outcomes exit with 1, so only the message tells a refused place from one that was
    // accepted and then lacked the package.
    EXPECT_EQ(run.status.code(), 1);
    EXPECT_EQ(run.out, c.refused.empty()
                           ? "Das Agent-Paket wurde nach dem Download verändert.\n"
                           : "Verzeichnis für die Kopie des Agent-Pakets nicht sicher: " +
                                 (scratch_ / c.refused).string() + "\n");
    EXPECT_EQ(entries(place), before) << "root's copy goes when the script ends";
    if (c.refused.empty()) {
      // Holds for the place the script made itself as well as for those that existed, whatever the
      // umask.
      EXPECT_EQ(fs::status(place).permissions(), own);
    }
  }
}

// A copy that cannot be written is no changed package: the admin is to look at the disk, not for
// an intruder.
TEST_F(RootCopyPlace, ACopyThatCannotBeWrittenIsToldApartFromAChangedPackage) {
  if (::geteuid() != 0) GTEST_SKIP() << "the check guards root runs only";
  const fs::path package = scratch_ / "agent.deb";
  std::ofstream{package} << std::string(4096, 'a');
  auto sum = sys::run_captured({"sh", "-c", "sha256sum < '" + package.string() + "'"});
  ASSERT_TRUE(sum.has_value());
  // sha256sum prints the 64 hex digits first and a file mark behind them, so only the digits are
  // kept.
  const PackageDigest digest{.sha256 = sum->out.substr(0, 64), .size = 4096};
  const fs::path place = scratch_ / "copies";
  struct Case {
    std::string name;
    std::string before;  // shell commands in front of the script
    PackageDigest digest;
    std::string out;
  };
  // Ignoring XFSZ turns the signal that would end the copying process into a failed write with
  // "File too large". One block of the limit is less than the 4096 bytes of the package. The
  // second case leaves the size right and changes only the digest, so a matching size alone must
  // not pass.
  const Case cases[] = {
      // Writes past the file size limit fail as they do on a full disk.
      {"copy cut short", "trap '' XFSZ; ulimit -f 1\n", digest,
       "Das Agent-Paket konnte nicht nach " + place.string() + " kopiert werden: File too large\n"},
      {"other bytes",
       "",
       {.sha256 = std::string(64, '0'), .size = 4096},
       "Das Agent-Paket wurde nach dem Download verändert.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run =
        run_script(c.before + install_script("dev-1", package.string(), c.digest, place.string()));
    EXPECT_EQ(run.status.code(), 1);
    EXPECT_EQ(run.out, c.out);
    // The partial or rejected copy is gone too, not only the copy of a successful run.
    EXPECT_TRUE(entries(place).empty());
  }
}

// The caller's environment can choose what root runs (APT_CONFIG names a dpkg of its own,
// LD_PRELOAD a library, BASH_ENV a script), so the root shell keeps only what the package tools
// need to work.
TEST(RootEnvironment, KeepsOnlyWhatThePackageToolsNeed) {
  // The list ends with a null pointer, as environ does. "LC", "LANGUAGES" and "PATHX" are near
  // misses: names must match in full, and the locale group needs the prefix "LC_" with its
  // underscore. An entry without '=' is dropped.
  const char* given[] = {"PATH=/usr/sbin:/usr/bin",
                         "HOME=/root",
                         "LANG=de_DE.UTF-8",
                         "LC_ALL=C.UTF-8",
                         "LC_MESSAGES=de_DE.UTF-8",
                         "TERM=xterm",
                         "https_proxy=http://proxy:3128",
                         "HTTPS_PROXY=http://proxy:3128",
                         "http_proxy=http://proxy:3128",
                         "no_proxy=localhost",
                         "ALL_PROXY=socks5h://proxy:1080",
                         "APT_CONFIG=/home/u/apt.conf",
                         "DPKG_ADMINDIR=/home/u/dpkg",
                         "DPKG_ROOT=/home/u",
                         "LD_PRELOAD=/home/u/evil.so",
                         "LD_LIBRARY_PATH=/home/u/lib",
                         "BASH_ENV=/home/u/rc",
                         "ENV=/home/u/rc",
                         "PYTHONPATH=/home/u/py",
                         "PERL5LIB=/home/u/perl",
                         "PERL5OPT=-Mevil",
                         "DEBCONF_DEBUG=developer",
                         "DEBIAN_FRONTEND=readline",
                         "TMPDIR=/home/u/tmp",
                         "IFS=x",
                         "SHELLOPTS=xtrace",
                         "LC=not-a-locale-variable",
                         "LANGUAGES=x",
                         "PATHX=/home/u/bin",
                         "NOEQUALSSIGN",
                         nullptr};
  // Kept entries stay in their given order. The caller's DEBIAN_FRONTEND=readline is not passed
  // on; the fixed noninteractive value is added at the end, so package scripts do not stop to ask
  // questions.
  EXPECT_EQ(
      root_environment(given),
      (std::vector<std::string>{
          "PATH=/usr/sbin:/usr/bin", "HOME=/root", "LANG=de_DE.UTF-8", "LC_ALL=C.UTF-8",
          "LC_MESSAGES=de_DE.UTF-8", "TERM=xterm", "https_proxy=http://proxy:3128",
          "HTTPS_PROXY=http://proxy:3128", "http_proxy=http://proxy:3128", "no_proxy=localhost",
          "ALL_PROXY=socks5h://proxy:1080", "DEBIAN_FRONTEND=noninteractive"}));
  const char* empty[] = {nullptr};
  // The fixed entry does not depend on the input, so even an empty environment yields it.
  EXPECT_EQ(root_environment(empty), std::vector<std::string>{"DEBIAN_FRONTEND=noninteractive"});
}

// Children see neither our descriptors nor the signal settings we inherited, and a child whose
// exit status cannot be had is an error, not a success.
class ChildStart : public ::testing::Test {
 protected:
  // Signal actions and the mask belong to the whole process, so they are put back here, where a
  // failed assertion in a test cannot skip it.
  void TearDown() override {
    ::signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }
};

TEST_F(ChildStart, GetsOnlyTheStandardDescriptors) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Confirms that the descriptor lies outside 0 to 2, the ones a child is meant to keep.
  ASSERT_GE(leaked, 3);
  auto run = sys::run_captured({"sh", "-c", "ls /proc/self/fd"});
  ::close(leaked);
  ASSERT_TRUE(run.has_value()) << run.error();
  // ls itself holds one more: the directory it is listing.
  EXPECT_EQ(run->out, "0\n1\n2\n3\n");
}

// Ignored signals and the blocked mask survive exec, so a child would inherit both unless the
// start resets them. SIGTERM is ignored and blocked here, SIGUSR1 only blocked.
TEST_F(ChildStart, GetsDefaultSignalsAndAnEmptyMask) {
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  // grep reads its own status, so the lines describe a process two steps below the test.
  auto run = sys::run_captured({"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"});
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  // Signal n is bit n - 1 of these masks: 0x180000000 is bits 31 and 32, hence signals 32 and 33.
  // An inherited SIGINT and SIGTERM would add 0x4002.
  ASSERT_TRUE(run.has_value()) << run.error();
  // glibc's posix_spawn leaves its own two internal signals (32 and 33) ignored in every child.
  EXPECT_EQ(run->out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000180000000\n");
}

TEST_F(ChildStart, ALostExitStatusIsAnError) {
  // With SIGCHLD ignored the kernel reaps the child and waitpid fails.
  ::signal(SIGCHLD, SIG_IGN);
  // The child does run and exit with 7; what is lost is the status, so both helpers have to return
  // an error and not a made-up code.
  auto inheriting = sys::run_inheriting({"sh", "-c", "exit 7"});
  auto captured = sys::run_captured({"sh", "-c", "exit 7"});
  ASSERT_FALSE(inheriting.has_value());
  EXPECT_EQ(inheriting.error(), "No child processes (os error 10)");
  ASSERT_FALSE(captured.has_value());

  // Resetting this process's own signal settings makes its children waitable again, so the same
  // command now delivers its 7.
  sys::reset_inherited_state();
  auto reset = sys::run_inheriting({"sh", "-c", "exit 7"});
  ASSERT_TRUE(reset.has_value()) << reset.error();
  EXPECT_EQ(reset->code(), 7);
}

// A child that a signal ended has no exit code: read as one, SIGKILL's status would pass for
// an exit with 0.
TEST(ChildEnd, ReachesTheCallerDecoded) {
  struct Case {
    const char* script;
    // Exactly one of code and signal is set in each case, and success needs the code 0.
    std::optional<int> code;
    std::optional<int> signal;
    bool success;
  };
  // $$ is the shell's own process id, so the signal ends the very child being waited for, and not
  // a process below it that the shell would report as an ordinary exit code.
  const Case cases[] = {
      {"exit 0", 0, std::nullopt, true},
      {"exit 7", 7, std::nullopt, false},
      {"exit 255", 255, std::nullopt, false},
      {"kill -KILL $$", std::nullopt, SIGKILL, false},
      {"kill -TERM $$", std::nullopt, SIGTERM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto captured = sys::run_captured({"sh", "-c", c.script});
    auto inheriting = sys::run_inheriting({"sh", "-c", c.script});
    ASSERT_TRUE(captured.has_value()) << captured.error();
    ASSERT_TRUE(inheriting.has_value()) << inheriting.error();
    // Both helpers must decode an end alike, so their results go through the same checks.
    for (const sys::ExitStatus& status : {captured->status, *inheriting}) {
      EXPECT_EQ(status.code(), c.code);
      EXPECT_EQ(status.signal(), c.signal);
      EXPECT_EQ(status.success(), c.success);
    }
  }
}

// A program that cannot be found is an error of the start itself, and not a child that exits with
// the shell's customary 127.
TEST(SpawnErrors, AreDescribedLikeTheOperatingSystemDoes) {
  auto missing = sys::run_inheriting({"kaldo-no-such-program-xyz"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // The explicit length keeps the zero byte inside the string. Program arguments end at their
  // first zero byte, so the command would reach the shell cut to "echo a"; it is refused before
  // any child starts.
  auto nul = sys::run_inheriting({"sh", "-c", std::string{"echo a\0b", 9}});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error(), "nul byte found in provided data");
}

}  // namespace
}  // namespace kaldo::install
