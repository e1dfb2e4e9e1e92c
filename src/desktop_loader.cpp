#include "desktop_loader.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/fd.hpp"
#include "common/os_error.hpp"
#include "common/private_file.hpp"
#include "desktop_module_assets.hpp"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // Linux 6.3: ask for an executable memfd where vm.memfd_noexec would seal it
#endif

namespace kaldo {
namespace {

constexpr std::string_view kModulePath = "/kaldo-desktop.so";
constexpr const char* kEntrySymbol = "kaldo_desktop_run";

std::expected<DesktopEntry, std::string> open_module(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    std::string text = error != nullptr ? error : "the desktop module cannot be loaded";
    // The loader names the object by the path it was opened under, which means nothing to the user.
    for (auto at = text.find(path); at != std::string::npos; at = text.find(path, at)) {
      text.replace(at, path.size(), kModulePath.substr(1));
    }
    return std::unexpected(std::move(text));
  }
  void* entry = ::dlsym(handle, kEntrySymbol);
  if (entry == nullptr) return std::unexpected("the desktop module has no entry point");
  return reinterpret_cast<DesktopEntry>(entry);
}

// The usual way: nothing touches the file system, and the seals keep the code as written.
std::expected<DesktopEntry, std::string> load_from_memfd(std::string_view image) {
  unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  int fd = ::memfd_create("kaldo-desktop", flags | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("kaldo-desktop", flags);  // kernel before 6.3
  if (fd < 0) return std::unexpected(common::os_error_text(errno));
  common::UniqueFd file{fd};
  if (auto written = common::write_all(file.get(), image); !written) return std::unexpected(written.error());
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return std::unexpected(common::os_error_text(errno));
  }
  // The mapping keeps the file alive once it is loaded.
  return open_module("/proc/self/fd/" + std::to_string(file.get()));
}

// Where executable memfds are refused (vm.memfd_noexec=2): a private directory of our own,
// removed again right after loading.
std::expected<DesktopEntry, std::string> load_from_private_file(std::string_view image) {
  auto file = common::create_private_file(kModulePath.substr(1), "kaldo-desktop-");
  if (!file) return std::unexpected(file.error());

  std::expected<DesktopEntry, std::string> result;
  if (auto written = common::write_all(file->fd.get(), image); !written) {
    result = std::unexpected(written.error());
  } else if (file->fd.close() != 0) {
    result = std::unexpected(common::os_error_text(errno));
  } else {
    result = open_module(file->path);
  }
  const std::string dir = file->path.substr(0, file->path.rfind('/'));
  ::unlink(file->path.c_str());
  ::rmdir(dir.c_str());
  return result;
}

}  // namespace

std::expected<DesktopEntry, std::string> load_desktop() {
  const assets::Asset* asset = assets::find_asset(assets::desktop_module_assets(), kModulePath);
  if (asset == nullptr) return std::unexpected("the desktop module is missing");
  auto image = assets::decompress(*asset);
  if (!image) return std::unexpected("the desktop module is damaged");

  auto loaded = load_from_memfd(*image);
  if (loaded) return loaded;
  if (auto fallback = load_from_private_file(*image)) return fallback;
  // The first reason is the telling one, e.g. a missing WebKit library.
  return loaded;
}

}  // namespace kaldo
