/*
 * Covers the shell script that installs the agent as root and the process runner beneath it. The
 * script tests compare text and never run the script; the quoting it depends on is additionally
 * proved through a real shell. The remaining tests start small children with run_captured and
 * run_inheriting and check which descriptors and signal settings they get, how their end is
 * decoded and how a failed start is reported. Signal settings are process-wide, so tests that
 * change them must undo it.
 */
#include "install/install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>

#include "sys/process.hpp"

namespace kaldo::install {
namespace {

// The result is only the inside of a quoted word; the caller adds the outer quotes. Each ' becomes
// '\'' (close, escaped quote, reopen), so it's turns into it'\''s.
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
    // printf '%s' adds no newline, so the output can be compared byte for byte, even for the empty
    // text.
    auto run = sys::run_captured({"sh", "-c", "printf '%s' '" + sh_single_quote(text) + "'"});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->out, text);
  }
}

// The size shows up in the script as count=1235, one byte more than announced.
const PackageDigest kDigest{
    .sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", .size = 1234};

// Root's copy, named as the download was.
std::string copy_of(std::string_view agent_path) {
  // The double quotes let the shell expand $d, the single quotes keep the name literal:
  // /tmp/d/agent.deb gives "$d"/'agent.deb'. For a path without a slash rfind returns npos, and
  // npos + 1 wraps to 0, so the whole path is the name.
  return "\"$d\"/'" + sh_single_quote(agent_path.substr(agent_path.rfind('/') + 1)) + "'";
}

TEST(InstallScript, InstallsOnlyRootsVerifiedCopyWithTheToolChosenByTheExactSuffix) {
  // dpkg -i may fail on missing dependencies, hence the ; before apt-get -f install, which is
  // meant to fetch them. That repair can also succeed by removing the package, so an exit status
  // of 0 proves little; the query afterwards requires the exact line "installed <version>" for the
  // version in the package file.
  const std::string deb_tail =
      "((apt-get -o DPkg::Lock::Timeout=600 install -y {c} || (dpkg -i {c}; apt-get -o "
      "DPkg::Lock::Timeout=600 -f install -y)) && { p=$(dpkg-deb --field {c} Package) && "
      "v=$(dpkg-deb --field {c} Version) && dpkg-query -W -f='${db:Status-Status} ${Version}\\n' "
      "-- \"$p\" | grep -qxF \"installed $v\" || { echo 'Das Agent-Paket ist nicht installiert.' "
      ">&2; "
      "exit 1; }; })";
  // A tool that is missing or fails hands over to the next: dnf, yum, then plain rpm. The check
  // asks the database for the full name, version, release and architecture read from the package
  // file, so another installed version does not count.
  const std::string rpm_tail =
      "(((command -v dnf >/dev/null && dnf install -y {c}) || (command -v yum >/dev/null && yum "
      "install -y {c}) || rpm -Uvh {c}) && { p=$(rpm -qp --qf "
      "'%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}' {c}) && rpm -q --quiet -- \"$p\" || "
      "{ echo 'Das Agent-Paket ist nicht installiert.' >&2; exit 1; }; })";
  struct Case {
    const char* path;
    bool rpm;
  };
  // Only a lower-case .rpm selects the rpm branch; .RPM, unknown suffixes, no suffix and a file
  // called just rpm all take the Debian one.
  const Case cases[] = {{"/tmp/d/agent.rpm", true},  {"/tmp/d/agent.RPM", false},
                        {"/tmp/d/agent.deb", false}, {"/tmp/d/agent.pkg", false},
                        {"/tmp/d/agent", false},     {"rpm", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string copy = copy_of(c.path);
    std::string tail = c.rpm ? rpm_tail : deb_tail;
    // The search restarts at the front each round, which ends because no inserted copy contains
    // {c}.
    for (auto at = tail.find("{c}"); at != std::string::npos; at = tail.find("{c}"))
      tail.replace(at, 3, copy);
    // Order matters in this text. d is emptied before the traps so that an inherited value is
    // never deleted, and the traps precede mktemp so that an interrupted run still cleans up;
    // their exits are 128 plus the signal number, 143 for SIGTERM. dd reads one byte beyond the
    // announced size, so a file that grew hashes differently, and nofollow and nonblock refuse a
    // link and avoid hanging on a fifo. Hash and installation both use the copy. The old device-id
    // is removed first, so that a link there is not written through.
    EXPECT_EQ(install_script("dev-1", c.path, kDigest, "/tmp"),
              "umask 022 &&\n"
              "d= && trap '[ -z \"$d\" ] || rm -rf -- \"$d\"' EXIT && trap 'exit 129' HUP && "
              "trap 'exit 130' INT && trap 'exit 143' TERM &&\n"
              "d=$(mktemp -d '/tmp/kaldo-install-XXXXXX') &&\n"
              "{ { dd if='" +
                  std::string{c.path} + "' of=" + copy +
                  " bs=1M count=1235 iflag=count_bytes,nofollow,nonblock status=none && "
                  "h=$(sha256sum < " +
                  copy +
                  ") && [ \"${h%% *}\" = "
                  "'9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08' ]; } "
                  "2>/dev/null || { echo 'Das Agent-Paket wurde nach dem Download verändert.' "
                  ">&2; exit 1; }; } &&\n"
                  "mkdir -p '/opt/KALDO/DeviceInstaller' && { [ -O '/opt/KALDO' ] && "
                  "chmod go-w '/opt/KALDO' && [ ! -h '/opt/KALDO/DeviceInstaller' ] && "
                  "[ -O '/opt/KALDO/DeviceInstaller' ] && chmod go-w '/opt/KALDO/DeviceInstaller' "
                  "|| { echo 'Installationsverzeichnis nicht sicher: /opt/KALDO/DeviceInstaller' "
                  ">&2; exit 1; }; } && "
                  "rm -f '/opt/KALDO/DeviceInstaller/device-id' && printf '%s' 'dev-1' > "
                  "'/opt/KALDO/DeviceInstaller/device-id' &&\n" +
                  tail);
  }
}

TEST(InstallScript, QuotesEveryVariablePart) {
  // Each argument carries a single quote of its own, so any part pasted in unescaped would break
  // its pattern. Size 0 must yield count=1; the blank after it in the pattern keeps count=10 and
  // the like from matching.
  std::string script = install_script("a'b", "/tmp/x'y/it's.deb", {.sha256 = "c0ffee'", .size = 0},
                                      "/var/tmp/r'oot");
  EXPECT_NE(script.find("printf '%s' 'a'\\''b' >"), std::string::npos);
  EXPECT_NE(script.find("mktemp -d '/var/tmp/r'\\''oot/kaldo-install-XXXXXX'"), std::string::npos);
  EXPECT_NE(
      script.find("dd if='/tmp/x'\\''y/it'\\''s.deb' of=\"$d\"/'it'\\''s.deb' bs=1M count=1 "),
      std::string::npos);
  EXPECT_NE(script.find("= 'c0ffee'\\''' ]"), std::string::npos);
  EXPECT_NE(script.find("apt-get -o DPkg::Lock::Timeout=600 install -y \"$d\"/'it'\\''s.deb'"),
            std::string::npos);
}

// Children see neither our descriptors nor the signal settings we inherited, and a child whose
// exit status cannot be had is an error, not a success.
class ChildStart : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so an ignored SIGCHLD or a blocked signal cannot spill
  // into later tests.
  void TearDown() override {
    ::signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }
};

TEST_F(ChildStart, GetsOnlyTheStandardDescriptors) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // A lower number would mean it took a standard slot, and the child would then rightly see it.
  ASSERT_GE(leaked, 3);
  // Were the descriptor inherited, it would hold 3 and push the directory ls opens to a higher
  // number, adding a line to the output.
  auto run = sys::run_captured({"sh", "-c", "ls /proc/self/fd"});
  ::close(leaked);
  ASSERT_TRUE(run.has_value()) << run.error();
  // ls itself holds one more: the directory it is listing.
  EXPECT_EQ(run->out, "0\n1\n2\n3\n");
}

