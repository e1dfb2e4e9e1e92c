#include "cli/code_file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "sys/os_error.hpp"
#include "sys/process.hpp"

namespace kaldo::cli {
namespace {

// Reported instead of an errno for a file that is neither a regular file nor a pipe.
constexpr int kNotFileOrPipe = -1;
// The kernel's overflow group: owns nothing, for a caller without any group of its own.
constexpr gid_t kNoGroup = 65534;

// A FIFO, or the pipe behind /dev/fd/N, is read like a file. A device is never opened (opening
// one can have effects of its own), and a socket or directory holds no code line.
int refuse_kind(mode_t mode) {
  if (S_ISREG(mode) || S_ISFIFO(mode)) return 0;
  return S_ISDIR(mode) ? EISDIR : kNotFileOrPipe;
}

std::string open_error_text(int error) {
  if (error == kNotFileOrPipe) return "keine reguläre Datei und keine Pipe";
  return sys::os_error_text(error);
}

// Returns 0 with `fd` set, or the reason. Non-blocking: a FIFO without a writer must not hang the
// run. Only async-signal-safe calls, since it also runs in a forked child.
int open_file_or_pipe(const char* path, int& fd) {
  struct stat status {};
  if (::stat(path, &status) != 0) return errno;
  if (int refused = refuse_kind(status.st_mode); refused != 0) return refused;
  fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  return fd < 0 ? errno : 0;
}

// The user who ran sudo, with the groups a login of theirs would have.
struct Caller {
  uid_t uid = 0;
  gid_t gid = kNoGroup;
  std::vector<gid_t> groups;
};

std::optional<unsigned> parse_id(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view digits{text};
  unsigned value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // -1 means "leave unchanged" to the set*id calls.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
      value == std::numeric_limits<unsigned>::max()) {
    return std::nullopt;
  }
  return value;
}

// sudo sets SUDO_UID for the command it starts as root; a code file named by its caller is then
// opened with the caller's rights, so that the run reads nothing the caller could not read.
std::optional<Caller> sudo_caller() {
  if (!sys::is_root()) return std::nullopt;
  auto uid = parse_id(std::getenv("SUDO_UID"));
  if (!uid || *uid == 0) return std::nullopt;
  Caller caller{.uid = *uid};

  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> strings(1024);
  while (::getpwuid_r(caller.uid, &entry, strings.data(), strings.size(), &found) == ERANGE &&
         strings.size() < (1u << 20)) {
    strings.resize(strings.size() * 2);
  }
  if (auto gid = parse_id(std::getenv("SUDO_GID"))) {
    caller.gid = *gid;
  } else if (found != nullptr) {
    caller.gid = found->pw_gid;
  }
  if (found != nullptr) {
    // All the caller's groups, not the primary one alone: a code file shared through a group
    // opens as it would in the caller's own shell.
    const long most = std::max(::sysconf(_SC_NGROUPS_MAX), 1L);
    caller.groups.resize(64);
    int count = static_cast<int>(caller.groups.size());
    if (::getgrouplist(found->pw_name, caller.gid, caller.groups.data(), &count) < 0) {
      caller.groups.resize(static_cast<std::size_t>(std::clamp<long>(count, 1, most)));
      count = static_cast<int>(caller.groups.size());
      // Fills what fits also when there are more.
      ::getgrouplist(found->pw_name, caller.gid, caller.groups.data(), &count);
    }
    caller.groups.resize(std::min(caller.groups.size(), static_cast<std::size_t>(count)));
  }
  if (caller.groups.empty()) caller.groups = {caller.gid};
  return caller;
}

// `/dev/fd/N` or `/proc/self/fd/N`: how process substitution names its pipe.
std::optional<int> descriptor_number(std::string_view path) {
  for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (!path.starts_with(prefix)) continue;
    std::string_view digits = path.substr(prefix.size());
    int number = -1;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size())
      return std::nullopt;
    return number;
  }
  return std::nullopt;
}

