#pragma once

#include <string_view>

namespace kaldo::cli {

// One line each, written out at once: the installation's child process shares the console.
void print_out(std::string_view line);
void print_err(std::string_view line);

}  // namespace kaldo::cli
