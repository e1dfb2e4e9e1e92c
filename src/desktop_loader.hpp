#pragma once

#include <expected>
#include <string>

namespace kaldo {

// The desktop mode lives in a shared object embedded in this executable, so that the headless
// mode neither loads GTK and WebKit nor needs them installed. The entry has the signature of
// kaldo::lib::run().
using DesktopEntry = void (*)();

// Extracts the embedded desktop object into an anonymous sealed file, loads it and returns its
// entry. The error is the loader's text, e.g. "libwebkit2gtk-4.1.so.0: cannot open shared
// object file: No such file or directory".
std::expected<DesktopEntry, std::string> load_desktop();

}  // namespace kaldo
