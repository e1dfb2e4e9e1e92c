// The names the host gives the shell, and how one table of commands is checked before a command
// runs.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/shell/command_registry.hpp"
#include "lib/shell/names.hpp"

namespace kaldo::shell {
namespace {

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
    Invocation call{c.command, Json::object(), recorder, {}};
    commands.dispatch(call, access);
    EXPECT_EQ(recorder->answer, std::make_pair(c.ok, c.payload));
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"app_command", "window.close"}));
}

}  // namespace
}  // namespace kaldo::shell
