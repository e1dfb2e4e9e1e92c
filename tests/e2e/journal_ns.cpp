// Runs a program with a journal of its own: in a private mount namespace, a tmpfs where the
// systemd journal's socket lives and a datagram socket bound there, whose records it decodes
// (the journal's native protocol) and appends to RECORDS as JSON lines, one per record:
// {"fields": [[name, value], ...]}, or {"error": why} for one it cannot read.
//
//   journal-ns [--dead | --full | --journald] RECORDS -- PROGRAM [ARGS...]
//
// --dead leaves the socket bound but closed, as a journal that went away does: nothing reads.
// --full fills the socket's queue before the program starts and never reads it, as a journal
//   that stopped reading does: a sender that waits for room waits for ever.
// --journald runs the real systemd-journald there instead, with volatile storage in the
//   namespace; RECORDS gets the entries the program itself sent, as journalctl reads them back,
//   without the fields journald adds (those starting with "_").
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
#include <fstream>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSocketDir = "/run/systemd/journal";
constexpr const char* kSocket = "/run/systemd/journal/socket";
// A sender may pass a record that does not fit into one datagram as a memfd instead.
constexpr std::size_t kMaxDatagram = 1 << 20;
constexpr std::size_t kMaxRecord = 64 << 20;

// Where the real journald keeps a volatile journal, reads drop-in settings, and tells that it
// wrote out everything queued before a SIGRTMIN+1.
constexpr const char* kLogDir = "/run/log/journal";
constexpr const char* kJournaldConfDir = "/run/systemd/journald.conf.d";
constexpr const char* kSynced = "/run/systemd/journal/synced";
constexpr const char* kJournaldConf =
    "[Journal]\n"
    "Storage=volatile\n"
    "ReadKMsg=no\n"
    "ForwardToSyslog=no\n"
    "ForwardToKMsg=no\n"
    "ForwardToConsole=no\n"
    "ForwardToWall=no\n"
    "RateLimitBurst=0\n";

enum class Mode { listening, dead, full, journald };

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "journal-ns: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(125);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "journal-ns: %s\n", why.c_str());
  std::exit(125);
}

// A tmpfs on the nearest existing directory above each of `dirs`, so that nothing is created
// outside the namespace, and the directories inside it.
void private_dirs(std::initializer_list<const char*> dirs) {
  if (::unshare(CLONE_NEWNS) != 0) die("unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("private /");
  for (const char* dir : dirs) {
    fs::path target = dir;
    while (!fs::is_directory(target)) target = target.parent_path();
    if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      die("tmpfs on " + target.string());
  }
  for (const char* dir : dirs) fs::create_directories(dir);
}

sockaddr_un socket_address() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, kSocket, sizeof address.sun_path - 1);
  return address;
}

int bound_socket() {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_un address = socket_address();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  ::chmod(kSocket, 0666);
  return fd;
}

// Whether a datagram from a socket of its own finds room in the socket's queue right away.
bool takes_one_more(int sender) {
  sockaddr_un address = socket_address();
  ssize_t n = ::sendto(sender, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (n == 1) return true;
  if (errno != EAGAIN) die("sending to the journal's socket");
  return false;
}

// Queues one-byte datagrams until the socket refuses the next. A second sender must be refused
// too: otherwise only the filler's own send buffer ran full, not the journal's queue.
void fill_queue() {
  int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (filler < 0 || probe < 0) die("socket");
  while (takes_one_more(filler)) {
  }
  if (takes_one_more(probe)) fail("the journal's queue took another sender's datagram when full");
  ::close(filler);
  ::close(probe);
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

void write_line(int out, const json& line) {
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  if (::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    die("writing the records");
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
  write_line(out, line);
  return true;
}

pid_t start(char** program) {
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
  return child;
}

int wait_for(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) != child) {
    if (errno != EINTR) die("waitpid");
  }
  return status;
}

int exit_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool is_socket(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISSOCK(info.st_mode);
}

// Whether `pid` blocks `signal`: journald blocks the signals it handles before it takes them
// from its signalfd, and until then SIGRTMIN+1 would end it.
bool blocks(pid_t pid, int signal) {
  std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:"))
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  }
  return false;
}

