#pragma once

#include <string>
#include <string_view>

namespace kaldo::net {

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view status_phrase(long status);

// "404 Not Found"
std::string status_text(long status);

}  // namespace kaldo::net
