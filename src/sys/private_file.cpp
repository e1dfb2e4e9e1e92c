#include "sys/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "sys/handle.hpp"
#include "sys/os_error.hpp"
#include "sys/process.hpp"

namespace kaldo::sys {

namespace {

// Root installs what lies in the temporary directory. A user who can change any directory on its
// path can swap root's private directory, and the package in it, between download and install.
std::expected<std::string, TempDirError> resolve_for_root(const std::string& dir) {
  Owned<char, std::free> real{::realpath(dir.c_str(), nullptr)};
  if (!real) return std::unexpected(TempDirError{.os_error = errno});
  std::string resolved{real.get()};
  // "/" and every directory below it down to the resolved path, none of them a link any more.
  std::vector<std::string> dirs{"/"};
  for (std::size_t at = 1; at < resolved.size();) {
    std::size_t slash = std::min(resolved.find('/', at), resolved.size());
    dirs.push_back(resolved.substr(0, slash));
    at = slash + 1;
  }
  using Problem = UnsafeTempDir::Problem;
  for (const auto& prefix : dirs) {
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) return std::unexpected(TempDirError{.os_error = errno});
    std::optional<Problem> problem;
    if (!S_ISDIR(st.st_mode)) {
      problem = Problem::not_a_directory;
    } else if (st.st_uid != 0) {
      problem = Problem::not_owned_by_root;
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      problem = Problem::writable_by_others;
    }
    if (problem) {
      return std::unexpected(TempDirError{.unsafe = UnsafeTempDir{dir, prefix, *problem}});
    }
  }
  return resolved;
}

}  // namespace

std::expected<std::string, TempDirError> temp_dir() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env == nullptr || *env == '\0') ? std::string{"/tmp"} : std::string{env};
  if (dir.front() != '/') {
    // A path that depends on where we were started, and may even start with "-", is no place
    // for a package handed to the package tools.
    Owned<char, std::free> cwd{::getcwd(nullptr, 0)};
    if (!cwd) return std::unexpected(TempDirError{.os_error = errno});
    std::string absolute{cwd.get()};
    if (absolute.back() != '/') absolute += '/';
    dir = absolute + dir;
  }
  if (is_root()) return resolve_for_root(dir);
  return dir;
}

std::expected<PrivateFile, TempDirError> create_private_file(std::string_view name,
                                                             std::string_view dir_prefix) {
  auto dir = temp_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::string dir_template = std::move(*dir);
  if (dir_template.back() != '/') dir_template += '/';
  dir_template += dir_prefix;
  dir_template += "XXXXXX";
  std::vector<char> buffer(dir_template.begin(), dir_template.end());
  buffer.push_back('\0');
  // mkdtemp creates the directory with mode 0700 and a random name, failing if it exists.
  if (::mkdtemp(buffer.data()) == nullptr) return std::unexpected(TempDirError{.os_error = errno});

  std::string path{buffer.data()};
  path += '/';
  path += name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(TempDirError{.os_error = errno});
  return PrivateFile{std::move(path), UniqueFd{fd}};
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace kaldo::sys
