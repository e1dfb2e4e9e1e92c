#pragma once

#include <string_view>

namespace kaldo {

// The exit status of a failed desktop start, told apart from the headless mode's 0, 1 and 2.
inline constexpr int kStartFailureStatus = 101;

// Opens the one line on standard error with which a failed desktop start ends
// (kStartFailureStatus). Written by the executable when the desktop module cannot be loaded and
// by the module when the window cannot be shown.
inline constexpr std::string_view kStartFailure = "Fehler beim Start des KALDO Geräte-Installers: ";

}  // namespace kaldo
