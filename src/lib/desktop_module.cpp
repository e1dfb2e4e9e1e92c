// The entry of the desktop module that the executable loads (see desktop_loader.hpp); the only
// symbol the module exports.
#include "lib/desktop.hpp"

extern "C" [[gnu::visibility("default")]] void kaldo_desktop_run() { kaldo::lib::run(); }
