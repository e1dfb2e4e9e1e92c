// kaldo-device-service-sim: the simulator as a standalone process, for the demo and benchmarks.
#include <pthread.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "sim.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kaldo-device-service-sim --pki DIR [--agent FILE.deb] [--prod-port N]\n"
    "                                [--test-port N] [--dev-port N] [--control-port N]\n"
    "Serves the device service over HTTPS on 127.0.0.1 with DIR/server.pem and DIR/server.key.\n"
    "With --control-port, a plain HTTP control API on 127.0.0.1: PUT /scenario, GET /requests,\n"
    "DELETE /requests.\n";

struct Args {
  std::string pki;
  std::string agent;
  int prod_port = 18441;
  int test_port = 18442;
  int dev_port = 18443;
  int control_port = 0;
};

[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "kaldo-device-service-sim: " << message << "\n" << kUsage;
  std::exit(2);
}

int parse_port(const std::string& text, const std::string& option) {
  try {
    std::size_t used = 0;
    const int port = std::stoi(text, &used);
    if (used == text.size() && port >= 0 && port <= 65535) return port;
  } catch (const std::exception&) {
  }
  usage_error("bad port for " + option + ": " + text);
}

Args parse_args(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (i + 1 >= argc) usage_error("missing value for " + option);
    const std::string value = argv[++i];
    if (option == "--pki") {
      args.pki = value;
    } else if (option == "--agent") {
      args.agent = value;
    } else if (option == "--prod-port") {
      args.prod_port = parse_port(value, option);
    } else if (option == "--test-port") {
      args.test_port = parse_port(value, option);
    } else if (option == "--dev-port") {
      args.dev_port = parse_port(value, option);
    } else if (option == "--control-port") {
      args.control_port = parse_port(value, option);
    } else {
      usage_error("unknown option " + option);
    }
  }
  if (args.pki.empty()) usage_error("--pki is required");
  return args;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);

  std::string agent;
  if (!args.agent.empty()) {
    auto contents = read_file(args.agent);
    if (!contents) {
      std::cerr << "kaldo-device-service-sim: cannot read " << args.agent << "\n";
      return 1;
    }
    agent = std::move(*contents);
  }
  const auto happy = kaldo::sim::Scenario::happy(agent);
  for (const auto* name : {"/server.pem", "/server.key"}) {
    if (!read_file(args.pki + name)) {
      std::cerr << "kaldo-device-service-sim: cannot read " << args.pki << name << "\n";
      return 1;
    }
  }

  // Blocked before any thread starts so every thread inherits the mask and sigwait gets them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  kaldo::sim::Simulator sim(
      {.cert_file = args.pki + "/server.pem",
       .key_file = args.pki + "/server.key",
       .listeners = {{"prod", args.prod_port}, {"test", args.test_port}, {"dev", args.dev_port}},
       .bind_address = "127.0.0.1"});
  sim.set_scenario(happy);
  if (!sim.start()) {
    std::cerr << "kaldo-device-service-sim: cannot serve on ports " << args.prod_port << ", "
              << args.test_port << ", " << args.dev_port
              << " on 127.0.0.1 (in use?), or the certificate/key in " << args.pki
              << " is invalid\n";
    return 1;
  }

  httplib::Server control;
  std::thread control_thread;
  if (args.control_port != 0) {
    control.Put("/scenario", [&](const httplib::Request& req, httplib::Response& res) {
      try {
        sim.set_scenario(kaldo::sim::scenario_from_json(nlohmann::json::parse(req.body), happy));
        res.status = 204;
      } catch (const std::exception& e) {
        res.status = 400;
        res.set_content(std::string(e.what()) + "\n", "text/plain");
      }
    });
    control.Get("/requests", [&](const httplib::Request&, httplib::Response& res) {
      // Recorded bodies may be binary; replace what is not UTF-8 rather than fail.
      res.set_content(kaldo::sim::requests_to_json(sim.requests())
                          .dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
                      "application/json");
    });
    control.Delete("/requests", [&](const httplib::Request&, httplib::Response& res) {
      sim.clear_requests();
      res.status = 204;
    });
    // Not httplib's default SO_REUSEPORT, which would share a busy port instead of failing.
    control.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    if (!control.bind_to_port("127.0.0.1", args.control_port)) {
      std::cerr << "kaldo-device-service-sim: cannot bind the control port " << args.control_port
                << "\n";
      sim.stop();
      return 1;
    }
    control_thread = std::thread([&] { control.listen_after_bind(); });
    while (!control.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::cout << "listening prod=" << sim.port("prod") << " test=" << sim.port("test")
            << " dev=" << sim.port("dev") << std::endl;
  if (args.control_port != 0) {
    std::cerr << "control API on http://127.0.0.1:" << args.control_port << "\n";
  }

  int received = 0;
  sigwait(&signals, &received);

  if (control_thread.joinable()) {
    control.stop();
    control_thread.join();
  }
  sim.stop();
  return 0;
}
