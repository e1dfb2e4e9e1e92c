// What the shell's tests share: the desktop fixture and the service's base URL that the page's
// commands are given.
#pragma once

#include <string>

#include "desktop_fixture.hpp"

namespace kaldo::desktop {

inline const std::string kBase =
    std::string{"https://"} + KALDO_TEST_HOST_PROD + "/device/v1/deviceinstaller/";

}  // namespace kaldo::desktop
