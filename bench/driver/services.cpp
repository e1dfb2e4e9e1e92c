/*
 * Runs the helper processes the benchmarks talk to, each held as a Child: the device-service
 * simulator, Xvfb, and sway with a wtype process as its keyboard. Their start methods wait for a
 * sign of life, a line on a pipe for the simulator and Xvfb or the socket file for sway, and throw
 * when it does not come. After that the simulator is steered over HTTP on its control port, while
 * XServer and Compositor hand out the display name or socket path that clients need.
 */
#include "services.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "link.hpp"
#include "screen.hpp"
#include "settings.hpp"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace bench {

XServer g_x;
Compositor g_sway;

void Simulator::start() {
  control_port_ = free_port();
  Pipe out = make_pipe();
  child_ = Child::spawn(
      {.argv = {g.simulator.string(), "--pki", (g.build / "sim-pki").string(), "--agent",
                g.agent.string(), "--prod-port", std::to_string(port_of(g.authority[0])),
                "--test-port", std::to_string(port_of(g.authority[1])), "--dev-port",
                std::to_string(port_of(g.authority[2])), "--control-port",
                std::to_string(control_port_)},
       .env = base_env(),
       .stdout_fd = out.write,
       .stderr_file = g.scratch / "sim.log"});
  ::close(out.write);
  // The driver's own write end is closed by now; while it stayed open, the pipe could not report
  // end of file after an early exit of the simulator.
  LineReader reader{out.read};
  auto line = reader.next(10s);
  ::close(out.read);
  if (!line || !line->text.starts_with("listening")) {
    throw std::runtime_error("the simulator did not start (ports " + g.authority[0] +
                             "… busy? see " + (g.scratch / "sim.log").string() + ")");
  }
}

void Simulator::scenario(const json& value) {
  CURL* curl = curl_easy_init();
  std::string body = value.dump();
  std::string url = fmt::format("http://127.0.0.1:{}/scenario", control_port_);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  // libcurl keeps this pointer without copying the text, so `body` must live until
  // curl_easy_perform returns.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // CURLE_OK only says that the transfer completed; an HTTP error status arrives with it too,
  // hence the second check.
  if (result != CURLE_OK || status != 204)
    throw std::runtime_error("the simulator refused the scenario " + body);
  // The simulator records every request; forget them so its memory stays flat over the runs.
  curl = curl_easy_init();
  url = fmt::format("http://127.0.0.1:{}/requests", control_port_);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
}

void Simulator::download_size(std::uint64_t bytes) {
  // For 1048576 bytes this sends {"download":{"generatedSize":1048576}}, which replaces whatever
  // scenario was set before.
  scenario({{"download", {{"generatedSize", bytes}}}});
}

// The port in `address` stays 0, so bind lets the kernel choose a free one and getsockname reads
// it back.
int Simulator::free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

void XServer::start() {
  // Opened on the first start only, and through thread-self because a network namespace belongs to
  // a thread, not to the whole process.
  if (netns_ < 0) netns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  Pipe display = make_pipe();
  // Xvfb picks the display number itself and writes it to this descriptor, so the number in argv
  // and the one in keep_fds must be the same.
  child_ = Child::spawn({.argv = {"/usr/bin/Xvfb", "-displayfd", std::to_string(display.write),
                                  "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                         .env = base_env(),
                         .keep_fds = {display.write},
                         .stderr_file = g.scratch / "xvfb.log"});
  ::close(display.write);
  LineReader reader{display.read};
  auto line = reader.next(10s);
  ::close(display.read);
  if (!line) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + line->text;
}

void XServer::restart() {
  // The new server may get the same display number, and the kept connections are told apart by
  // that name alone; they have to be dropped here or the old ones would be handed out again.
  close_x_connections(false);
  child_.stop();
  // A client that did not get its connection may have been started in the link's namespace;
  // the server stays out of it, or the link's removal would end it.
  InNetns home{netns_};
  // `home` lives to the end of this method, so Xvfb is spawned inside that namespace.
  start();
}

void XServer::stop() {
  close_x_connections();
  child_.stop();
}

namespace {
// Must match the ids in setpriv's arguments below.
constexpr unsigned kNobody = 65534;
}

void Compositor::start() {
  char dir[] = "/tmp/kaldo-bench-sway.XXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("cannot make the compositor's folder");
  dir_ = dir;
  fs::path config = fs::path{dir_} / "config";
  // Windows float at their own size, as on a desktop, instead of being tiled over the output.
  std::ofstream{config} << "xwayland disable\n"
                           "output HEADLESS-1 mode 1280x1024 bg #000000 solid_color\n"
                           "for_window [title=\".*\"] floating enable\n";
  // mkdtemp creates the folder with mode 0700, so sway's user has to own it to read the config and
  // create the socket.
  if (::chown(dir, kNobody, kNobody) != 0 || ::chown(config.c_str(), kNobody, kNobody) != 0)
    throw std::runtime_error("cannot hand the compositor's folder over");
  socket_ = dir_ + "/wayland-1";
  sway_ = Child::spawn({.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                 "--clear-groups", "/usr/bin/sway", "-c", config.string()},
                        .env = {{"PATH", "/usr/bin:/bin"},
                                {"HOME", dir_},
                                {"XDG_RUNTIME_DIR", dir_},
                                {"WLR_BACKENDS", "headless"},
                                {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                {"WLR_RENDERER", "pixman"}},
                        .stderr_file = g.scratch / "sway.log"});
  // Gives up after 100 pauses of 50 ms, about 5 s.
  for (int i = 0; !fs::exists(socket_); ++i) {
    if (i == 100)
      throw std::runtime_error("sway did not start, see " + (g.scratch / "sway.log").string());
    usleep(50'000);
  }
  auto env = base_env();
  env["WAYLAND_DISPLAY"] = socket_;
  // The socket path is absolute, so Wayland clients do not look for it in this folder.
  env["XDG_RUNTIME_DIR"] = (g.scratch / "xdg").string();
  // A keyboard that types nothing for a day and holds the seat's keyboard meanwhile.
  keyboard_ = Child::spawn({.argv = {"/usr/bin/wtype", "-s", "86400000"}, .env = env});
  usleep(200'000);
}

// Each start makes a new folder, so a socket() path taken before the restart no longer leads to
// the compositor.
void Compositor::restart() {
  stop();
  start();
}

void Compositor::stop() {
  keyboard_.stop();
  sway_.stop();
  // The name is empty before the first start and after a stop, so a repeated stop removes nothing.
  if (!dir_.empty()) fs::remove_all(dir_);
  dir_.clear();
}

}  // namespace bench