void wait_until(pid_t journald, const std::function<bool()>& ready, const std::string& what) {
  while (!ready()) {
    int status = 0;
    if (::waitpid(journald, &status, WNOHANG) == journald) fail("systemd-journald ended " + what);
    ::usleep(20'000);
  }
}

const char* journald_program() {
  for (const char* path : {"/usr/lib/systemd/systemd-journald", "/lib/systemd/systemd-journald"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  fail("no systemd-journald in /usr/lib/systemd or /lib/systemd");
}

// The journal's entries that `sender` sent, as journalctl prints them: one JSON object a line.
std::string entries_of(pid_t sender) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) die("pipe");
  const std::string match = "_PID=" + std::to_string(sender);
  pid_t reader = ::fork();
  if (reader < 0) die("fork");
  if (reader == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::execlp("journalctl", "journalctl", "--directory", kLogDir, "--output=json", "--all",
             "--no-pager", match.c_str(), nullptr);
    die("journalctl");
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[8192];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno != EINTR) die("reading journalctl's output");
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (exit_status(wait_for(reader)) != 0) fail("journalctl failed");
  return text;
}

// A value as journalctl's JSON gives it: a string, or an array of bytes for one that is no
// printable text.
std::string value_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string bytes;
  for (const auto& byte : value) bytes += static_cast<char>(byte.get<int>());
  return bytes;
}

json sent_fields(const json& entry) {
  json fields = json::array();
  for (const auto& [name, value] : entry.items()) {
    if (name.starts_with('_')) continue;
    // A name sent more than once has the array of its values.
    if (value.is_array() && !value.empty() && !value[0].is_number()) {
      for (const auto& one : value) fields.push_back({name, value_of(one)});
    } else {
      fields.push_back({name, value_of(value)});
    }
  }
  return {{"fields", fields}};
}

int run_with_journald(int out, char** program) {
  fs::create_directories(kJournaldConfDir);
  {
    std::ofstream conf{fs::path{kJournaldConfDir} / "journal-ns.conf"};
    conf << kJournaldConf;
    if (!conf.flush()) die("writing journald's settings");
  }
  char* journald_argv[] = {const_cast<char*>(journald_program()), nullptr};
  pid_t journald = start(journald_argv);
  wait_until(
      journald, [] { return is_socket(kSocket); }, "before its socket was there");
  wait_until(
      journald, [&] { return blocks(journald, SIGRTMIN + 1); },
      "before it was ready for SIGRTMIN+1");
  pid_t child = start(program);
  int status = wait_for(child);
  // journald handles SIGRTMIN+1 after the datagrams queued before it, then writes "synced".
  ::unlink(kSynced);
  if (::kill(journald, SIGRTMIN + 1) != 0) die("signalling systemd-journald");
  wait_until(
      journald, [] { return fs::exists(kSynced); }, "before it wrote out the entries");
  ::kill(journald, SIGTERM);
  wait_for(journald);
  std::istringstream lines{entries_of(child)};
  for (std::string line; std::getline(lines, line);) {
    auto entry = json::parse(line, nullptr, false);
    write_line(out, entry.is_discarded() ? json{{"error", "journalctl printed: " + line}}
                                         : sent_fields(entry));
  }
  return exit_status(status);
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  Mode mode = Mode::listening;
  if (argc > first) {
    const std::string_view option{argv[first]};
    if (option == "--dead") mode = Mode::dead;
    if (option == "--full") mode = Mode::full;
    if (option == "--journald") mode = Mode::journald;
    if (mode != Mode::listening) ++first;
  }
  if (argc < first + 3 || std::string_view{argv[first + 1]} != "--") {
    std::fprintf(stderr,
                 "usage: journal-ns [--dead | --full | --journald] RECORDS -- PROGRAM [ARGS...]\n");
    return 125;
  }
  int out = ::open(argv[first], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) die(argv[first]);
  char** program = argv + first + 2;

  if (mode == Mode::journald) {
    // The directories above the socket and the journal files, with journald's settings.
    private_dirs({"/run/systemd", "/run/log"});
    return run_with_journald(out, program);
  }
  private_dirs({kSocketDir});
  int sock = bound_socket();
  if (mode == Mode::dead) {
    ::close(sock);
    ::execv(program[0], program);
    die(program[0]);
  }
  if (mode == Mode::full) {
    fill_queue();
    return exit_status(wait_for(start(program)));
  }
  pid_t child = start(program);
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
  return exit_status(status);
}
