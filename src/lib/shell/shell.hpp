// A small web-view application shell over GTK 3 and WebKitGTK 4.1: one window, the page served
// from embedded assets through an app-owned URI scheme, named commands with JSON arguments and
// replies, events to the page, an HTTP bridge limited to an allow-list, and an opener for links.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets/embedded_assets.hpp"
#include "lib/shell/access.hpp"

namespace kaldo::shell {

using Json = nlohmann::json;

// The one answer to a command call. Thread-safe: may be answered from any thread; the answer
// reaches the page on the main thread. Only the first answer counts.
class Responder {
 public:
  virtual ~Responder() = default;
  // `json_text` is sent as it is, so member order survives.
  void resolve_json(std::string json_text);
  void resolve(const Json& value);
  void reject(std::string error);

 protected:
  virtual void deliver(bool ok, std::string payload) = 0;

 private:
  std::atomic<bool> answered_{false};
};

// Sends an event to every listener in the page; callable from any thread, failures ignored.
using EventSink = std::function<void(std::string event, Json payload)>;

struct Invocation {
  std::string command;
  Json args;  // always an object
  std::shared_ptr<Responder> responder;
  EventSink emit;
};

// Reads a string argument; the error is the shell's argument error naming key and command.
std::expected<std::string, std::string> string_arg(const Invocation& call, std::string_view key);

// Takes a call and returns at once whether it knows the command. Runs on the main thread.
using Dispatcher = std::function<bool(Invocation& call)>;

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  bool center = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
};

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

// Everything the shell is built from; produced once before the window exists.
struct Context {
  Identity identity;
  WindowConfig window;
  AccessRules access;  // for the window
  const assets::AssetSet* assets = nullptr;
  std::vector<unsigned char> window_icon_rgba;  // 32x32 RGBA, may be empty
  std::string dev_url;  // load the page from here instead of the assets (development builds)
  bool automation = false;  // let WebKitWebDriver control the view when it started us
};

// Reads the embedded shell configuration (JSON) and the asset set into a context.
std::expected<Context, std::string> build_context(std::string_view config_json, const assets::AssetSet& assets);

class Builder {
 public:
  Builder& http_bridge();
  Builder& opener(bool intercept_links);
  Builder& dispatcher(Dispatcher dispatcher);

  struct Facilities {
    bool http_bridge = false;
    bool opener = false;
    bool intercept_links = false;
    Dispatcher dispatcher;
  };
  const Facilities& facilities() const { return facilities_; }

 private:
  Facilities facilities_;
};

// Creates the window and runs the event loop. Returns an error if the application cannot be
// started; once running, closing the window ends the process.
std::expected<void, std::string> run(const Builder& builder, Context context);

}  // namespace kaldo::shell
