// A network link of a real size between two network namespaces of the run: "near" for the
// clients, "far" for the simulator.
#pragma once

#include <string>

#include "proc.hpp"

namespace bench {

// Runs the calling thread in another network namespace until it goes out of scope; sockets and
// processes made meanwhile (posix_spawn copies the thread's namespaces) belong to that one.
class InNetns {
 public:
  explicit InNetns(int netns_fd);
  ~InNetns();
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;

 private:
  int home_ = -1;
};

// Two tap devices joined by vde_switch and wirefilter (which delays both directions), each
// shaped by tbf to the line rate. In near, nftables sends 127.0.0.1's service ports across to
// far, where they reach the simulator's loopback listeners, so the `local` build's built-in
// https://localhost URLs cross the link unchanged. Everything is removed again by the destructor,
// and at the start whatever an aborted run left behind.
class Link {
 public:
  static constexpr const char* kRate = "1gbit";
  static constexpr double kRateBitsPerSecond = 1e9;
  static constexpr int kDelayMs = 1;  // each direction
  static constexpr const char* kNearAddress = "10.200.35.1";
  static constexpr const char* kFarAddress = "10.200.35.2";

  Link();  // throws with the reason, after removing what it made
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  int near() const { return near_fd_; }
  int far() const { return far_fd_; }

  // Round-trip time near → far by ping, in milliseconds.
  struct Rtt {
    double min = 0, avg = 0, max = 0;
  };
  Rtt ping(int count) const;
  // CPU seconds (user + system) vde_switch and wirefilter have used so far: frames cross the
  // link in user space.
  double forwarding_cpu() const;

 private:
  void set_up();
  void tear_down();

  std::string near_name_, far_name_;
  int near_fd_ = -1, far_fd_ = -1;
  Pipe switch_console_, filter_console_;
  Child switch_, filter_;
};

}  // namespace bench
