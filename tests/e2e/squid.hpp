// A real squid proxy for the tests, on a free loopback port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kaldo::e2e {

// Runs in the foreground from a directory of its own (config, logs), started as root it works as
// the `proxy` user. It only tunnels: CONNECT to `ports` from loopback, everything else is denied.
// With `user`, it asks for that user's password (Basic) and logs the user name.
class Squid {
 public:
  struct Options {
    std::vector<int> ports;
    std::optional<std::string> user;
    std::string password;
  };

  // The error says why squid is not there, with its own log.
  static std::expected<Squid, std::string> start(const Options& options);
  Squid(Squid&& other) noexcept;
  Squid& operator=(Squid&&) = delete;
  ~Squid();

  int port() const { return port_; }
  // "http://127.0.0.1:port"
  std::string url() const;
  // The access log's lines: "time elapsed client code/status bytes method target user hierarchy
  // type". A tunnel is logged when it closes, so this waits up to `timeout` for `at_least` lines.
  std::vector<std::string> access_log(std::size_t at_least = 0,
                                      std::chrono::milliseconds timeout = std::chrono::seconds{
                                          10}) const;
  // The CONNECT requests of the access log, in order, e.g. "localhost:18441 TCP_TUNNEL/200",
  // waiting up to 10 s for `at_least` of them.
  std::vector<std::string> tunnels(std::size_t at_least = 0) const;

 private:
  Squid() = default;
  void stop();

  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path dir_;
};

// A loopback port that nothing listens on (it was free a moment ago).
int closed_port();

}  // namespace kaldo::e2e
