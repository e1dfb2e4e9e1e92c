#include "journal/native_send.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "sys/fd.hpp"

namespace kaldo::journal {

std::string native_entry(std::span<const std::string> fields) {
  std::string entry;
  for (const std::string& field : fields) {
    const auto equals = field.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    const std::string_view name{field.data(), equals};
    const std::string_view value = std::string_view{field}.substr(equals + 1);
    if (value.find('\n') == std::string_view::npos) {
      entry.append(field).push_back('\n');
      continue;
    }
    entry.append(name).push_back('\n');
    auto size = static_cast<std::uint64_t>(value.size());
    for (int byte = 0; byte < 8; ++byte, size >>= 8)
      entry.push_back(static_cast<char>(size & 0xff));
    entry.append(value).push_back('\n');
  }
  return entry;
}

bool send_native(const char* path, std::string_view entry) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, path);
  sys::UniqueFd sock{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (!sock) return false;
  // One too large for a datagram (EMSGSIZE) is dropped as well rather than passed as a memfd:
  // the executable never calls memfd_create (it neither embeds nor extracts code), and a record
  // is a few hundred bytes.
  while (true) {
    const ssize_t sent =
        ::sendto(sock.get(), entry.data(), entry.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (sent >= 0) return static_cast<std::size_t>(sent) == entry.size();
    if (errno != EINTR) return false;
  }
}

}  // namespace kaldo::journal
