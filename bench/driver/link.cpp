#include "link.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "settings.hpp"

using namespace std::chrono_literals;

namespace bench {
namespace {

// The same name serves on both sides, as interface names are separate in each network namespace.
constexpr const char* kTap = "kb0";
// The owner's pid follows directly; remove_leftovers() parses it from there.
constexpr const char* kPrefix = "kaldo-bench-";
const fs::path kNetnsDir = "/run/netns";

fs::path log_file() { return g.scratch / "link.log"; }

// One set-up command, in `netns` when given; its failure names the command and the log.
void run(const std::vector<std::string>& argv, int netns = -1) {
  // Entered before the spawn, because the child takes the namespace of the spawning thread, and
  // left on every way out of the function, the throw included.
  std::optional<InNetns> inside;
  if (netns >= 0) inside.emplace(netns);
  Child child = Child::spawn({.argv = argv, .env = base_env(), .stderr_file = log_file()});
  auto exit = child.wait();
  if (exit.code != 0) {
    std::string command;
    for (const auto& arg : argv) command += (command.empty() ? "" : " ") + arg;
    throw std::runtime_error(
        fmt::format("link set-up: `{}` failed, see {}", command, log_file().string()));
  }
}

// Every process whose network namespace is the one bound at `name` (what `ip netns pids` does).
std::vector<pid_t> processes_in(const fs::path& name) {
  struct stat ns {};
  // A name that does not exist has no processes; tear-down relies on this when set-up stopped
  // before making it.
  if (::stat(name.c_str(), &ns) != 0) return {};
  std::vector<pid_t> found;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      // Keeps only names that are a number to the last character, which leaves out entries like
      // "self". The driver's own pid is skipped, since the caller kills whatever is returned.
      if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
      struct stat net {};
      std::string path = fmt::format("/proc/{}/ns/net", pid);
      // Inode and device together identify a namespace. A process that has exited since the
      // directory was read fails the stat and is passed over.
      if (::stat(path.c_str(), &net) == 0 && net.st_ino == ns.st_ino && net.st_dev == ns.st_dev)
        found.push_back(static_cast<pid_t>(pid));
    }
    closedir(dir);
  }
  return found;
}

// Ends what still runs in a namespace of ours, then removes the namespace with its devices.
void remove_netns(const std::string& name) {
  // Processes go first: deleting the name alone would leave the namespace and its devices alive
  // for as long as a process is inside.
  auto pids = processes_in(kNetnsDir / name);
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) {
    // Waits at most 400 × 5 ms, about 2 s, for each pid. A killed child still answers signal 0
    // until it is reaped, hence the waitpid in the loop.
    for (int i = 0; i < 400 && ::kill(pid, 0) == 0; ++i) {
      int status = 0;
      waitpid(pid, &status, WNOHANG);  // ours when the subreaper took it over
      std::this_thread::sleep_for(5ms);
    }
  }
  Child child = Child::spawn({.argv = {"/usr/sbin/ip", "netns", "del", name},
                              .env = base_env(),
                              .stderr_file = log_file()});
  // The exit code is not checked, so a namespace that is already gone does not stop the rest of
  // the clean-up.
  child.wait();
}

// Namespaces of runs whose driver is gone (killed, or the machine stopped it).
void remove_leftovers() {
  std::error_code error;
  // With the error code, a missing directory gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator(kNetnsDir, error)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    // Parsing stops at the dash: "kaldo-bench-4242-near" gives 4242.
    pid_t owner = static_cast<pid_t>(std::strtol(name.c_str() + std::strlen(kPrefix), nullptr, 10));
    // The test for owner <= 0 comes first, as kill() with 0 would address our own process group.
    // Only ESRCH proves the owner gone; EPERM means that it exists.
    if (owner <= 0 || (::kill(owner, 0) != 0 && errno == ESRCH)) {
      note("removing the link namespace " + name + " of an earlier run");
      remove_netns(name);
    }
  }
}

