// What the shell takes from its configuration and its host, and how one table of commands is
// checked before a command runs.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/command_registry.hpp"
#include "shell/context.hpp"

namespace webshell {
namespace {

const kaldo::assets::Asset kPage[] = {{"/index.html", "text/html; charset=utf-8", nullptr, 0, 0}};
const kaldo::assets::AssetSet kAssets{kPage, ""};

// A configuration of one window; `window` and `security` are spliced in as JSON members.
std::string config(const std::string& window, const std::string& security = "") {
  return R"({"productName": "P", "version": "1.2.3", "app": {"windows": [{"label": "main")" +
         (window.empty() ? "" : ", " + window) + "}]" +
         (security.empty() ? "" : R"(, "security": {)" + security + "}") + "}}";
}

TEST(ShellContext, ReadsTheWindowAndWhatThePageMayDo) {
  auto context = build_context(
      config(R"("title": "T", "width": 480, "height": 640, "resizable": false, "alwaysOnTop": true,
                "skipTaskbar": true, "visibleOnAllWorkspaces": true)",
             R"("csp": "default-src 'self'", "capabilities": [
                  {"windows": ["main"], "permissions": ["core:window:allow-close",
                    {"identifier": "http:default", "allow": [{"url": "https://svc.example/**"}]}]},
                  {"windows": ["other"], "permissions": ["opener:default"]}])"),
      kAssets);
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->identity.product_name, "P");
  EXPECT_EQ(context->identity.version, "1.2.3");
  const WindowConfig& window = context->window;
  EXPECT_EQ(window.title, "T");
  EXPECT_EQ(std::vector<int>({window.width, window.height}), std::vector<int>({480, 640}));
  EXPECT_FALSE(window.resizable);
  EXPECT_TRUE(window.always_on_top);
  EXPECT_TRUE(window.skip_taskbar);
  EXPECT_TRUE(window.visible_on_all_workspaces);
  EXPECT_FALSE(window.fullscreen) << "unset flags keep their defaults";
  EXPECT_TRUE(window.closable) << "unset flags keep their defaults";
  EXPECT_EQ(context->content_security_policy, "default-src 'self'");
  EXPECT_TRUE(context->access.allows("core:window:allow-close"));
  EXPECT_TRUE(context->access.allows("http:allow-fetch"));
  EXPECT_FALSE(context->access.allows("opener:allow-open-url")) << "granted to another window";
  EXPECT_EQ(context->access.allowed_http_url("https://svc.example/x"), "https://svc.example/x");
  EXPECT_EQ(context->assets, &kAssets);

  auto plain = build_context(config("", R"("csp": null)"), kAssets);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->content_security_policy, std::nullopt);
}

TEST(ShellContext, RefusesWhatItCannotHonour) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {"content protection", config(R"("contentProtected": true)"),
       "invalid shell configuration: content protection is not available for GTK windows"},
      {"start page outside the assets", config(R"("url": "missing.html")"),
       "the start page missing.html is not among the embedded assets"},
      {"two windows",
       R"({"productName": "P", "version": "1", "app": {"windows": [{"label": "a"}, {"label": "b"}]}})",
       "exactly one window must be configured"},
      {"bad allow-list entry", config("", R"("capabilities": [{"windows": ["main"], "permissions": [
                      {"identifier": "http:default", "allow": [{"url": "not a url"}]}]}])"),
       "invalid shell configuration: invalid URL pattern not a url"},
      {"policy of the wrong type", config("", R"("csp": 7)"), ""},
      {"no JSON", "{", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = build_context(c.json, kAssets);
    ASSERT_FALSE(context);
    if (!c.error.empty()) {
      EXPECT_EQ(context.error(), c.error);
    } else {
      EXPECT_TRUE(context.error().starts_with("invalid shell configuration: ")) << context.error();
    }
  }
}

