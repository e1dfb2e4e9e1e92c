// Who may call the commands: the page sees only its API, and no frame gets an answer or leaves the
// origin.
#include <thread>

#include "shell_fixture.hpp"

namespace kaldo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Sender : public DesktopTest {};

TEST_F(Sender, ThePageSeesOnlyItsApi) {
  auto& session = open();
  // The typeof of a broken && chain is still "undefined", so a missing link anywhere on the way to
  // the handler passes. getOwnPropertyNames also lists properties that are not enumerable, so any
  // further member of the API object fails the comparison, as would another order of the names.
  EXPECT_EQ(
      must(session.execute("return [typeof (window.webkit && window.webkit.messageHandlers && "
                           "window.webkit.messageHandlers.kaldo), typeof window.kaldoEmit, "
                           "Object.getOwnPropertyNames(window.__KALDO__)];")),
      json::array({"undefined", "undefined", {"invoke", "listen"}}));
  EXPECT_EQ(invoke("app.name"), json({{"ok", "KALDO Agent Setup"}}));
}

// Whatever a frame holds, it reaches no command: the handler is not in its world, and no
// document but our own page may load into it.
TEST_F(Sender, NoFrameGetsAnAnswer) {
  fs::path root_shell = scratch_ / "root-shell.log";
  // The fake id prints 1000, the id of an ordinary user, and the fake pkexec only appends its
  // arguments to the log. The log therefore exists only if something asked for root.
  fake_tool("id", "echo 1000");
  fake_tool("pkexec", "echo \"$*\" >> '" + root_shell.string() + "'");
  auto& session = open();
  // Knocks on every door the frame can see and tells the page how many answered.
  const std::string probe = R"(<script>
    const doors = [];
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kaldo;
    if (handler) {
      doors.push(handler.postMessage({ cmd: 'collect_hardware', args: {} }));
      doors.push(handler.postMessage({ cmd: 'install_agent', args: { deviceId: 'framed', agentPath: '/none.deb' } }));
    }
    if (window.__KALDO__) doors.push(window.__KALDO__.invoke('collect_hardware'));
    Promise.allSettled(doors).then((settled) => parent.postMessage(
      { doors: doors.length, answered: settled.filter((s) => s.status === 'fulfilled').length }, '*'));
  </script>)";
  struct Case {
    const char* name;
    const char* load;
    json report;
  };
  // In the about:blank frame the probe does run and reports 0 doors and 0 answers. In the other
  // two it never runs, so the report is the text that the timeout supplies.
  const Case cases[] = {
      {"sandboxed srcdoc",
       "frame.sandbox = 'allow-scripts'; frame.srcdoc = probe; document.body.appendChild(frame);",
       "nothing ran"},
      {"about:blank written by the page",
       "document.body.appendChild(frame); frame.contentDocument.write(probe); "
       "frame.contentDocument.close();",
       {{"doors", 0}, {"answered", 0}}},
      {"data: URL",
       "frame.src = 'data:text/html,' + encodeURIComponent(probe); "
       "document.body.appendChild(frame);",
       "nothing ran"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The listener is in place before the case's own lines load the frame, so a quick report is
    // not lost. Messages from other sources are ignored, and the promise keeps its first result:
    // the frame's message, or "nothing ran" after 3 seconds.
    json report = must(session.await_js(std::string{R"JS(
      const probe = arguments[0];
      const frame = document.createElement('iframe');
      const report = new Promise((resolve) => {
        addEventListener('message', (event) => { if (event.source === frame.contentWindow) resolve(event.data); });
        setTimeout(() => resolve('nothing ran'), 3000);
      });
    )JS"} + c.load + "\nreturn await report;",
                                        json::array({probe})));
    EXPECT_EQ(report, json({{"ok", c.report}}));
  }
  EXPECT_FALSE(fs::exists(root_shell)) << e2e::read_file(root_shell);
}

TEST_F(Sender, NeitherThePageNorAFrameLeavesTheOrigin) {
  auto& session = open();
  for (std::string url : {kBase + "framed", std::string{"about:blank"},
                          std::string{"data:text/html,<p>elsewhere</p>"}}) {
    SCOPED_TRACE(url);
    must(
        session.execute("const f = document.createElement('iframe'); f.src = arguments[0]; "
                        "document.body.appendChild(f);"
                        "location.href = arguments[0];",
                        json::array({url})));
    // A refused navigation gives no event to wait for, so the test allows a second in which a
    // permitted one would have changed the URL.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(must(session.url()), "kaldo://localhost/index.html");
    EXPECT_EQ(must(session.execute("return typeof window.__KALDO__;")), "object");
  }
  // The first URL lies on the service's host, so a load that got through would be in the
  // simulator's log.
  EXPECT_TRUE(simulator().requests().empty());
}

}  // namespace
}  // namespace kaldo::desktop