// A pipe handed to this process open for reading is the caller's to give, also when root owns it
// (the pipe of a root shell's process substitution, which the caller's rights cannot reopen).
std::optional<sys::UniqueFd> open_handed_pipe(const std::string& path) {
  auto number = descriptor_number(path);
  if (!number) return std::nullopt;
  int flags = ::fcntl(*number, F_GETFL);
  struct stat held {};
  if (flags < 0 || (flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_WRONLY ||
      ::fstat(*number, &held) != 0 || !S_ISFIFO(held.st_mode)) {
    return std::nullopt;
  }
  sys::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != held.st_dev ||
      opened.st_ino != held.st_ino) {
    return std::nullopt;
  }
  return fd;
}

// What the child that opens as the caller reports: the failed step and its errno (or
// kNotFileOrPipe), the descriptor alongside on success.
struct Report {
  enum Step : int { kDropRights, kOpen } step = kDropRights;
  int error = 0;
};

union Control {
  char bytes[CMSG_SPACE(sizeof(int))];
  cmsghdr aligned;
};

void send_report(int socket, Report report, int fd) {
  iovec part{&report, sizeof report};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  Control control{};
  if (fd >= 0) {
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  while (::sendmsg(socket, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

std::optional<Report> receive_report(int socket, sys::UniqueFd& fd) {
  Report report{};
  iovec part{&report, sizeof report};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  Control control{};
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  ssize_t received = 0;
  do {
    received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return std::nullopt;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
        header->cmsg_len == CMSG_LEN(sizeof(int))) {
      int passed = -1;
      std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
      fd.reset(passed);
    }
  }
  if (received != sizeof report || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0)
    return std::nullopt;
  return report;
}

// Opens `path` in a short-lived child that has dropped to the caller's user, group and groups
// for good, and takes the descriptor back over a socket. The process itself keeps root's rights
// (credential calls act on every thread, and a drop that could be undone is no drop).
std::expected<sys::UniqueFd, std::string> open_as(const Caller& caller, const std::string& path) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    return std::unexpected(sys::os_error_text(errno));
  sys::UniqueFd ours{ends[0]}, theirs{ends[1]};
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(sys::os_error_text(errno));
  if (child == 0) {
    // Groups first, the user last: each step needs root's rights still.
    Report report;
    int fd = -1;
    if (::setgroups(caller.groups.size(), caller.groups.data()) != 0 ||
        ::setresgid(caller.gid, caller.gid, caller.gid) != 0 ||
        ::setresuid(caller.uid, caller.uid, caller.uid) != 0) {
      report.error = errno;
    } else {
      report = {Report::kOpen, open_file_or_pipe(path.c_str(), fd)};
    }
    send_report(theirs.get(), report, fd);
    ::_exit(0);
  }
  theirs.reset();
  sys::UniqueFd fd;
  auto report = receive_report(ours.get(), fd);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!report) return std::unexpected(sys::os_error_text(EIO));
  if (report->error != 0) {
    if (report->step == Report::kDropRights)
      return std::unexpected(sys::os_error_text(report->error));
    // What the caller may not read looks missing: the run tells nothing about root's files.
    bool denied = report->error == EACCES || report->error == EPERM;
    return std::unexpected(open_error_text(denied ? ENOENT : report->error));
  }
  if (!fd) return std::unexpected(sys::os_error_text(EIO));
  return fd;
}

}  // namespace

std::expected<sys::UniqueFd, std::string> open_code_file(const std::string& path) {
  std::expected<sys::UniqueFd, std::string> file;
  if (auto caller = sudo_caller()) {
    auto handed = open_handed_pipe(path);
    file = handed ? std::move(*handed) : open_as(*caller, path);
  } else {
    int fd = -1;
    if (int error = open_file_or_pipe(path.c_str(), fd); error != 0)
      return std::unexpected(open_error_text(error));
    file = sys::UniqueFd{fd};
  }
  if (!file) return file;
  // What was opened decides: the path may have changed since it was looked at.
  struct stat status {};
  if (::fstat(file->get(), &status) != 0) return std::unexpected(sys::os_error_text(errno));
  if (int refused = refuse_kind(status.st_mode); refused != 0)
    return std::unexpected(open_error_text(refused));
  return file;
}

}  // namespace kaldo::cli
