#include "shell/messages.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "shell/bridge_script.hpp"
#include "shell/command_registry.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/page.hpp"
#include "shell/runtime.hpp"

namespace webshell {
namespace {

// Ten batches a second keep a progress bar smooth; each batch costs the main thread and the web
// process a script, which competes with the download itself for the CPU.
constexpr std::chrono::milliseconds kEventBatch{100};

using ReplyPtr = Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// The answer to one script message, run on the main thread, where WebKit objects may be touched.
// It owns the message's handles and lets them go there.
class Answer {
 public:
  Answer(ReplyPtr&& reply, GObjectPtr<JSCContext>&& js, EventBatch& events, bool ok,
         std::string&& payload) noexcept
      : reply_(std::move(reply)),
        js_(std::move(js)),
        events_(&events),
        ok_(ok),
        payload_(std::move(payload)) {}

  void operator()() {
    // Events sent before the answer reach the page before it.
    events_->flush();
    if (ok_) {
      // Sent as JSON text and parsed by the page: a JS object handed across would lose its
      // member order.
      g_autoptr(JSCValue) value = jsc_value_new_string(js_.get(), payload_.c_str());
      webkit_script_message_reply_return_value(reply_.get(), value);
    } else {
      webkit_script_message_reply_return_error_message(reply_.get(), payload_.c_str());
    }
  }

 private:
  ReplyPtr reply_;
  GObjectPtr<JSCContext> js_;
  EventBatch* events_;
  bool ok_;
  std::string payload_;
};

// Answers a script message from any thread: the handles move into the job that answers it.
class ScriptReply final : public Responder {
 public:
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* js, EventBatch& events)
      : reply_(webkit_script_message_reply_ref(reply)),
        js_(JSC_CONTEXT(g_object_ref(js))),
        events_(events) {}
  ~ScriptReply() override {
    if (!reply_) return;
    try {
      send(false, "the command ended without an answer");
    } catch (...) {
      // Out of memory: the page's call stays open rather than the program ending, and the
      // handles stay with it, as they must not be let go off the main thread.
      static_cast<void>(reply_.release());
      static_cast<void>(js_.release());
    }
  }

 protected:
  void deliver(bool ok, std::string payload) override { send(ok, std::move(payload)); }

 private:
  void send(bool ok, std::string payload) {
    // Built in place: the handles move only once the job's memory is there, so that a failed
    // allocation leaves them to the destructor, and posting it cannot fail.
    run_on_main(Job{std::in_place_type<Answer>, std::move(reply_), std::move(js_), events_, ok,
                    std::move(payload)});
  }

  ReplyPtr reply_;
  GObjectPtr<JSCContext> js_;
  EventBatch& events_;
};

// Where WebKit or GLib called us and an exception arrived: the call rejects with its text.
void reject_with(Responder& responder, const std::exception_ptr& failure) noexcept {
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      responder.reject(fmt::format("internal error: {}", error.what()));
    }
  } catch (...) {
    // Nothing left to say it with; the responder answers when it goes away.
  }
}

void take_message(MessageRoute& route, JSCValue* value,
                  const std::shared_ptr<Responder>& responder) {
  // Only the bridge script's world has the handler, and it runs in the top frame of our own
  // page alone. WebKit does not say which frame posted, so this also checks what the top shows.
  if (!route.page.is_own_page(webkit_web_view_get_uri(route.page.view))) {
    return responder->reject("messages are only accepted from the application's own page");
  }
  g_autofree char* text = jsc_value_to_json(value, 0);
  Json message = text != nullptr ? Json::parse(text, nullptr, false) : Json();
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    return responder->reject("malformed message: expected {cmd, args}");
  }
  Json args = message.value("args", Json::object());
  if (args.is_null()) args = Json::object();
  if (!args.is_object()) return responder->reject("malformed message: args must be an object");
  EventBatch& events = route.events;
  Invocation call{message["cmd"].get<std::string>(),
                  std::move(args),
                  responder,
                  [&events](std::string event, Json payload) {
                    events.post(std::move(event), std::move(payload));
                  },
                  &route.access,
                  &route.runtime};
  route.commands.dispatch(call);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  MessageRoute& route = *static_cast<MessageRoute*>(data);
  std::shared_ptr<Responder> responder;
  try {
    responder = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value), route.events);
    take_message(route, value, responder);
  } catch (...) {
    // Unhandled, WebKit rejects the call itself.
    if (!responder) return FALSE;
    reject_with(*responder, std::current_exception());
  }
  return TRUE;
}

}  // namespace

EventBatch::EventBatch(const Names& names)
    : world_(names.script_world), emit_function_(emit_function(names)) {}

void EventBatch::post(std::string event, Json payload) {
  std::string entry =
      fmt::format("[{},{}]", Json(event).dump(-1, ' ', false, Json::error_handler_t::replace),
                  payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  {
    std::lock_guard lock{mutex_};
    // One append, so that a failing one leaves the queue as it was.
    if (!queued_.empty()) entry.insert(0, 1, ',');
    queued_ += entry;
    // Posted under the lock, so that the flush it names is always the one that is due.
    if (!flush_) flush_ = run_on_main_after(kEventBatch, [this] { flush(); });
  }
}

void EventBatch::flush() {
  std::string events;
  PendingJob due;  // made needless by this flush; let go of outside the lock
  {
    std::lock_guard lock{mutex_};
    events = std::exchange(queued_, {});
    due = std::exchange(flush_, {});
  }
  if (events.empty() || view_ == nullptr) return;
  std::string script = fmt::format("window.{0} && window.{0}([{1}]);", emit_function_, events);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      world_.c_str(), nullptr, nullptr, nullptr, nullptr);
}

std::expected<void, std::string> install_message_bridge(MessageRoute& route, const Names& names,
                                                        WebKitUserContentManager* content) {
  std::string own_pages = route.page.origin + "/*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  // The handler and the script that uses it live in their own world, the page's API in the
  // page's.
  std::string bridge = bridge_script(names);
  g_autoptr(WebKitUserScript) bridge_user_script = webkit_user_script_new_for_world(
      bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, names.script_world.c_str(), allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge_user_script);
  std::string page = page_script(names);
  g_autoptr(WebKitUserScript) page_user_script =
      webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, page_user_script);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, names.message_handler.c_str(), names.script_world.c_str())) {
    return std::unexpected(std::string{"the message handler cannot be registered"});
  }
  std::string signal = "script-message-with-reply-received::" + names.message_handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), &route);
  return {};
}

}  // namespace webshell
