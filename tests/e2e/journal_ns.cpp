// Runs a program with a journal of its own: in a private mount namespace, a tmpfs where the
// systemd journal's socket lives and a datagram socket bound there, whose records it decodes
// (the journal's native protocol) and appends to RECORDS as JSON lines, one per record:
// {"fields": [[name, value], ...]}, or {"error": why} for one it cannot read.
//
//   journal-ns [--dead] RECORDS -- PROGRAM [ARGS...]
//
// --dead leaves the socket bound but closed, as a journal that went away does: nothing reads.
// Ends with the program's exit status (128 + the signal that killed it).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSocketDir = "/run/systemd/journal";
constexpr const char* kSocket = "/run/systemd/journal/socket";
// libsystemd passes a record that does not fit into one datagram as a memfd instead.
constexpr std::size_t kMaxDatagram = 1 << 20;
constexpr std::size_t kMaxRecord = 64 << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "journal-ns: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(125);
}

// A tmpfs on the nearest existing directory above the socket, so that nothing is created
// outside the namespace, and the socket's directory inside it.
void private_journal_dir() {
  if (::unshare(CLONE_NEWNS) != 0) die("unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("private /");
  fs::path target = kSocketDir;
  while (!fs::is_directory(target)) target = target.parent_path();
  if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    die("tmpfs on " + target.string());
  fs::create_directories(kSocketDir);
}

int bound_socket() {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, kSocket, sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  ::chmod(kSocket, 0666);
  return fd;
}

std::uint64_t read_le64(std::string_view bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// NAME=value\n, or NAME\n, a 64-bit little-endian length, the value and \n.
json decode(std::string_view data) {
  json fields = json::array();
  while (!data.empty()) {
    auto newline = data.find('\n');
    if (newline == std::string_view::npos) return {{"error", "a field without its newline"}};
    auto equals = data.substr(0, newline).find('=');
    if (equals != std::string_view::npos) {
      fields.push_back({std::string{data.substr(0, equals)},
                        std::string{data.substr(equals + 1, newline - equals - 1)}});
      data.remove_prefix(newline + 1);
      continue;
    }
    std::string name{data.substr(0, newline)};
    data.remove_prefix(newline + 1);
    if (data.size() < 8) return {{"error", "a binary field without its length"}};
    std::uint64_t size = read_le64(data);
    data.remove_prefix(8);
    if (size >= data.size() || data[size] != '\n')
      return {{"error", "a binary field longer than its record"}};
    fields.push_back({name, std::string{data.substr(0, size)}});
    data.remove_prefix(size + 1);
  }
  return {{"fields", fields}};
}

std::string read_memfd(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) > kMaxRecord) return {};
  std::string data(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n <= 0) return {};
    done += static_cast<std::size_t>(n);
  }
  return data;
}

// One datagram as a JSON line; false when none was waiting.
bool receive(int sock, int out) {
  static std::string buffer(kMaxDatagram, '\0');
  iovec part{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(sock, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return false;
  json line;
  int passed = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
      std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
  }
  if (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
    line = {{"error", "a datagram larger than the receiver's buffer"}};
  } else if (passed >= 0) {
    std::string data = read_memfd(passed);
    line = data.empty() ? json{{"error", "an unreadable memfd"}} : decode(data);
  } else {
    line = decode(std::string_view{buffer.data(), static_cast<std::size_t>(n)});
  }
  if (passed >= 0) ::close(passed);
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  if (::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    die("writing the records");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  bool dead = false;
  if (argc > first && std::string_view{argv[first]} == "--dead") {
    dead = true;
    ++first;
  }
  if (argc < first + 3 || std::string_view{argv[first + 1]} != "--") {
    std::fprintf(stderr, "usage: journal-ns [--dead] RECORDS -- PROGRAM [ARGS...]\n");
    return 125;
  }
  int out = ::open(argv[first], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) die(argv[first]);
  char** program = argv + first + 2;

  private_journal_dir();
  int sock = bound_socket();
  if (dead) {
    ::close(sock);
    ::execv(program[0], program);
    die(program[0]);
  }
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) {
    // The program must not outlive us, e.g. when a WebDriver ends the browser it started.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) _exit(125);
    ::execv(program[0], program);
    die(program[0]);
  }
  int status = 0;
  while (true) {
    pollfd wait{sock, POLLIN, 0};
    if (::poll(&wait, 1, 100) > 0) {
      while (receive(sock, out)) {
      }
    }
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) die("waitpid");
  }
  // What the program sent before it ended is queued already.
  while (receive(sock, out)) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
