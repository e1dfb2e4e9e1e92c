// What the headless tests share: an enrolment's progress lines and last line, where the device id
// is stored, and whether the tests run as root.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.hpp"

namespace kaldo::e2e {

inline const std::vector<std::string> kProgress = {
    "Prüfe Aktivierungscode …",
    "Gerät: Büro-PC 12 (Notebook)",
    "Sammle Geräteinformationen …",
    "Aktiviere Gerät …",
    "Lade Agent …",
    "Installiere Agent (benötigt Root — ggf. mit sudo ausführen) …",
};
inline const std::string kDone = "Fertig — das Gerät wird zu deinem KALDO-Account hinzugefügt.";
inline const std::string kDeviceIdFile = "/opt/KALDO/DeviceInstaller/device-id";

inline std::vector<std::string> first_lines(const std::string& out, std::size_t count) {
  auto all = lines(out);
  all.resize(std::min(all.size(), count));
  return all;
}

inline bool is_root() { return ::geteuid() == 0; }

}  // namespace kaldo::e2e
