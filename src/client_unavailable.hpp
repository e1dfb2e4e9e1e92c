#pragma once

#include <string_view>

namespace kaldo {

// Put before libcurl's reason when no HTTP client can be made, by the headless service client,
// the desktop's download and the page's requests alike: "{kClientUnavailable}: {reason}".
inline constexpr std::string_view kClientUnavailable = "HTTP-Client nicht verfügbar";

}  // namespace kaldo
