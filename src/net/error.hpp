#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kaldo::net {

// Why a send or a body read failed: what kind of failure, for callers that act on it, and the
// one-line description that they show.
struct Error {
  enum class Kind {
    cancelled,   // the request's Cancellation ended it
    time_limit,  // a time limit passed: the head's, the body's, connecting, or no progress
    refused,     // the redirect rule refused a hop: off the allow-list, or one too many
    transport,   // everything else on the way: name lookup, connection, TLS, proxy, libcurl
    too_large,   // more body than the receiver takes
    sink,        // the receiver failed on its own (a full disk): the text is the receiver's
  };

  Kind kind = Kind::transport;
  std::string text;
};

}  // namespace kaldo::net

// Formats an Error as its text.
template <>
struct fmt::formatter<kaldo::net::Error> : fmt::formatter<std::string_view> {
  auto format(const kaldo::net::Error& error, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(error.text, context);
  }
};
