// The harness's session on a page: typing and clicking, scripts and their values, the driver's
// errors and waiting for a condition.
#include <functional>
#include <map>
#include <string>

#include "harness_fixture.hpp"

namespace kaldo::desktop {
namespace {

using namespace std::chrono_literals;

// Drives one browser session against the fixture's page and checks what comes back through the
// driver. Each test starts with on_page(), finds elements by selector and passes them to later
// calls. Most tests run a table of rows against that one session, so page state, element
// references and timeouts carry over from row to row unless the page is loaded again.
TEST_F(DesktopHarness, TypesIntoTheFormAndSubmitsIt) {
  auto& s = on_page();
  EXPECT_EQ(s.capabilities().value("browserName", ""), "MiniBrowser");
  EXPECT_EQ(must(s.url()), page_url());
  EXPECT_EQ(must(s.title()), "Harness page");

  // Both ways must raise the form's submit event: clicking its button, and pressing Enter in the
  // text field.
  const std::map<std::string, std::function<void(const Element&)>> submits = {
      {"click", [&](const Element&) { must(s.click(must(s.find("#greet")))); }},
      {"enter", [&](const Element& name) { must(s.send_keys(name, keys::enter)); }},
  };
  for (const auto& [how, submit] : submits) {
    SCOPED_TRACE(how);
    // A fresh load empties the field and the greeting, so the second row cannot pass on the first
    // row's text. It also makes old references stale, which is why #name is looked up again.
    must(s.navigate(page_url()));
    auto name = must(s.find("#name"));
    must(s.send_keys(name, "Ada Lovelace"));
    EXPECT_EQ(must(s.element_property(name, "value")), "Ada Lovelace");
    // Typing must leave the focus in the field.
    EXPECT_EQ(must(s.active_element()).id, name.id);
    submit(name);
    EXPECT_EQ(must(s.element_text(must(s.find("#out")))), "Hello, Ada Lovelace");
  }
}

TEST_F(DesktopHarness, ReportsWhetherControlsAreEnabled) {
  auto& s = on_page();
  const std::map<std::string, bool> rows = {
      {"#name", true}, {"#greet", true}, {"#locked", false}, {"#off", false}};
  for (const auto& [selector, enabled] : rows) {
    EXPECT_EQ(must(s.is_enabled(must(s.find(selector)))), enabled) << selector;
  }
}

TEST_F(DesktopHarness, ScriptsGetArgumentsAndReturnValues) {
  auto& s = on_page();
  const auto name = must(s.find("#name"));
  struct Row {
    bool async;
    std::string script;
    json args;
    json expected;
  };
  // In brace form {2, 3} is a JSON array, while a list of pairs that each begin with a string
  // becomes an object. No arguments is spelled json::array(), because {} would be null.
  const Row rows[] = {
      {false, "return arguments[0] + arguments[1]", {2, 3}, 5},
      {false,
       "return {list: [1, 'two', null], flag: true}",
       json::array(),
       {{"list", {1, "two", nullptr}}, {"flag", true}}},
      {false, "return arguments[0].id + ':' + arguments[0].tagName", {name}, "name:INPUT"},
      {false, "return document.title", json::array(), "Harness page"},
      {true,
       "const done = arguments[arguments.length - 1]; setTimeout(() => done(arguments[0] * 2), 50)",
       {21},
       42},
      {true, "arguments[0]('called back')", json::array(), "called back"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    // An asynchronous script gets its callback after the given arguments: with {21} the callback
    // is arguments[1] and receives 42, with none it is arguments[0].
    auto value =
        row.async ? s.execute_async(row.script, row.args) : s.execute(row.script, row.args);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, row.expected);
  }
  // An element comes back as a reference to the same element.
  EXPECT_EQ(must(s.execute("return document.getElementById('name')")), json(name));
}

TEST_F(DesktopHarness, AwaitedPromisesComeBackAsData) {
  auto& s = on_page();
  struct Row {
    std::string script;
    json args;
    json expected;
  };
  // The outcome is wrapped: {"ok": value} when the promise resolves, {"err": text} when it rejects
  // or the script throws. An undefined result becomes null, an Error gives its message, and other
  // reasons are turned into text, so null gives "null".
  const Row rows[] = {
      {"return new Promise(resolve => setTimeout(() => resolve({n: 42}), 50))",
       json::array(),
       {{"ok", {{"n", 42}}}}},
      {"return settleLater(arguments[0], 20)", {"page function"}, {{"ok", "page function"}}},
      {"return Promise.resolve()", json::array(), {{"ok", nullptr}}},
      {"await settleLater(1, 10); return 'after await'", json::array(), {{"ok", "after await"}}},
      {"return Promise.reject(new Error('nope'))", json::array(), {{"err", "nope"}}},
      {"return Promise.reject('plain reason')", json::array(), {{"err", "plain reason"}}},
      {"return Promise.reject(null)", json::array(), {{"err", "null"}}},
      {"throw new TypeError('thrown at once')", json::array(), {{"err", "thrown at once"}}},
      {"return noSuchFunction()", json::array(), {{"err", "Can't find variable: noSuchFunction"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    auto value = s.await_js(row.script, row.args);
    // Holds for the "err" rows too: a rejected promise is data, not a failed call.
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, row.expected);
  }
}

TEST_F(DesktopHarness, ErrorsCarryTheDriversCode) {
  auto& s = on_page();
  // Found before the page is loaded again, so it refers to an element of the document left behind.
  const auto stale = must(s.find("#name"));
  must(s.navigate(page_url()));
  struct Row {
    std::string name;
    std::function<std::optional<Error>()> call;
    std::string code;
    std::string message;
  };
  // The rows run in order and depend on it, because a timeout set in one stays for the next. An
  // empty message matches any text.
  const Row rows[] = {
      {"missing element", [&] { return error_of(s.find("#missing")); }, "no such element",
       "#missing"},
      {"throwing script", [&] { return error_of(s.execute("throw new Error('boom')")); },
       "javascript error", "boom"},
      {"element of a page left behind", [&] { return error_of(s.click(stale)); },
       "stale element reference", ""},
      {"async script outlasting the script timeout",
       [&] {
         // Also bounds the row after this one: the promise that never settles ends after the same
         // 300 ms.
         must(s.set_timeouts(300ms));
         return error_of(s.execute_async("setTimeout(arguments[0], 5000)"));
       },
       "script timeout", ""},
      {"promise that never settles",
       [&] { return error_of(s.await_js("return new Promise(() => {})")); }, "script timeout", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto error = row.call();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, row.code) << *error;
    EXPECT_TRUE(contains(error->message, row.message));
  }
}

TEST_F(DesktopHarness, WaitUntilWaitsForTheCondition) {
  auto& s = on_page();
  // The click returns at once; the page adds #late 300 ms later, so the first evaluations find no
  // element.
  must(s.click(must(s.find("#later"))));
  // Throws until the element exists: that counts as "not yet".
  EXPECT_EQ(must(s.wait_until("document.getElementById('late').textContent", 10s)), "arrived");

  // The title never changes, so the condition runs to its limit; the error must then quote the
  // last value seen.
  auto never = s.wait_until("document.title === 'never'", 300ms);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().code, "timeout");
  EXPECT_TRUE(contains(never.error().message, "last value false"));
}

}  // namespace
}  // namespace kaldo::desktop
