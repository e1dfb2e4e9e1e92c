// The entry of the desktop module that the executable loads (see desktop_loader.hpp); the only
// symbol the module exports.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "desktop/desktop.hpp"
#include "start_failure.hpp"

namespace {

// Ends a start that threw with the same line and status as any other failed start.
[[noreturn]] void start_failed(const char* why) noexcept {
  std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kaldo::kStartFailure.size()),
               kaldo::kStartFailure.data(), why);
  std::fflush(stderr);
  std::exit(kaldo::kStartFailureStatus);
}

}  // namespace

// Called through a plain function pointer by the executable: no exception may leave the module.
extern "C" [[gnu::visibility("default")]] void kaldo_desktop_run() noexcept {
  try {
    kaldo::desktop::run();
  } catch (const std::bad_alloc&) {
    start_failed("Cannot allocate memory (os error 12)");
  } catch (const std::exception& error) {
    start_failed(error.what());
  } catch (...) {
    start_failed("internal error");
  }
}
