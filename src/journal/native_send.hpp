// The systemd journal's native protocol, sent without ever waiting: a journal that stops reading
// must not hold up the run that writes to it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kaldo::journal {

// `fields` ("NAME=value" each) as one entry of the native protocol: "NAME=value\n", or, for a
// value that holds a newline, "NAME\n", the value's length as 64-bit little endian, the value
// and "\n". A field without "=" has no name and is left out.
std::string native_entry(std::span<const std::string> fields);

// Sends `entry` as one datagram to the journal's socket at `path`. An entry that the socket does
// not take at once (its queue is full, the entry is larger than one datagram, nothing is bound
// there) is dropped: false. Never blocks, never raises SIGPIPE.
bool send_native(const char* path, std::string_view entry);

}  // namespace kaldo::journal
