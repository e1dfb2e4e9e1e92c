#pragma once

#include <string>

namespace kaldo::sys {

// "No such file or directory (os error 2)"
std::string os_error_text(int error_number);

}  // namespace kaldo::sys
