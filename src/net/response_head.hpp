#pragma once

#include <string_view>

#include "net/http.hpp"

namespace kaldo::net {

// The head of one HTTP response, built from the raw header lines as libcurl hands them over
// (status line, header fields, folded continuations, the blank line). A new status line starts
// a new head: libcurl passes interim and redirect heads through the same callback.
struct ResponseHead {
  long status = 0;  // 0 while no valid status line has been seen
  Headers headers;
  bool has_location = false;
  bool complete = false;  // the blank line after the fields has arrived

  void feed(std::string_view line);
  // An informational (1xx) head is followed by the real one.
  bool interim() const { return status >= 100 && status < 200; }
};

}  // namespace kaldo::net
