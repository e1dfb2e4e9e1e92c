#include "sim.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <thread>

// Debian's libcpp-httplib is built with this; the pkg-config flags normally define it already.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "service/service_paths.hpp"

namespace kaldo::sim {
namespace {

using namespace std::chrono_literals;

// Longest single sleep, so stop() is noticed quickly by slow replies.
constexpr auto kSleepStep = 20ms;

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

// httplib adds the peer and local addresses to Request::headers; the client never sent them.
bool is_added_by_httplib(std::string_view name) {
  return iequals(name, "REMOTE_ADDR") || iequals(name, "REMOTE_PORT") ||
         iequals(name, "LOCAL_ADDR") || iequals(name, "LOCAL_PORT");
}

enum class Operation { lookup, activate, download, installed };

std::optional<Operation> operation_for(std::string_view method, std::string_view path) {
  if (!path.starts_with(service::kServiceBasePath)) return std::nullopt;
  const auto rest = path.substr(service::kServiceBasePath.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    // The code arrives percent-encoded, so an encoded "/" is still part of it.
    if (!rest.empty() && method == "GET") return Operation::lookup;
    return std::nullopt;
  }
  if (slash == 0) return std::nullopt;
  const auto action = rest.substr(slash);
  if (action == service::kActivateAction && method == "POST") return Operation::activate;
  if (action == service::kDownloadAction && method == "GET") return Operation::download;
  if (action == service::kInstalledAction && method == "POST") return Operation::installed;
  return std::nullopt;
}

// Fills `out` with `n` bytes of the generated body starting at `offset` (byte i is i % 251).
void generate(std::uint64_t offset, std::size_t n, std::string& out) {
  out.resize(n);
  auto value = static_cast<unsigned>(offset % 251);
  for (auto& c : out) {
    c = static_cast<char>(value);
    if (++value == 251) value = 0;
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

Scenario Scenario::happy(std::string agent_package) {
  Scenario s;
  s.lookup.status = 200;
  s.lookup.headers = {{"Content-Type", "application/json"}};
  s.lookup.body = R"({"id":"inst-4711","deviceType":"Notebook","deviceName":"Büro-PC 12"})";
  s.activate.status = 200;
  s.activate.headers = {{"Content-Type", "application/json"}};
  s.activate.body = R"({"deviceId":"dev-0815","installToken":"tok-abc123"})";
  s.download.status = 200;
  s.download.headers = {{"Content-Type", "application/vnd.debian.binary-package"},
                        {"Content-Disposition", R"(attachment; filename="kaldo-agent.deb")"}};
  s.download.body = std::move(agent_package);
  s.installed.status = 204;
  return s;
}

struct Simulator::Impl {
  struct Running {
    std::string env;
    int port = 0;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
  };

  Options options;
  std::atomic<bool> stopping{false};
  std::vector<Running> running;  // touched only by the owner's start/stop/port

  mutable std::mutex mutex;  // guards scenario and recorded
  Scenario scenario;
  std::vector<RecordedRequest> recorded;

  // Sleeps up to `duration`; false if the simulator is stopping.
  bool pause(std::chrono::milliseconds duration) const {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (!stopping) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= 0ms) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kSleepStep));
    }
    return false;
  }

  void record(const std::string& env, const httplib::Request& req) {
    RecordedRequest r{env, req.method, req.target, {}, req.body};
    for (const auto& [name, value] : req.headers) {
      if (!is_added_by_httplib(name)) r.headers.emplace_back(lower(name), value);
    }
    std::lock_guard lock(mutex);
    recorded.push_back(std::move(r));
  }

  void handle(const std::string& env, const httplib::Request& req, httplib::Response& res) {
    record(env, req);
    // httplib would compress bodies for clients that accept it and cut them to a requested Range
    // (keeping our status), changing bytes behind the scenario's back; a server may ignore both.
    // The request object is a mutable local inside httplib.
    auto& mutable_req = const_cast<httplib::Request&>(req);
    mutable_req.headers.erase("Accept-Encoding");
    mutable_req.ranges.clear();

    const std::string_view target = req.target;
    const auto path = target.substr(0, target.find('?'));
    Reply reply;
    bool is_download = false;
    {
      std::lock_guard lock(mutex);
      if (auto it = scenario.extra.find(std::string(path)); it != scenario.extra.end()) {
        reply = it->second;
      } else if (auto op = operation_for(req.method, path)) {
        switch (*op) {
          case Operation::lookup:
            reply = scenario.lookup;
            break;
          case Operation::activate:
            reply = scenario.activate;
            break;
          case Operation::download:
            reply = scenario.download;
            is_download = true;
            break;
          case Operation::installed:
            reply = scenario.installed;
            break;
        }
      } else {
        res.status = 404;
        return;
      }
    }
    send(reply, is_download, res);
  }

  // State shared by the calls of one response's content provider.
  struct Body {
    std::string text;
    bool generated = false;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> drop_after;  // only set when it cuts the body short
    std::size_t chunk_size = 1;
    std::chrono::milliseconds chunk_delay{0};
    std::uint64_t sent = 0;
    std::string buffer;
  };