int open_netns(const std::string& name) {
  // Close-on-exec, because a descriptor inherited by a child would keep the namespace alive.
  int fd = ::open((kNetnsDir / name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the network namespace " + name);
  return fd;
}

}  // namespace

InNetns::InNetns(int netns_fd) {
  // thread-self, not self: setns() moves one thread only, and the way back must be that thread's
  // own namespace.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ < 0 || ::setns(netns_fd, CLONE_NEWNET) != 0) {
    // The destructor does not run for an object whose constructor throws, so the descriptor is
    // closed here.
    if (home_ >= 0) ::close(home_);
    throw std::runtime_error(std::string{"cannot enter a network namespace: "} +
                             std::strerror(errno));
  }
}

// Must run on the thread that made the object, since setns() acts on the calling one.
InNetns::~InNetns() {
  ::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

Link::Link() {
  try {
    set_up();
  } catch (...) {
    // ~Link() is not called after a throw from here, so whatever set_up() had made is removed now.
    tear_down();
    throw;
  }
}

Link::~Link() { tear_down(); }

void Link::set_up() {
  remove_leftovers();
  // Both names are set before either namespace exists, so tear_down() can find them wherever a
  // later step fails.
  near_name_ = fmt::format("{}{}-near", kPrefix, getpid());
  far_name_ = fmt::format("{}{}-far", kPrefix, getpid());
  run({"/usr/sbin/ip", "netns", "add", near_name_});
  near_fd_ = open_netns(near_name_);
  run({"/usr/sbin/ip", "netns", "add", far_name_});
  far_fd_ = open_netns(far_name_);

  // An nftables set of the three service ports; the doubled braces are fmt's escape for single
  // ones. Neither dnat rule names a port, so the original one is kept.
  std::string ports = fmt::format("{{ {}, {}, {} }}", port_of(g.authority[0]),
                                  port_of(g.authority[1]), port_of(g.authority[2]));
  fs::path dir = g.scratch / "link";
  fs::create_directories(dir);
  // Near: the clients' 127.0.0.1 service ports go to far, from near's own address.
  std::ofstream{dir / "near.nft"} << fmt::format(
      "table ip kaldo_bench {{\n"
      "  chain output {{ type nat hook output priority -100; ip daddr 127.0.0.1 tcp dport {} "
      "dnat to {}; }}\n"
      "  chain postrouting {{ type nat hook postrouting priority 100; ip daddr {} masquerade; }}\n"
      "}}\n",
      ports, kFarAddress, kFarAddress);
  // Far: on to the simulator, which listens on 127.0.0.1 only.
  std::ofstream{dir / "far.nft"} << fmt::format(
      "table ip kaldo_bench {{\n"
      "  chain prerouting {{ type nat hook prerouting priority -100; ip daddr {} tcp dport {} "
      "dnat to 127.0.0.1; }}\n"
      "}}\n",
      kFarAddress, ports);
  for (auto [fd, address, rules] : {std::tuple{near_fd_, kNearAddress, dir / "near.nft"},
                                    std::tuple{far_fd_, kFarAddress, dir / "far.nft"}}) {
    run({"/usr/sbin/ip", "link", "set", "lo", "up"}, fd);
    run({"/usr/sbin/ip", "tuntap", "add", "dev", kTap, "mode", "tap"}, fd);
    // A /30 holds just two host addresses, .1 and .2 here, so each side reaches the other directly
    // without a further route.
    run({"/usr/sbin/ip", "addr", "add", std::string{address} + "/30", "dev", kTap}, fd);
    run({"/usr/sbin/ip", "link", "set", kTap, "up"}, fd);
    // The burst holds a 64 KiB GSO packet twice over, so tbf need not split them.
    run({"/usr/sbin/tc", "qdisc", "replace", "dev", kTap, "root", "tbf", "rate", kRate, "burst",
         "128kb", "latency", "5ms"},
        fd);
    // Addresses of 127/8 may be translated to and from another interface.
    run({"/usr/sbin/sysctl", "-qw", "net.ipv4.conf.all.route_localnet=1"}, fd);
    run({"/usr/sbin/nft", "-f", rules.string()}, fd);
  }

  // Both read commands from stdin and stop at its end: a pipe kept open until the tear-down.
  fs::path socket = dir / "switch";
  switch_console_ = make_pipe();
  {
    // The switch must start in near to attach to that side's tap; the scope ends before the wait
    // below, which needs no namespace.
    InNetns inside{near_fd_};
    switch_ = Child::spawn(
        {.argv = {"/usr/bin/vde_switch", "--hub", "--tap", kTap, "--sock", socket.string()},
         .env = base_env(),
         .stdin_fd = switch_console_.read,
         .stderr_file = dir / "vde_switch.log"});
  }
  // Up to 5 s for the control socket, which wirefilter needs in order to connect.
  for (int i = 0; i < 500 && !fs::exists(socket / "ctl"); ++i) std::this_thread::sleep_for(10ms);
  if (!fs::exists(socket / "ctl"))
    throw std::runtime_error("link set-up: vde_switch did not start, see " +
                             (dir / "vde_switch.log").string());
  filter_console_ = make_pipe();
  {
    // Wirefilter runs in far, yet reaches the switch in near: a Unix socket with a path is found
    // through the file system, which the two namespaces share.
    InNetns inside{far_fd_};
    filter_ =
        Child::spawn({.argv = {"/usr/bin/wirefilter", "-v", socket.string() + ":tap://" + kTap,
                               "-d", std::to_string(kDelayMs)},
                      .env = base_env(),
                      .stdin_fd = filter_console_.read,
                      .stderr_file = dir / "wirefilter.log"});
  }
  // Up once a ping gets across.
  for (int attempt = 0;; ++attempt) {
    InNetns inside{near_fd_};
    Child probe =
        Child::spawn({.argv = {"/usr/bin/ping", "-q", "-n", "-c", "1", "-W", "1", kFarAddress},
                      .env = base_env(),
                      .stderr_file = log_file()});
    if (probe.wait().code == 0) break;
    // Attempts count from 0, so the eleventh failed probe gives up, each having waited about a
    // second for its reply.
    if (attempt == 10)
      throw std::runtime_error("link set-up: no ping gets across, see " + dir.string());
  }
}

// Undoes set_up() from any stage: unset descriptors are -1 and unset names empty, and both are
// skipped. Resetting them afterwards keeps a repeated call from closing or deleting anything
// twice.
void Link::tear_down() {
  filter_.stop();
  switch_.stop();
  for (Pipe* console : {&switch_console_, &filter_console_}) {
    if (console->read >= 0) ::close(console->read);
    if (console->write >= 0) ::close(console->write);
    *console = {};
  }
  // Closed before the namespaces are deleted, since an open descriptor would keep them alive.
  for (int* fd : {&near_fd_, &far_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  for (std::string* name : {&near_name_, &far_name_}) {
    if (!name->empty()) remove_netns(*name);
    name->clear();
  }
}

// A running total, so the cost of one transfer is the difference between two readings.
double Link::forwarding_cpu() const {
  return cpu_seconds(switch_.pid()) + cpu_seconds(filter_.pid());
}

// Sends a ping every 50 ms, so 20 of them take about a second, and reads the times from the
// summary.
Link::Rtt Link::ping(int count) const {
  Pipe out = make_pipe();
  std::optional<Child> child;
  {
    InNetns inside{near_fd_};
    child = Child::spawn({.argv = {"/usr/bin/ping", "-q", "-n", "-c", std::to_string(count), "-i",
                                   "0.05", kFarAddress},
                          .env = base_env(),
                          .stdout_fd = out.write,
                          .stderr_file = log_file()});
  }
  ::close(out.write);
  LineReader reader{out.read};
  Rtt rtt;
  bool found = false;
  while (auto line = reader.next(30s)) {
    double mdev = 0;
    // Only the summary line fills all four numbers; mdev is read to complete the match and then
    // dropped.
    if (std::sscanf(line->text.c_str(), "rtt min/avg/max/mdev = %lf/%lf/%lf/%lf", &rtt.min,
                    &rtt.avg, &rtt.max, &mdev) == 4)
      found = true;
  }
  ::close(out.read);
  // wait() stands first in the condition, so the child is reaped even when no summary was found.
  if (child->wait().code != 0 || !found)
    throw std::runtime_error("ping across the link failed, see " + log_file().string());
  return rtt;
}

}  // namespace bench
