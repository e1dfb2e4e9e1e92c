/*
 * Locates the desktop module for the running executable, loads it and returns its entry function.
 * Each stage has its own message: a missing file, a module that does not load, and a module
 * without the entry symbol.
 */
#include "desktop_loader.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "desktop_location.hpp"
#include "sys/handle.hpp"
#include "sys/os_error.hpp"

namespace kaldo {
namespace {

constexpr const char* kEntrySymbol = "kaldo_desktop_run";

std::string own_executable() {
  sys::Owned<char, std::free> path{::realpath("/proc/self/exe", nullptr)};
  return path ? std::string{path.get()} : std::string{};
}

std::string module_path() {
  const std::string exe = own_executable();
  // An executable path that cannot be resolved is treated like the installed one. Otherwise
  // "/b/out/app" keeps "/b/out/" and gets the module's file name appended.
  if (exe.empty() || exe == kInstalledExecutable) return std::string{kInstalledDesktopModule};
  return exe.substr(0, exe.rfind('/') + 1) + std::string{kDesktopModuleName};
}

}  // namespace

std::expected<DesktopEntry, std::string> load_desktop() {
  const std::string path = module_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(
        fmt::format("{}: {}. Für die grafische Oberfläche das Paket {} installieren; auf Servern "
                    "ohne Desktop --code verwenden.",
                    path, sys::os_error_text(errno), kDesktopPackage));
  }
  // RTLD_NOW resolves the module's functions at once, so a missing one is reported here and not in
  // the middle of a run. RTLD_LOCAL keeps its symbols from objects loaded later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    return std::unexpected(
        fmt::format("{}. Das Paket {} und seine Abhängigkeiten vollständig installieren.",
                    error != nullptr ? error : path + ": cannot be loaded", kDesktopPackage));
  }
  void* entry = ::dlsym(handle, kEntrySymbol);
  if (entry == nullptr) {
    return std::unexpected(fmt::format(
        "{}: no entry point {}. Das Paket {} in der Version dieses Programms installieren.", path,
        kEntrySymbol, kDesktopPackage));
  }
  // The handle is deliberately left open on this path: the returned pointer leads into the
  // module's code, which closing it could unmap.
  return reinterpret_cast<DesktopEntry>(entry);
}

}  // namespace kaldo
