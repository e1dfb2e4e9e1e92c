#pragma once

#include <expected>
#include <string>

namespace kaldo {

// The desktop mode lives in a shared object of its own (package kaldo-device-installer-desktop),
// so that the headless mode neither loads GTK and WebKit nor needs them installed. The entry has
// the signature of kaldo::desktop::run().
using DesktopEntry = void (*)();

// Loads the desktop module and returns its entry. The installed executable takes the module from
// its installed path only; any other copy (the build tree) takes the one next to it. The error
// says what failed and which package brings the module.
std::expected<DesktopEntry, std::string> load_desktop();

}  // namespace kaldo
