/*
 * Tells the user on stderr that this build has no graphical interface, points to --code and exits
 * with status 101.
 */
#include "lib/desktop.hpp"

#include <cstdio>
#include <cstdlib>

namespace kaldo::lib {

void run() {
  std::fputs("Fehler beim Start des KALDO Geräte-Installers: "
             "die grafische Oberfläche ist in diesem Build nicht enthalten; "
             "für den Konsolenmodus --code <AKTIVIERUNGSCODE> angeben\n",
             stderr);
  std::exit(101);
}

}  // namespace kaldo::lib
