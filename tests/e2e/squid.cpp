/*
 * Runs a squid process for a test and reads back what it logged. Squid::start picks a free port,
 * writes a configuration into a new temporary directory, spawns squid and returns once the port
 * accepts connections. The Squid object owns both the process and the directory, and its
 * destructor ends the one and deletes the other, so logs have to be read while it lives. Failures
 * to start come back as text in the std::expected, except that closed_port throws.
 */
#include "squid.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "harness.hpp"

extern char** environ;

namespace kaldo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// After a bind to port 0 the kernel has chosen the port, and getsockname is the way to learn it.
int bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

// Port 0 binds to a port the kernel picks; any other port is connected to instead. The caller owns
// the descriptor; -1 means failure.
int loopback_socket(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (port == 0 ? ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
                : ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool accepts(int port) {
  int fd = loopback_socket(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string squid_program() {
  for (const char* path : {"/usr/sbin/squid", "/usr/local/sbin/squid"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// An MD5-crypt line for squid's basic_ncsa_auth.
std::expected<std::string, std::string> password_line(const std::string& user,
                                                      const std::string& password) {
  auto hashed = run_program({"/usr/bin/openssl", "passwd", "-1", "-salt", "kaldo", password}, {});
  if (hashed.exit_code != 0) return std::unexpected("openssl passwd failed: " + hashed.err);
  // openssl ends the hash with a newline, which must not split the "user:hash" line.
  std::string hash = hashed.out.substr(0, hashed.out.find('\n'));
  return user + ":" + hash + "\n";
}

}  // namespace

// The socket was bound but did not listen or connect, so the port can be bound again at once.
// Nothing reserves it after the close.
int closed_port() {
  int fd = loopback_socket(0);
  if (fd < 0) throw std::runtime_error(std::string{"no loopback port: "} + std::strerror(errno));
  int port = bound_port(fd);
  ::close(fd);
  return port;
}

std::expected<Squid, std::string> Squid::start(const Options& options) {
  std::string program = squid_program();
  if (program.empty()) return std::unexpected("squid is not installed (Debian package squid)");
  // mkdtemp writes the final name over the X's, so the template has to be a modifiable string.
  std::string dir_template = (fs::temp_directory_path() / "kaldo-squid.XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr)
    return std::unexpected(std::string{"mkdtemp: "} + std::strerror(errno));
  // From here on an early return destroys `squid`, which removes the directory and ends a process
  // already started.
  Squid squid;
  squid.dir_ = dir_template;
  squid.port_ = closed_port();

  std::ostringstream ports;
  for (int port : options.ports) ports << " " << port;
  std::ostringstream config;
  // Squid takes the first http_access rule that matches, so the order counts: the denials for
  // other methods and other ports come before the rule that allows localhost.
  config << "http_port 127.0.0.1:" << squid.port_ << "\n"
         << "pid_filename " << (squid.dir_ / "squid.pid").string() << "\n"
         << "access_log stdio:" << (squid.dir_ / "access.log").string() << " squid\n"
         << "cache_log " << (squid.dir_ / "cache.log").string() << "\n"
         << "cache_store_log none\ncache deny all\nnetdb_filename none\npinger_enable off\n"
         << "coredump_dir " << squid.dir_.string() << "\n"
         << "icp_port 0\nhtcp_port 0\nshutdown_lifetime 0 seconds\n"
         << "acl tunnel method CONNECT\nacl service_ports port" << ports.str() << "\n"
         << "http_access deny !tunnel\nhttp_access deny !service_ports\n";
  // The password rule follows the method and port denials and precedes "allow localhost"; after
  // that rule it would not be reached for loopback clients.
  if (options.user) {
    auto line = password_line(*options.user, options.password);
    if (!line) return std::unexpected(line.error());
    std::ofstream{squid.dir_ / "passwd"} << *line;
    config << "auth_param basic program /usr/lib/squid/basic_ncsa_auth "
           << (squid.dir_ / "passwd").string() << "\n"
           << "acl known proxy_auth REQUIRED\nhttp_access deny !known\n";
  }
  config << "http_access allow localhost\nhttp_access deny all\n";
  // Squid started as root works as an unprivileged user, which must write its logs.
  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam("proxy");
    if (user == nullptr) return std::unexpected(std::string{"no user `proxy` for squid"});
    config << "cache_effective_user proxy\n";
    std::error_code ignored;
    // The passwd file exists only when a user was given.
    for (const auto& path : {squid.dir_, squid.dir_ / "passwd"}) {
      if (fs::exists(path, ignored) && ::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0)
        return std::unexpected(std::string{"chown: "} + std::strerror(errno));
    }
  }
  std::ofstream{squid.dir_ / "squid.conf"} << config.str();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string output = (squid.dir_ / "output.log").string();
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in order, so descriptor 2 joins the log that descriptor 1 has just opened.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const std::string config_path = (squid.dir_ / "squid.conf").string();
  // With -N squid does not go into the background, so pid_ stays the process to signal and reap.
  std::vector<std::string> args{program, "-N", "-f", config_path};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int spawned =
      ::posix_spawn(&squid.pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number, so errno is not consulted.
  if (spawned != 0) return std::unexpected(std::string{"squid: "} + std::strerror(spawned));

  // 300 tries 100 ms apart give squid about 30 s.
  for (int i = 0; i < 300; ++i) {
    if (accepts(squid.port_)) return squid;
    int status = 0;
    if (::waitpid(squid.pid_, &status, WNOHANG) == squid.pid_) {
      // The process is reaped, so stop() must not signal this number, which may belong to another
      // process by then.
      squid.pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  // The message reads the logs before the destructor of `squid` deletes them.
  return std::unexpected("squid did not start on port " + std::to_string(squid.port_) + ":\n" +
                         read_file(squid.dir_ / "output.log") +
                         read_file(squid.dir_ / "cache.log"));
}

// The source is left with no process and no directory, so its destructor does nothing to those the
// new object owns.
Squid::Squid(Squid&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      port_(other.port_),
      dir_(std::exchange(other.dir_, {})) {}

Squid::~Squid() { stop(); }

void Squid::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // A result of 0 means still running. After up to 5 s SIGKILL follows; if the loop has reaped
    // the process, the next waitpid returns -1 and the kill is skipped.
    for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(100ms);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    dir_.clear();
  }
}

std::string Squid::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> Squid::access_log(std::size_t at_least,
                                           std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<std::string> read = lines(read_file(dir_ / "access.log"));
    // On a timeout the lines so far are returned, so the caller has to check the count.
    if (read.size() >= at_least || std::chrono::steady_clock::now() >= deadline) return read;
    std::this_thread::sleep_for(100ms);
  }
}

std::vector<std::string> Squid::tunnels(std::size_t at_least) const {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::vector<std::string> found;
    // Without arguments access_log returns at once; the waiting is done here, because only CONNECT
    // lines count.
    for (const auto& line : access_log()) {
      std::istringstream fields{line};
      std::string time, elapsed, client, code, bytes, method, target, user;
      fields >> time >> elapsed >> client >> code >> bytes >> method >> target >> user;
      if (method != "CONNECT") continue;
      found.push_back(target + " " + code + (user == "-" ? "" : " " + user));
    }
    if (found.size() >= at_least || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace kaldo::e2e
