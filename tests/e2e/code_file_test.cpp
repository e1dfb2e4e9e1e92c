// `--code file:PATH` run through sudo: the file is opened with the rights of the user who called
// sudo, and only a regular file or a pipe is read.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "harness.hpp"

namespace kaldo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "kaldo-code-reader";
constexpr const char* kSharedGroup = "kaldo-code-share";
const std::string kLookup = "/device/v1/deviceinstaller/";
const std::string kRefusedKind = "keine reguläre Datei und keine Pipe";
const std::string kMissing = "No such file or directory (os error 2)";

// The caller of sudo: a user without privileges, in a group of its own and one more (a file
// shared through a group must open as it would in that user's shell). Made once per machine with
// useradd, so that the password and group databases know it as they know a real caller.
struct Caller {
  uid_t uid = 0;
  gid_t gid = 0;
  gid_t shared_gid = 0;
};

// Closes a descriptor of the test when it goes.
struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

std::optional<Caller> find_caller() {
  passwd* user = ::getpwnam(kUser);
  group* shared = ::getgrnam(kSharedGroup);
  if (user == nullptr || shared == nullptr) return std::nullopt;
  return Caller{user->pw_uid, user->pw_gid, shared->gr_gid};
}

class CodeFile : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    if (HasFailure()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "dropping to the sudo caller's rights needs root";
    const std::string script =
        std::string{"getent group "} + kSharedGroup + " >/dev/null || groupadd --system " +
        kSharedGroup + " || exit 1\ngetent passwd " + kUser +
        " >/dev/null || useradd --system --user-group --no-create-home --home-dir /nonexistent"
        " --shell /usr/sbin/nologin --groups " +
        kSharedGroup + " " + kUser;
    const std::string lock = (scratch_.parent_path() / "users.lock").string();
    auto made = run_program({"/usr/bin/flock", lock, "/bin/sh", "-c", script},
                            {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
    ASSERT_EQ(made.exit_code, 0) << "creating the user " << kUser << ": " << made.err;
    auto caller = find_caller();
    ASSERT_TRUE(caller) << "no user " << kUser << " or group " << kSharedGroup;
    caller_ = *caller;

    // The caller reaches the files only through directories it may enter.
    for (const fs::path& dir : {scratch_.parent_path(), scratch_}) {
      fs::permissions(dir, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    }
    files_ = scratch_ / "files";
    fs::create_directory(files_);
    fs::permissions(files_, fs::perms(0755));
    simulator().set_scenario(refusing_lookup());
  }

  // The lookup is refused, so a code that was read shows up as the one request and nothing is
  // installed.
  sim::Scenario refusing_lookup() {
    auto scenario = sim::Scenario::happy(agent_package());
    scenario.lookup = {.status = 404};
    return scenario;
  }

  std::string file(const std::string& name, const std::string& content, mode_t mode,
                   uid_t owner = 0, gid_t group = 0) {
    fs::path path = files_ / name;
    std::ofstream{path, std::ios::binary} << content;
    EXPECT_EQ(::chown(path.c_str(), owner, group), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path.string();
  }

  Descriptor fifo_with_line(const std::string& path, mode_t mode, const std::string& line) {
    EXPECT_EQ(::mkfifo(path.c_str(), mode), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    Descriptor writer{::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)};
    EXPECT_GE(writer.fd, 0) << path;
    EXPECT_EQ(::write(writer.fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    return writer;
  }

  std::map<std::string, std::string> through_sudo() const {
    return {{"SUDO_UID", std::to_string(caller_.uid)},
            {"SUDO_GID", std::to_string(caller_.gid)},
            {"SUDO_USER", kUser}};
  }
  static std::map<std::string, std::string> as_root() {
    return {{"SUDO_UID", ""}, {"SUDO_GID", ""}, {"SUDO_USER", ""}};
  }

  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    // The shell text after "exec INSTALLER ", run by a root bash: the code's source as given
    // there, with any redirection.
    std::string command;
    std::string shown;                // the source as the message names it
    std::optional<std::string> code;  // read and sent; none: refused with `reason`
    std::string reason;
  };

  void check(const Case& c) {
    SCOPED_TRACE(c.name);
    simulator().clear_requests();
    launcher_ = {"/bin/bash", "-c", "exec \"$0\" " + c.command};
    auto run = installer({}, c.env);
    auto requests = simulator().requests();
    if (c.code) {
      EXPECT_EQ(run.exit_code, 1) << run.err;
      ASSERT_EQ(requests.size(), 1u) << run.err;
      EXPECT_EQ(requests[0].target, kLookup + *c.code);
    } else {
      EXPECT_EQ(run.exit_code, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err,
                "Aktivierungscode nicht lesbar (--code " + c.shown + "): " + c.reason + "\n");
      EXPECT_TRUE(requests.empty()) << requests[0].target;
    }
  }

  Caller caller_;
  fs::path files_;
};

TEST_F(CodeFile, UnderSudoTheFileOpensWithTheCallersRights) {
  const auto sudo = through_sudo();
  const auto root = as_root();
  const std::string root_only = file("root-only", "root-only\n", 0600);
  const std::string root_group = file("root-group", "root-group\n", 0640);
  const std::string own = file("own", "own-code\n", 0600, caller_.uid, caller_.gid);
  const std::string shared = file("shared", "shared-code\n", 0640, 0, caller_.shared_gid);
  const std::string world = file("world", "world-code\n", 0644);
  const std::string missing = (files_ / "missing").string();
  fs::create_directory(files_ / "closed");
  fs::permissions(files_ / "closed", fs::perms(0700));
  const std::string behind_closed = (files_ / "closed" / "code").string();
  std::ofstream{behind_closed} << "closed-code\n";
  fs::permissions(behind_closed, fs::perms(0644));
  const std::string link = (files_ / "link").string();
  fs::create_symlink(root_only, link);
  ASSERT_EQ(::lchown(link.c_str(), caller_.uid, caller_.gid), 0);
  // Named pipes hold their line already; this test is the writer that keeps them open.
  const std::string fifo = (files_ / "fifo").string();
  const std::string root_fifo = (files_ / "root-fifo").string();
  Descriptor fifo_writer = fifo_with_line(fifo, 0644, "fifo-code\n");
  Descriptor root_fifo_writer = fifo_with_line(root_fifo, 0600, "root-fifo\n");

  const Case cases[] = {
      {"missing", sudo, "--code file:" + missing, "file:" + missing, std::nullopt, kMissing},
      {"root-only file", sudo, "--code file:" + root_only, "file:" + root_only, std::nullopt,
       kMissing},
      {"readable for root's group only", sudo, "--code file:" + root_group, "file:" + root_group,
       std::nullopt, kMissing},
      {"in a directory the caller may not enter", sudo, "--code file:" + behind_closed,
       "file:" + behind_closed, std::nullopt, kMissing},
      {"the caller's link to the root-only file", sudo, "--code file:" + link, "file:" + link,
       std::nullopt, kMissing},
      {"root-only named pipe", sudo, "--code file:" + root_fifo, "file:" + root_fifo, std::nullopt,
       kMissing},
      {"root-only file on a descriptor of the root shell", sudo,
       "--code file:/dev/fd/3 3<" + root_only, "file:/dev/fd/3", std::nullopt, kMissing},
      {"the caller's own file", sudo, "--code file:" + own, "", "OWN-CODE", ""},
      {"a file of the caller's other group", sudo, "--code file:" + shared, "", "SHARED-CODE", ""},
      {"a file everyone may read", sudo, "--code file:" + world, "", "WORLD-CODE", ""},
      {"named pipe", sudo, "--code file:" + fifo, "", "FIFO-CODE", ""},
      // The root shell's pipe belongs to root; it was handed to the installer all the same.
      {"process substitution", sudo, "--code file:<(printf 'pipe-code\\n')", "", "PIPE-CODE", ""},
      {"root's own run", root, "--code file:" + root_only, "", "ROOT-ONLY", ""},
      {"root's own run in a closed directory", root, "--code file:" + behind_closed, "",
       "CLOSED-CODE", ""},
      {"SUDO_UID that is no number",
       {{"SUDO_UID", "nobody"}, {"SUDO_GID", ""}},
       "--code file:" + root_only,
       "",
       "ROOT-ONLY",
       ""},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(CodeFile, OnlyARegularFileOrAPipeIsRead) {
  const std::string socket_path = (files_ / "socket").string();
  {
    Descriptor listener{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  const std::string device_link = (files_ / "zero").string();
  fs::create_symlink("/dev/zero", device_link);

  for (const auto& env : {through_sudo(), as_root()}) {
    const std::string who = env.at("SUDO_UID").empty() ? "root: " : "sudo: ";
    const Case cases[] = {
        {who + "/dev/zero", env, "--code file:/dev/zero", "file:/dev/zero", std::nullopt,
         kRefusedKind},
        {who + "/dev/null", env, "--code file:/dev/null", "file:/dev/null", std::nullopt,
         kRefusedKind},
        {who + "link to a device", env, "--code file:" + device_link, "file:" + device_link,
         std::nullopt, kRefusedKind},
        {who + "device on a descriptor", env, "--code file:/dev/fd/3 3</dev/zero", "file:/dev/fd/3",
         std::nullopt, kRefusedKind},
        {who + "socket", env, "--code file:" + socket_path, "file:" + socket_path, std::nullopt,
         kRefusedKind},
        {who + "directory", env, "--code file:" + files_.string(), "file:" + files_.string(),
         std::nullopt, "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) check(c);
  }
}

}  // namespace
}  // namespace kaldo::e2e
