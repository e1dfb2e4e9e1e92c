#include "common/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <vector>

#include "common/os_error.hpp"

namespace kaldo::common {

std::expected<std::string, std::string> temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return std::string{"/tmp"};
  if (*dir == '/') return std::string{dir};
  // A path that depends on where we were started, and may even start with "-", is no place for
  // a package handed to the package tools.
  std::unique_ptr<char, decltype(&std::free)> cwd{::getcwd(nullptr, 0), &std::free};
  if (!cwd) return std::unexpected(os_error_text(errno));
  std::string absolute{cwd.get()};
  if (absolute.back() != '/') absolute += '/';
  return absolute + dir;
}

std::expected<PrivateFile, std::string> create_private_file(std::string_view name, std::string_view dir_prefix) {
  auto dir = temp_dir();
  if (!dir) return std::unexpected(dir.error());
  std::string dir_template = std::move(*dir);
  if (dir_template.back() != '/') dir_template += '/';
  dir_template += dir_prefix;
  dir_template += "XXXXXX";
  std::vector<char> buffer(dir_template.begin(), dir_template.end());
  buffer.push_back('\0');
  // mkdtemp creates the directory with mode 0700 and a random name, failing if it exists.
  if (::mkdtemp(buffer.data()) == nullptr) return std::unexpected(os_error_text(errno));

  std::string path{buffer.data()};
  path += '/';
  path += name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error_text(errno));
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

}  // namespace kaldo::common