// Ignored signals and the mask survive exec, so they reach the child unless the runner resets
// them. In the masks signal n is bit n - 1: 32 and 33 give 0x180000000, while a surviving SIGTERM
// (15) would add 0x4000.
TEST_F(ChildStart, GetsDefaultSignalsAndAnEmptyMask) {
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  auto run = sys::run_captured({"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"});
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  // SIGINT and SIGTERM are restored before this line because a failing ASSERT leaves the test, and
  // TearDown does not cover them.
  ASSERT_TRUE(run.has_value()) << run.error();
  // glibc's posix_spawn leaves its own two internal signals (32 and 33) ignored in every child.
  EXPECT_EQ(run->out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000180000000\n");
}

TEST_F(ChildStart, ALostExitStatusIsAnError) {
  // With SIGCHLD ignored the kernel reaps the child and waitpid fails.
  ::signal(SIGCHLD, SIG_IGN);
  auto inheriting = sys::run_inheriting({"sh", "-c", "exit 7"});
  auto captured = sys::run_captured({"sh", "-c", "exit 7"});
  ASSERT_FALSE(inheriting.has_value());
  EXPECT_EQ(inheriting.error(), "No child processes (os error 10)");
  ASSERT_FALSE(captured.has_value());

  // Undoes the ignored SIGCHLD, as the same command now delivers its exit code 7.
  sys::reset_inherited_state();
  auto reset = sys::run_inheriting({"sh", "-c", "exit 7"});
  ASSERT_TRUE(reset.has_value()) << reset.error();
  EXPECT_EQ(reset->code(), 7);
}

// A child that a signal ended has no exit code: read as one, SIGKILL's status would pass for
// an exit with 0.
TEST(ChildEnd, ReachesTheCallerDecoded) {
  // Each row sets exactly one of code and signal, and success goes with code 0 alone.
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
    bool success;
  };
  // $$ is the shell's own process id, so the direct child dies of the signal. Had a command below
  // it been killed, the shell would exit normally with 128 + 9 = 137.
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
    for (const sys::ExitStatus& status : {captured->status, *inheriting}) {
      EXPECT_EQ(status.code(), c.code);
      EXPECT_EQ(status.signal(), c.signal);
      EXPECT_EQ(status.success(), c.success);
    }
  }
}

TEST(SpawnErrors, AreDescribedLikeTheOperatingSystemDoes) {
  // No shell stands in between, so a missing program is an error of the start itself and not an
  // exit status of 127.
  auto missing = sys::run_inheriting({"kaldo-no-such-program-xyz"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // The explicit length keeps the embedded NUL in the string. Arguments are passed as C strings,
  // so without the refusal the shell would get just "echo a".
  auto nul = sys::run_inheriting({"sh", "-c", std::string{"echo a\0b", 9}});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error(), "nul byte found in provided data");
}

}  // namespace
}  // namespace kaldo::install
