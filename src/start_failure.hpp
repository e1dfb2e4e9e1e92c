#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kaldo {

// The exit status of a failed desktop start, told apart from the headless mode's 0, 1 and 2.
inline constexpr int kStartFailureStatus = 101;

// Opens the line when the desktop module cannot be loaded, when the window cannot be shown and
// when the module's start throws.
inline constexpr std::string_view kStartFailure = "Fehler beim Start des KALDO Geräte-Installers: ";

// The two lines of the context thread (it cannot start, or building the context fails) are worded
// for that step and stand without the opening.
enum class StartLine { opened, alone };

// Ends a failed desktop start: the one line on standard error, then kStartFailureStatus.
[[noreturn]] inline void fail_start(std::string_view why,
                                    StartLine line = StartLine::opened) noexcept {
  if (line == StartLine::opened) std::fwrite(kStartFailure.data(), 1, kStartFailure.size(), stderr);
  std::fwrite(why.data(), 1, why.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::exit(kStartFailureStatus);
}

}  // namespace kaldo
