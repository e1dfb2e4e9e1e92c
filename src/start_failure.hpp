#pragma once

#include <string_view>

namespace kaldo {

// Opens the one line on standard error with which a failed desktop start ends (status 101).
// Written by the executable when the desktop module cannot be loaded and by the module when
// the window cannot be shown.
inline constexpr std::string_view kStartFailure = "Fehler beim Start des KALDO Geräte-Installers: ";

}  // namespace kaldo
