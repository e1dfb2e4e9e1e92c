#pragma once

#include <string_view>

namespace kaldo::lib {

// Opens the one line on standard error with which a failed desktop start ends (status 101).
inline constexpr std::string_view kStartFailure = "Fehler beim Start des KALDO Geräte-Installers: ";

// The desktop mode. Ends the process itself; returns only if the shell ever stops on its own.
void run();

}  // namespace kaldo::lib
