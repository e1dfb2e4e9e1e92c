/*
 * Runs the installer as a child process against a simulator inside the test process and returns
 * its output and exit status. Suite set-up may first move the process into private namespaces,
 * then starts the simulator on fixed ports; a failure there is kept in suite_error_ until SetUp()
 * reports it. Per-test set-up builds a scratch tree and resets the scenario and the request log.
 * Fake tools are shell scripts in tools_, which comes first on the default PATH, so a test writes
 * them before it calls installer(). That call completes arguments and environment, and
 * run_program() spawns, drains and reaps the child.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace kaldo::e2e {
namespace fs = std::filesystem;

std::unique_ptr<sim::Simulator> SimulatorTest::simulator_;
std::optional<std::string> SimulatorTest::suite_error_;

namespace {

// Parses what follows the last colon: "localhost:8443" gives 8443. Without a colon, npos + 1 wraps
// to 0 and the whole text is parsed; std::stoi throws when that is no number.
int port_of(const std::string& authority) {
  return std::stoi(authority.substr(authority.rfind(':') + 1));
}

constexpr const char* kRootCopies = "/var/cache/kaldo-device-installer";

// Reads errno, so it must run before another call can overwrite the value.
std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Gives this process, and everything it starts from now on, a network with only its own loopback
// and an empty /opt and copy directory: the simulator's fixed ports, /opt/KALDO and root's copies
// of the package are then its alone, and the test
// runs beside others that use them. Namespaces belong to the thread, so this runs before the
// simulator starts any. Needs root (CAP_SYS_ADMIN).
std::optional<std::string> enter_private_machine() {
  // The new network namespace starts with its loopback down, and the new mount namespace starts as
  // a copy of the current table. The steps below are needed for both reasons.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    return os_error("unshare(CLONE_NEWNET | CLONE_NEWNS)");
  // The tmpfs below must not reach the machine's own mount table.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return os_error("making / private");
  // The socket carries no traffic; the interface ioctls just need a descriptor to act on.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error("socket");
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that IFF_UP is added to them instead of replacing them. If
  // this read fails, the second ioctl is skipped and errno still belongs to the first.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
  // close() may change errno, so the ioctl's value is carried over it for os_error().
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (!up) return os_error("bringing up the private loopback");
  if (::mount("tmpfs", "/opt", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    return os_error("mounting a private /opt");
  // Root's copies of the package too: the tests on the machine's own copy directory check that
  // none is left, and must not see this test's while it installs. The directory is the one the
  // installer makes, root's alone.
  if (::mkdir(kRootCopies, 0700) != 0 && errno != EEXIST)
    return os_error("making " + std::string{kRootCopies});
  // The mkdir above acts on the real file system, because a mount point has to exist. From here
  // on, what is written below it stays in this namespace's tmpfs.
  if (::mount("tmpfs", kRootCopies, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
    return os_error("mounting a private " + std::string{kRootCopies});
  return std::nullopt;
}

}  // namespace

sim::Options simulator_options(const std::string& pki_dir, const std::string& cert_prefix) {
  return sim::Options{.cert_file = pki_dir + "/" + cert_prefix + ".pem",
                      .key_file = pki_dir + "/" + cert_prefix + ".key",
                      .listeners = {{"prod", port_of(KALDO_TEST_HOST_PROD)},
                                    {"test", port_of(KALDO_TEST_HOST_TEST)},
                                    {"dev", port_of(KALDO_TEST_HOST_DEV)}},
                      .bind_address = "127.0.0.1"};
}

// Returns only when both output pipes have reached their end and the child is reaped. There is no
// time limit, so a command that may hang has to bring its own, as the fake pkexec does with
// `timeout 120`.
RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env,
                      const std::optional<std::string>& input) {
  std::vector<std::string> environment;
  // Inherited entries that `env` names are left out first, so no variable appears twice. With
  // {"DISPLAY", ""} the inherited DISPLAY is dropped here and the loop below adds nothing in its
  // place.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text{*entry};
    if (!env.contains(text.substr(0, text.find('=')))) environment.push_back(text);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) environment.push_back(name + "=" + value);
  }
  // These arrays point into the strings of `environment` and `args`, so both vectors must be
  // complete before the pointers are taken and stay unchanged until the spawn.
  std::vector<char*> c_env, c_argv;
  for (auto& e : environment) c_env.push_back(e.data());
  c_env.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto& a : args) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);

  // Close-on-exec keeps the original descriptors out of the child. The duplicates on 0, 1 and 2 do
  // not carry the flag and survive.
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  int in_pipe[2] = {-1, -1};
  if (input) {
    // Small inputs only: the whole input must fit into the pipe before the child starts.
    EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
    // 64 KiB is the usual capacity of a Linux pipe. Nobody reads yet, so a longer write would
    // block here forever.
    EXPECT_LT(input->size(), 65536u);
    EXPECT_EQ(::write(in_pipe[1], input->data(), input->size()),
              static_cast<ssize_t>(input->size()));
    ::close(in_pipe[1]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path, and it returns the error number
  // instead of setting errno.
  int spawned = posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up the child's ends. While a write end stayed open here, read() would
  // never report the end and the loop below would not finish.
  if (input) ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult result;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  // Both streams are polled together. Reading one to its end first could deadlock once the child
  // fills the other pipe and blocks.
  std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open = 2;
  char buffer[8192];
  while (open > 0) {
    if (::poll(fds.data(), 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed stream with nothing left reports POLLHUP without POLLIN, so any event leads to a
      // read, which then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll() ignores negative descriptors, so a finished stream can keep its slot.
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A file that cannot be opened gives an empty string, not a failure; a test that must tell the two
// apart has to check that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream file{path, std::ios::binary};
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// A final newline adds no entry: "a\nb\n" and "a\nb" both give two lines, and empty text gives
// none. A carriage return stays in its line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream{text};
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// `fields` is appended as it is, so each control line in it needs its own newline. When dpkg-deb
// fails, the test is marked failed and the result is empty.
std::string build_deb(const fs::path& dir, const std::string& name, const std::string& fields) {
  fs::path root = dir / (name + "-root");
  fs::create_directories(root / "DEBIAN");
  fs::create_directories(root / "usr/share" / name);
  std::ofstream{root / "usr/share" / name / "README"} << "test package\n";
  std::ofstream{root / "DEBIAN/control"}
      << "Package: " << name << "\nVersion: 2.0-1\nMaintainer: KALDO <test@kaldo.invalid>\n"
      << "Description: test package\n"
      << fields;
  fs::path deb = dir / (name + ".deb");
  auto built = run_program(
      {"/usr/bin/dpkg-deb", "--build", "--root-owner-group", root.string(), deb.string()}, {});
  EXPECT_EQ(built.exit_code, 0) << built.err;
  return read_file(deb);
}

void SimulatorTest::SetUpTestSuite() {
  using namespace std::chrono_literals;
  suite_error_.reset();
  // Namespaces last as long as the process, so a second suite in it must not enter new ones on
  // top.
  static bool private_machine = false;
  if (const char* wanted = std::getenv("KALDO_TEST_PRIVATE_MACHINE");
      wanted && std::string_view{wanted} == "1" && !private_machine) {
    if (auto error = enter_private_machine()) {
      suite_error_ = "a private network and /opt for the test: " + *error;
      return;
    }
    private_machine = true;
  }
  simulator_ = std::make_unique<sim::Simulator>(simulator_options(KALDO_TEST_PKI_DIR, "server"));
  // The previous test's simulator, or another build tree's test run, may still hold the ports.
  constexpr auto kPortWait = 60s;
  const auto deadline = std::chrono::steady_clock::now() + kPortWait;
  while (!simulator_->start()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      suite_error_ = std::string{"the simulator's ports ("} + KALDO_TEST_HOST_PROD + ", " +
                     KALDO_TEST_HOST_TEST + ", " + KALDO_TEST_HOST_DEV + ") stayed busy for 60 s";
      simulator_.reset();
      return;
    }
    std::this_thread::sleep_for(250ms);
  }
}

void SimulatorTest::TearDownTestSuite() { simulator_.reset(); }

std::string SimulatorTest::agent_package() {
  static const std::string package = read_file(KALDO_TEST_AGENT_DEB);
  return package;
}

void SimulatorTest::SetUp() {
  if (suite_error_) FAIL() << "set-up of the test suite failed: " << *suite_error_;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  scratch_ = fs::temp_directory_path() / "kaldo-e2e" /
             (std::string{info->test_suite_name()} + "." + info->name());
  // Clears what an earlier failed run of the same test left, since TearDown() keeps the directory
  // after a failure.
  fs::remove_all(scratch_);
  tools_ = scratch_ / "bin";
  downloads_ = scratch_ / "tmp";
  fs::create_directories(tools_);
  fs::create_directories(downloads_);
  if (simulator_) {
    simulator_->set_scenario(sim::Scenario::happy(agent_package()));
    simulator_->clear_requests();
  }
}

void SimulatorTest::TearDown() {
  if (!HasFailure()) fs::remove_all(scratch_);
}

RunResult SimulatorTest::installer(std::vector<std::string> args,
                                   std::map<std::string, std::string> env,
                                   const std::optional<std::string>& input) {
  args.insert(args.begin(), KALDO_TEST_INSTALLER);
  // Inserted after the installer so that it ends up in front: launcher, installer, then the test's
  // arguments. launcher_[0] is then what gets spawned and must be a path.
  args.insert(args.begin(), launcher_.begin(), launcher_.end());
  if (!env.contains("TMPDIR")) env["TMPDIR"] = downloads_;
  if (!env.contains("PATH")) env["PATH"] = tools_.string() + ":" + std::getenv("PATH");
  // A run through sudo is the test's to choose, not the sudo that started the tests.
  for (const char* name : {"SUDO_UID", "SUDO_GID", "SUDO_USER"}) {
    if (!env.contains(name)) env[name] = "";
  }
  return run_program(args, env, input);
}

void SimulatorTest::fake_tool(const std::string& name, const std::string& body) {
  fs::path file = tools_ / name;
  // The temporary stream closes at the end of this statement; a script still open for writing
  // could not be executed.
  std::ofstream{file} << "#!/bin/sh\n" << body << "\n";
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

void SimulatorTest::fake_package_tools(bool root) {
  // Each fake except `id` appends its name and arguments here in call order, so a missing log
  // means that none of them ran.
  std::string log = (scratch_ / "tools.log").string();
  fake_tool("id", root ? "echo 0" : "echo 1000");
  for (const char* tool : {"apt-get", "dpkg", "dnf", "yum", "rpm"}) {
    fake_tool(tool, std::string{"echo \""} + tool + " $*\" >> '" + log + "'");
  }
  // The closing check of the Debian chain then finds the archive's package installed.
  fake_tool("dpkg-deb", "echo \"dpkg-deb $*\" >> '" + log + "'\n" + kInstalledPackage);
  fake_tool("dpkg-query", "echo \"dpkg-query $*\" >> '" + log + "'\n" + kPackageState);
}

}  // namespace kaldo::e2e
