/*
 * Runs a desktop program with the probe preloaded and works out from the event lines it writes to
 * a pipe when its page was ready. start_ready sets up the watches, spawns the program by
 * constructing a Probed and blocks in wait_ready. After that the caller can send scripts through a
 * second pipe or add up the memory of the process tree. Event times are compared with the child's
 * spawn time, so both have to come from the same clock.
 */
#include "probed.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <utility>

#include "services.hpp"
#include "settings.hpp"

using namespace std::chrono_literals;

namespace bench {
namespace {

// The wizard's header: the page's brand green, on the screen only once the page has rendered.
constexpr std::uint32_t kBrandGreen = 0x015239;

}  // namespace

std::map<std::string, std::string> desktop_env(bool wayland) {
  auto env = base_env();
  if (wayland) {
    env["WAYLAND_DISPLAY"] = g_sway.socket();
    env["GDK_BACKEND"] = "wayland";
  } else {
    env["DISPLAY"] = g_x.display();
    env["GDK_BACKEND"] = "x11";
  }
  env["NO_AT_BRIDGE"] = "1";
  // Mesa then renders in software, so the figures do not depend on a graphics card.
  env["LIBGL_ALWAYS_SOFTWARE"] = "1";
  env["XDG_RUNTIME_DIR"] = (g.scratch / "xdg").string();
  return env;
}

Probed::Probed(std::vector<std::string> argv, std::map<std::string, std::string> env,
               bool commands) {
  events_ = make_pipe();
  env["LD_PRELOAD"] = BENCH_PROBE;
  env["KALDO_PROBE_FD"] = std::to_string(events_.write);
  env["KALDO_PROBE_READY"] = "1";
  // Both pipes are close-on-exec, so the ends named in the environment have to be listed here to
  // stay open in the program.
  std::vector<int> keep{events_.write};
  if (commands) {
    commands_ = make_pipe();
    env["KALDO_PROBE_CMD_FD"] = std::to_string(commands_.read);
    keep.push_back(commands_.read);
  }
  // Our copies of the child's ends are closed after the spawn: while we held the write end, the
  // reader would get no end of file when the program exits.
  child_ = Child::spawn({.argv = std::move(argv),
                         .env = std::move(env),
                         .keep_fds = keep,
                         .stderr_file = g.scratch / "desktop.log"});
  ::close(events_.write);
  if (commands) ::close(commands_.read);
  reader_.emplace(events_.read);
}

// The program is stopped first, while its event pipe still has a reader.
Probed::~Probed() {
  child_.stop();
  ::close(events_.read);
  if (commands_.write >= 0) ::close(commands_.write);
}

std::optional<Event> Probed::next(std::chrono::milliseconds timeout) {
  auto line = reader_->next(timeout);
  if (!line) return std::nullopt;
  std::istringstream in{line->text};
  Event event;
  in >> event.name >> event.at_ns;
  // The rest of the line, blanks included: "title 5000 rendered" gives the name title, the time
  // 5000 and the text rendered. It stays empty when nothing follows the time.
  std::getline(in >> std::ws, event.text);
  return event;
}

// One deadline covers all events together. End of file counts as not ready too, so a program that
// exits early also leads to NotReady. A blank page throws a plain runtime_error instead, which
// start_ready does not catch and so does not retry.
Probed::Ready Probed::wait_ready(std::chrono::milliseconds timeout) {
  std::int64_t uri = 0, load = 0, signal = 0;
  std::int64_t deadline = now_ns() + timeout.count() * 1'000'000;
  while (load == 0 || signal == 0) {
    auto event = next(
        std::chrono::milliseconds(std::max<std::int64_t>(1, (deadline - now_ns()) / 1'000'000)));
    if (!event) throw NotReady{};
    if (event->name == "load-uri" && uri == 0) uri = event->at_ns;
    if (event->name == "load") load = event->at_ns;
    if (event->name == "ipc") signal = event->at_ns;
    if (event->name == "title") {
      if (event->text == "blank")
        throw std::runtime_error("the page loaded but did not render the wizard");
      if (event->text == "rendered") signal = event->at_ns;
    }
  }
  auto ms = [&](std::int64_t t) { return static_cast<double>(t - child_.started_ns()) / 1e6; };
  // With the spawn at 1000 ms, the load at 1400 and the first bridge call at 1550, ready is 550
  // and load is 400.
  return {ms(std::max(load, signal)), ms(uri), ms(load)};
}

void Probed::run_script(const std::string& script) {
  std::string line = script + "\n";
  // main ignores SIGPIPE, so a program that has gone shows up here as a failed write.
  if (::write(commands_.write, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("cannot hand the script to the page");
  }
}

// PSS divides shared pages among their users, so the sum does not count them twice. Processes that
// vanish after the listing are skipped. `uss` and `by_name` are added to, not reset, so the caller
// clears them first.
std::uint64_t Probed::tree_pss(std::map<std::string, double>* by_name, std::uint64_t* uss) {
  std::uint64_t total = 0;
  for (pid_t pid : process_tree(child_.pid())) {
    auto pss = pss_bytes(pid);
    if (!pss) continue;
    total += *pss;
    if (uss != nullptr) *uss += private_bytes(pid).value_or(0);
    if (by_name != nullptr) (*by_name)[process_name(pid)] += static_cast<double>(*pss);
  }
  return total;
}

// Xvfb on this machine now and then leaves a new client's connection set-up unanswered: the
// program, still single-threaded, waits for the reply for good while the server sits idle with
// the request unread (about one start in thirty). Such a start measures the X server, so it is
// repeated once on a new one; the details report how often.
Probed::Ready start_ready(std::optional<Probed>& probed, const std::vector<std::string>& argv,
                          bool commands, Watches* watches, bool wayland) {
  for (int attempt = 0;; ++attempt) {
    if (watches != nullptr) {
      watches->reset();
      if (wayland) {
        watches->screen.emplace(wayland_desk(g_sway.socket()), kBrandGreen);
      } else {
        watches->damage.emplace(g_x.display(), kBrandGreen);
        watches->screen.emplace(x_desk(g_x.display()), kBrandGreen);
      }
    }
    // emplace destroys a program still held in `probed`, and so stops it, before it starts the new
    // one.
    probed.emplace(argv, desktop_env(wayland), commands);
    try {
      return probed->wait_ready(60s);
    } catch (const NotReady&) {
      // Program and watches go before the restart, as both were set up on the server being
      // replaced. A second failure passes NotReady on, with `probed` left empty.
      probed.reset();
      if (watches != nullptr) watches->reset();
      if (attempt > 0) throw;
      ++g.x_restarts;
      note(fmt::format("{}: the page did not get ready in time; once more on a new {}",
                       argv.front(), wayland ? "compositor" : "X server"));
      if (wayland) {
        g_sway.restart();
      } else {
        g_x.restart();
      }
    }
  }
}

}  // namespace bench
