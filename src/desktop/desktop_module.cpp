// The entry of the desktop module that the executable loads (see desktop_loader.hpp); the only
// symbol the module exports.
#include <exception>
#include <new>

#include "desktop/desktop.hpp"
#include "start_failure.hpp"

// Called through a plain function pointer by the executable: no exception may leave the module.
extern "C" [[gnu::visibility("default")]] void kaldo_desktop_run() noexcept {
  try {
    kaldo::desktop::run();
  } catch (const std::bad_alloc&) {
    kaldo::fail_start("Cannot allocate memory (os error 12)");
  } catch (const std::exception& error) {
    kaldo::fail_start(error.what());
  } catch (...) {
    kaldo::fail_start("internal error");
  }
}