TEST(ShellNames, MustFitWhereTheyGo) {
  const Names good{.scheme = "kaldo",
                   .message_handler = "kaldo",
                   .page_global = "__KALDO__",
                   .script_world = "kaldo-bridge"};
  EXPECT_TRUE(check_names(good));
  struct Case {
    Names names;
    std::string error;
  };
  auto with = [&](auto member, std::string value) {
    Names names = good;
    names.*member = std::move(value);
    return names;
  };
  const Case cases[] = {
      {with(&Names::scheme, "Kaldo"), R"(invalid URI scheme name "Kaldo")"},
      {with(&Names::scheme, "kaldo:x"), R"(invalid URI scheme name "kaldo:x")"},
      {with(&Names::scheme, ""), R"(invalid URI scheme name "")"},
      {with(&Names::message_handler, "kal-do"), R"(invalid message handler name "kal-do")"},
      {with(&Names::page_global, "1KALDO"), R"(invalid page global name "1KALDO")"},
      {with(&Names::page_global, "a'b"), R"(invalid page global name "a'b")"},
      {with(&Names::script_world, "kaldo bridge"), R"(invalid script world name "kaldo bridge")"},
      {with(&Names::script_world, "x'y"), R"(invalid script world name "x'y")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto checked = check_names(c.names);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
  }
}

// Records the one answer a call gets.
class Recorder : public Responder {
 public:
  std::optional<std::pair<bool, std::string>> answer;

 protected:
  void deliver(bool ok, std::string payload) override { answer.emplace(ok, std::move(payload)); }
};

TEST(CommandRegistry, ChecksThePermissionBeforeTheHandlerRuns) {
  CommandRegistry commands;
  std::vector<std::string> ran;
  auto handler = [&](Invocation& call) {
    ran.push_back(call.command);
    call.responder->resolve(nullptr);
  };
  commands.add("app_command", kNoPermission, handler);
  commands.add("window.close", "core:window:allow-close", handler);
  commands.add("window.title", "core:window:allow-title", handler);
  EXPECT_THROW(commands.add("window.close", kNoPermission, handler), std::logic_error);
  const AccessRules access{{"core:window:allow-close"}, {}};

  struct Case {
    const char* command;
    bool ok;
    std::string payload;
  };
  const Case cases[] = {
      {"app_command", true, "null"},
      {"window.close", true, "null"},
      {"window.title", false,
       "window.title not allowed. Permissions associated with this command: "
       "core:window:allow-title"},
      {"Window.Close", false, "command Window.Close not found"},
      {"", false, "command  not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto recorder = std::make_shared<Recorder>();
    Invocation call{c.command, Json::object(), recorder, {}, &access};
    commands.dispatch(call);
    EXPECT_EQ(recorder->answer, std::make_pair(c.ok, c.payload));
  }
  // A call without access rules may run only what needs no permission.
  for (const char* command : {"app_command", "window.close"}) {
    auto recorder = std::make_shared<Recorder>();
    Invocation call{command, Json::object(), recorder, {}};
    commands.dispatch(call);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"app_command", "window.close", "app_command"}));
}

TEST(CommandRegistry, AFacilityTakesHandlersForExactlyItsCommands) {
  auto handler = [](Invocation& call) { call.responder->resolve(nullptr); };
  using Handlers = std::vector<std::pair<std::string_view, CommandHandler>>;
  struct Case {
    const char* name;
    Handlers handlers;
    bool accepted;
  };
  const Case cases[] = {
      {"all", {{"opener.open_url", handler}, {"opener.reveal_item_in_dir", handler}}, true},
      {"one left out", {{"opener.open_url", handler}}, false},
      {"one outside", {{"opener.open_url", handler}, {"http.fetch", handler}}, false},
      {"one twice", {{"opener.open_url", handler}, {"opener.open_url", handler}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRegistry commands;
    if (!c.accepted) {
      EXPECT_THROW(commands.add_facility(kOpenerFacility, c.handlers), std::logic_error);
      continue;
    }
    commands.add_facility(kOpenerFacility, c.handlers);
    // Each command behind its own permission.
    const AccessRules access{{"opener:allow-open-url"}, {}};
    const std::pair<const char*, std::pair<bool, std::string>> answers[] = {
        {"opener.open_url", {true, "null"}},
        {"opener.reveal_item_in_dir",
         {false,
          "opener.reveal_item_in_dir not allowed. Permissions associated with this command: "
          "opener:allow-reveal-item-in-dir"}},
    };
    for (const auto& [command, answer] : answers) {
      auto recorder = std::make_shared<Recorder>();
      Invocation call{command, Json::object(), recorder, {}, &access};
      commands.dispatch(call);
      EXPECT_EQ(recorder->answer, answer) << command;
    }
  }
}

}  // namespace
}  // namespace webshell