  // Writes the next piece starting at `offset`, at most `limit` bytes; false to cut the connection.
  bool write_piece(Body& body, std::uint64_t offset, std::uint64_t limit,
                   httplib::DataSink& sink) const {
    if (stopping) return false;
    if (body.drop_after && body.sent >= *body.drop_after) return false;
    if (!pause(body.chunk_delay)) return false;
    if (!sink.is_writable()) return false;
    auto n = std::min<std::uint64_t>({body.chunk_size, limit, body.size - offset});
    if (body.drop_after) n = std::min(n, *body.drop_after - body.sent);
    const auto count = static_cast<std::size_t>(n);
    if (body.generated) {
      generate(offset, count, body.buffer);
      if (!sink.write(body.buffer.data(), count)) return false;
    } else {
      if (!sink.write(body.text.data() + offset, count)) return false;
    }
    body.sent += n;
    return true;
  }

  void send(Reply& reply, bool is_download, httplib::Response& res) const {
    // The head only goes out once the handler returns.
    pause(reply.head_delay);

    if (reply.redirect) {
      res.status = reply.status >= 300 && reply.status <= 399 ? reply.status : 302;
      res.set_header("Location", *reply.redirect);
      // A 300 or 305 is a final answer for the client, and then its own body counts.
      if (!reply.body.empty()) res.set_content(reply.body, "application/json");
      return;
    }

    res.status = reply.status;
    std::optional<std::string> content_type;
    for (const auto& [name, value] : reply.headers) {
      // httplib writes Content-Type itself along with the body, so pass ours through it.
      if (!content_type && iequals(name, "Content-Type")) {
        content_type = value;
      } else {
        res.set_header(name, value);
      }
    }
    const std::uint64_t size = reply.generated_size ? *reply.generated_size : reply.body.size();
    const bool streamed =
        reply.chunk_delay > 0ms || reply.drop_after || reply.chunked || reply.generated_size;
    // An unchunked provider of length 0 would make httplib stream until close; nothing to stream.
    if (!streamed || (size == 0 && !reply.chunked)) {
      if (size > 0) {
        res.set_content(reply.body, content_type.value_or(is_download ? "application/octet-stream"
                                                                      : "application/json"));
      } else if (content_type) {
        res.set_header("Content-Type", *content_type);
      }
      return;
    }

    auto body = std::make_shared<Body>();
    body->generated = reply.generated_size.has_value();
    if (!body->generated) body->text = std::move(reply.body);
    body->size = size;
    if (reply.drop_after && *reply.drop_after < size) {
      body->drop_after = reply.drop_after;
      res.set_header("Connection", "close");
    }
    body->chunk_size = std::max<std::size_t>(reply.chunk_size, 1);
    body->chunk_delay = reply.chunk_delay;
    const auto type =
        content_type.value_or(is_download ? "application/octet-stream" : "application/json");

    if (reply.chunked) {
      res.set_chunked_content_provider(type, [this, body](std::size_t, httplib::DataSink& sink) {
        if (body->sent < body->size && !write_piece(*body, body->sent, body->size, sink)) {
          return false;
        }
        if (body->sent >= body->size) sink.done();
        return true;
      });
    } else {
      res.set_content_provider(
          static_cast<std::size_t>(size), type,
          [this, body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return write_piece(*body, offset, length, sink);
          });
    }
  }
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

Simulator::~Simulator() { stop(); }

bool Simulator::start() {
  if (!impl_->running.empty()) return true;
  impl_->stopping = false;
  const auto& opt = impl_->options;
  bool ok = true;
  for (const auto& listener : opt.listeners) {
    auto server = std::make_unique<httplib::SSLServer>(opt.cert_file.c_str(), opt.key_file.c_str());
    if (!server->is_valid()) {
      ok = false;
      break;
    }
    // httplib's default sets SO_REUSEPORT, which lets a second simulator bind a busy port
    // silently; SO_REUSEADDR alone still allows quick restarts past TIME_WAIT.
    server->set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Idle keep-alive connections hold a worker until this runs out, and stop() waits for them.
    server->set_keep_alive_timeout(1);
    // Without it each small response waits ~40 ms for the client's delayed ACK (Nagle).
    server->set_tcp_nodelay(true);
    auto handler = [impl = impl_.get(), env = listener.env](const httplib::Request& req,
                                                            httplib::Response& res) {
      impl->handle(env, req, res);
    };
    // httplib would wait for a body on a POST/PUT/PATCH without Content-Length until its read
    // timeout and answer 400; such a request has no body, so answer it right away.
    server->set_pre_routing_handler([handler](const httplib::Request& req, httplib::Response& res) {
      const bool body_expected =
          req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
      if (!body_expected || req.has_header("Content-Length") ||
          req.has_header("Transfer-Encoding")) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      handler(req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);

    int port = listener.port;
    if (port == 0) {
      port = server->bind_to_any_port(opt.bind_address);
    } else if (!server->bind_to_port(opt.bind_address, port)) {
      port = -1;
    }
    if (port <= 0) {
      ok = false;
      break;
    }
    impl_->running.push_back({listener.env, port, std::move(server), {}});
  }

  // Even on failure the bound ones are started: httplib only releases a socket via stop() on a
  // running server.
  for (auto& r : impl_->running) {
    r.thread = std::thread([server = r.server.get()] { server->listen_after_bind(); });
  }
  // Until the listen loop runs, httplib's stop() is a no-op and the thread could never be joined.
  for (auto& r : impl_->running) {
    while (!r.server->is_running()) std::this_thread::sleep_for(1ms);
  }
  if (!ok) stop();
  return ok;
}

void Simulator::stop() {
  impl_->stopping = true;
  for (auto& r : impl_->running) r.server->stop();
  for (auto& r : impl_->running) {
    if (r.thread.joinable()) r.thread.join();
  }
  impl_->running.clear();
}

int Simulator::port(std::string_view env) const {
  for (const auto& r : impl_->running) {
    if (r.env == env) return r.port;
  }
  return 0;
}

void Simulator::set_scenario(Scenario scenario) {
  std::lock_guard lock(impl_->mutex);
  impl_->scenario = std::move(scenario);
}

std::vector<RecordedRequest> Simulator::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

void Simulator::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

namespace {

Headers headers_from_json(const nlohmann::json& json) {
  if (!json.is_array())
    throw std::invalid_argument("\"headers\" must be an array of [name, value]");
  Headers headers;
  for (const auto& pair : json) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      throw std::invalid_argument("each header must be [name, value] with two strings");
    }
    headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return headers;
}

std::chrono::milliseconds millis(const nlohmann::json& json, const char* name) {
  const auto value = json.get<std::int64_t>();
  if (value < 0) throw std::invalid_argument(std::string(name) + " must not be negative");
  return std::chrono::milliseconds(value);
}

Reply reply_from_json(const nlohmann::json& json, Reply reply) {
  if (!json.is_object()) throw std::invalid_argument("a reply must be a JSON object");
  for (const auto& [key, value] : json.items()) {
    if (key == "status") {
      reply.status = value.get<int>();
      if (reply.status < 100 || reply.status > 999) throw std::invalid_argument("bad status");
    } else if (key == "headers") {
      reply.headers = headers_from_json(value);
    } else if (key == "body") {
      reply.body = value.get<std::string>();
    } else if (key == "generatedSize") {
      reply.generated_size =
          value.is_null() ? std::nullopt : std::optional(value.get<std::uint64_t>());
    } else if (key == "chunked") {
      reply.chunked = value.get<bool>();
    } else if (key == "headDelayMs") {
      reply.head_delay = millis(value, "headDelayMs");
    } else if (key == "chunkDelayMs") {
      reply.chunk_delay = millis(value, "chunkDelayMs");
    } else if (key == "chunkSize") {
      reply.chunk_size = value.get<std::size_t>();
      if (reply.chunk_size == 0) throw std::invalid_argument("chunkSize must be positive");
    } else if (key == "dropAfter") {
      reply.drop_after = value.is_null() ? std::nullopt : std::optional(value.get<std::uint64_t>());
    } else if (key == "redirect") {
      reply.redirect = value.is_null() ? std::nullopt : std::optional(value.get<std::string>());
    } else {
      // A misspelt member would otherwise be ignored and the test would check the wrong thing.
      throw std::invalid_argument("unknown reply member \"" + key + "\"");
    }
  }
  return reply;
}

}  // namespace

Scenario scenario_from_json(const nlohmann::json& json, const Scenario& base) {
  if (!json.is_object()) throw std::invalid_argument("a scenario must be a JSON object");
  Scenario s = base;
  for (const auto& [key, value] : json.items()) {
    if (key == "lookup") {
      s.lookup = reply_from_json(value, s.lookup);
    } else if (key == "activate") {
      s.activate = reply_from_json(value, s.activate);
    } else if (key == "download") {
      s.download = reply_from_json(value, s.download);
    } else if (key == "installed") {
      s.installed = reply_from_json(value, s.installed);
    } else if (key == "extra") {
      if (!value.is_object()) throw std::invalid_argument("\"extra\" must be an object");
      for (const auto& [path, reply] : value.items()) {
        auto it = s.extra.find(path);
        s.extra[path] = reply_from_json(reply, it != s.extra.end() ? it->second : Reply{});
      }
    } else {
      throw std::invalid_argument("unknown scenario member \"" + key + "\"");
    }
  }
  return s;
}

nlohmann::json requests_to_json(const std::vector<RecordedRequest>& requests) {
  auto out = nlohmann::json::array();
  for (const auto& r : requests) {
    auto headers = nlohmann::json::array();
    for (const auto& [name, value] : r.headers) headers.push_back({name, value});
    out.push_back({{"env", r.env},
                   {"method", r.method},
                   {"target", r.target},
                   {"headers", std::move(headers)},
                   {"body", r.body}});
  }
  return out;
}

}  // namespace kaldo::sim
