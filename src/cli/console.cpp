/*
 * Writes a line's exact bytes plus a newline and flushes at once, so nothing waits in the buffer
 * while a child process prints.
 */
#include "cli/console.hpp"

#include <cstdio>

namespace kaldo::cli {
namespace {

void print_line(std::FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

void print_out(std::string_view line) { print_line(stdout, line); }
void print_err(std::string_view line) { print_line(stderr, line); }

}  // namespace kaldo::cli
