// The page's HTTP bridge: the origins it reaches, methods, redirects, and bodies read on demand
// under a cap.
#include <cstdint>
#include <vector>

#include "shell_fixture.hpp"

namespace kaldo::desktop {
namespace {

using namespace std::chrono_literals;

// Calls the page's bridge from script and compares what the page gets with what the simulated
// service received. A request goes through separate steps tied by an id: http.fetch registers it,
// http.fetch_send brings the head and http.fetch_read_body the body, while the cancel commands
// drop it in between. Tests call open() first, then give the simulator a scenario whose extra
// replies are keyed by path, and read the recorded requests afterwards.
class HttpBridge : public DesktopTest {
 protected:
  // One request through every step of the bridge: {"ok": {status, headers, body}} or {"err":
  // message}.
  json fetch(const std::string& url, const std::string& method = "GET",
             const json& headers = json::array()) {
    // A failure in whichever of the three steps comes first rejects the whole script, so callers
    // see a single "err" and need not know the step.
    return must(session_->await_js(R"JS(
      const [url, method, headers] = arguments;
      const rid = await window.__KALDO__.invoke('http.fetch', { url, method, headers });
      const head = await window.__KALDO__.invoke('http.fetch_send', { rid });
      const body = await window.__KALDO__.invoke('http.fetch_read_body', { rid });
      return { status: head.status, headers: head.headers, body };
    )JS",
                                   json::array({url, method, headers})));
  }
  // Gives the targets as the simulator recorded them, which lets tests check escapes and count
  // hops.
  std::vector<std::string> targets() {
    std::vector<std::string> seen;
    for (const auto& request : simulator().requests())
      seen.push_back(request.method + " " + request.target);
    return seen;
  }
};

TEST_F(HttpBridge, ReachesOnlyTheServiceOrigins) {
  open();
  json ok =
      fetch(kBase + "ABCD-1234", "GET", json::array({json::array({"Accept", "application/json"})}));
  ASSERT_TRUE(ok.contains("ok")) << ok;
  EXPECT_EQ(ok["ok"]["status"], 200);
  EXPECT_EQ(json::parse(ok["ok"]["body"].get<std::string>())["id"], "inst-4711");
  // Nothing was cleared since open(), so a count of one also shows that opening the page sent the
  // service no request.
  ASSERT_EQ(simulator().requests().size(), 1u);
  EXPECT_EQ(simulator().requests()[0].header("accept"), "application/json");

  simulator().clear_requests();
  // Three near misses: the simulator's own port by address instead of by name, the right host over
  // plain http, and a foreign host.
  for (std::string url :
       {std::string{"https://127.0.0.1:"} + std::to_string(simulator().port("prod")) + "/x",
        std::string{"http://"} + KALDO_TEST_HOST_PROD + "/x",
        std::string{"https://example.invalid/"}}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(fetch(url), json({{"err", "url not allowed on the configured scope: " + url}}));
  }
  // A redirect off the list is refused before it is followed.
  auto scenario = sim::Scenario::happy(agent_package());
  std::string off_list =
      "https://127.0.0.1:" + std::to_string(simulator().port("test")) + "/elsewhere";
  scenario.lookup = {.redirect = off_list};
  simulator().set_scenario(scenario);
  EXPECT_EQ(fetch(kBase + "ABCD"),
            json({{"err", "url not allowed on the configured scope: " + off_list}}));
  // Counted since the clear above: none for the three refused addresses and one for the lookup
  // that answered with the redirect.
  EXPECT_EQ(simulator().requests().size(), 1u);
}

// Service answers are a few hundred bytes; a body beyond 4 MiB is refused while it is read,
// announced or not, and is never held whole.
TEST_F(HttpBridge, BodiesAreCappedAtFourMebibytes) {
  auto& session = open();
  // 4 << 20 is 4,194,304 bytes.
  constexpr std::size_t kCap = 4 << 20;
  // Returns the length and not the text, so megabytes need not travel back through the driver. The
  // try covers the body read alone, so the status is still reported when the read is refused.
  const std::string read_length = R"JS(
    const invoke = window.__KALDO__.invoke;
    const rid = await invoke('http.fetch', { url: arguments[0] });
    const head = await invoke('http.fetch_send', { rid });
    try { return { rid, status: head.status, length: (await invoke('http.fetch_read_body', { rid })).length }; }
    catch (error) { return { rid, status: head.status, error: error.message }; }
  )JS";
  struct Case {
    std::string name;
    sim::Reply reply;
    bool fits;
  };
  // The limit is inclusive: 4,194,304 bytes pass and 4,194,305 do not, with or without an
  // announced length. The last reply is set to 4 GiB but breaks off after 8 MiB, so a reader that
  // ignored the cap would end with a different error from the one expected.
  const Case cases[] = {
      {"exactly the cap", {.body = std::string(kCap, 'x')}, true},
      {"one byte more, announced", {.body = std::string(kCap + 1, 'x')}, false},
      {"one byte more, chunked", {.body = std::string(kCap + 1, 'x'), .chunked = true}, false},
      {"far more, announced",
       {.generated_size = std::uint64_t{1} << 32, .drop_after = 8 << 20},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scenario = sim::Scenario::happy(agent_package());
    scenario.extra["/device/v1/deviceinstaller/big"] = c.reply;
    simulator().set_scenario(scenario);
    // Picks "ok" even for refused bodies, because the script catches that error and returns it as
    // data.
    json outcome = must(session.await_js(read_length, json::array({kBase + "big"})))["ok"];
    EXPECT_EQ(outcome["status"], 200) << outcome;
    if (c.fits) {
      EXPECT_EQ(outcome["length"], kCap) << outcome;
    } else {
      // The id is taken from the page's answer, since the message must name the request that was
      // refused.
      EXPECT_EQ(outcome["error"],
                "the body of request " + outcome["rid"].dump() + " is larger than 4 MiB")
          << outcome;
    }
  }
}

TEST_F(HttpBridge, EncodedDotSegmentsStayAsSent) {
  open();
  simulator().clear_requests();
  // URL parsers commonly read %2E%2E as "..", which would turn the path into /device/v1/. The
  // service must get the escapes unresolved, and with the case of their hex digits kept. The
  // answers themselves do not matter here.
  for (const char* segment : {"%2E", "%2E%2E", "%2e%2E"}) fetch(kBase + segment);
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /device/v1/deviceinstaller/%2E",
                                                 "GET /device/v1/deviceinstaller/%2E%2E",
                                                 "GET /device/v1/deviceinstaller/%2e%2E"}));
}

TEST_F(HttpBridge, MethodsMustBeTokens) {
  open();
  struct Case {
    std::string method;
    std::string error;
  };
  // The message repeats the method as a quoted string with control characters escaped, so a line
  // break shows up as the two characters \n.
  const std::string token_error =
      "invalid args `method` for command `http.fetch`: not an HTTP method token: ";
  // Spaces, control characters, parentheses, non-ASCII letters and the empty string are not
  // allowed in a token. CONNECT and trace are valid tokens and are refused by name instead,
  // whatever their case, with the caller's spelling kept in the message.
  const Case cases[] = {
      {"GET /elsewhere HTTP/1.1\r\nX-Injected: 1\r\n",
       token_error + R"("GET /elsewhere HTTP/1.1\r\nX-Injected: 1\r\n")"},
      {"GET /x", token_error + R"("GET /x")"},
      {"PO\tST", token_error + R"("PO\tST")"},
      {"G\u00c9T", token_error + "\"G\u00c9T\""},
      {"", token_error + R"("")"},
      {"(GET)", token_error + "\"(GET)\""},
      {"CONNECT", "method CONNECT is not allowed"},
      {"trace", "method trace is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(fetch(kBase + "ABCD", c.method), json({{"err", c.error}}));
  }
  // Covers the whole table: each method has to be refused before a connection carries it.
  EXPECT_EQ(targets(), std::vector<std::string>{}) << "nothing may reach the service";
  // A method the service does not expect still goes out as it stands.
  auto scenario = sim::Scenario::happy(agent_package());
  scenario.extra["/device/v1/deviceinstaller/patched"] = {.body = "patched"};
  simulator().set_scenario(scenario);
  // PATCH is in neither refused group, so it goes through and reaches the simulator unchanged.
  json patched = fetch(kBase + "patched", "PATCH");
  EXPECT_EQ(patched["ok"]["body"], "patched") << patched;
  EXPECT_EQ(targets(), std::vector<std::string>{"PATCH /device/v1/deviceinstaller/patched"});
}

// Only 301, 302, 303, 307 and 308 are followed; any other status is the answer, with its body.
TEST_F(HttpBridge, FollowsOnlyRedirectStatuses) {
  open();
  struct Case {
    int status;
    json expected;  // status and body of the final answer
  };
  // Each reply carries a Location, even 300, 305 and 306, so the status alone decides. The two
  // bodies tell the outcomes apart: "choose" is the redirect answer itself and "target" the page
  // it points to.
  const Case cases[] = {
      {300, {300, "choose"}}, {301, {200, "target"}}, {302, {200, "target"}},
      {303, {200, "target"}}, {305, {305, "choose"}}, {306, {306, "choose"}},
      {307, {200, "target"}}, {308, {200, "target"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Built anew for each case, so no reply from the previous status remains.
    auto scenario = sim::Scenario::happy(agent_package());
    scenario.extra["/device/v1/deviceinstaller/moved"] = {
        .status = c.status, .headers = {{"Location", kBase + "target"}}, .body = "choose"};
    scenario.extra["/device/v1/deviceinstaller/target"] = {.body = "target"};
    simulator().set_scenario(scenario);
    json answer = fetch(kBase + "moved");
    ASSERT_TRUE(answer.contains("ok")) << answer;
    EXPECT_EQ(json::array({answer["ok"]["status"], answer["ok"]["body"]}), c.expected) << answer;
  }
}

// The bridge judges hops by the HTTP client's one rule, with the allow-list: a Location that does
// not resolve leaves the redirect answer as the response and nothing more is contacted; a chain
// past ten redirects fails in the page's words.
TEST_F(HttpBridge, RedirectsEndAsTheClientsRuleSays) {
  open();
  auto scenario = sim::Scenario::happy(agent_package());
  // The bracket of the IPv6 address is never closed, so this Location cannot be parsed as a URL.
  scenario.extra["/device/v1/deviceinstaller/broken"] = {
      .status = 302, .headers = {{"Location", "https://[::1/x"}}, .body = "broken"};
  scenario.extra["/device/v1/deviceinstaller/loop"] = {.redirect = kBase + "loop"};
  simulator().set_scenario(scenario);

  json kept = fetch(kBase + "broken");
  ASSERT_TRUE(kept.contains("ok")) << kept;
  EXPECT_EQ(json::array({kept["ok"]["status"], kept["ok"]["body"]}), json::array({302, "broken"}));
  // One entry: the unusable Location caused no second request.
  EXPECT_EQ(targets(), std::vector<std::string>{"GET /device/v1/deviceinstaller/broken"});

  simulator().clear_requests();
  EXPECT_EQ(fetch(kBase + "loop"), json({{"err", "too many redirects (" + kBase + "loop)"}}));
  // Eleven requests are the first one plus ten followed redirects; the eleventh answer would need
  // one more hop and ends the chain.
  EXPECT_EQ(targets(), std::vector<std::string>(11, "GET /device/v1/deviceinstaller/loop"));
}

// The head answers the send; the body comes only when read, and a request that is never read
// is released by a cancel or when the page goes away.
TEST_F(HttpBridge, BodiesAreReadOnDemandAndCanBeDropped) {
  auto& session = open();
  auto scenario = sim::Scenario::happy(agent_package());
  // A body that breaks off, one that never arrives, and one that trickles.
  scenario.extra["/device/v1/deviceinstaller/broken"] = {.generated_size = 1 << 20,
                                                         .drop_after = 1000};
  // Five seconds without a head leave time to cancel while the send is still waiting.
  scenario.extra["/device/v1/deviceinstaller/stalled"] = {.head_delay =
                                                              std::chrono::milliseconds{5000}};
  // 1 MiB in pieces of 1024 bytes is 1024 pieces; at 200 ms each that takes over three minutes, so
  // the read below cannot finish before it is cancelled.
  scenario.extra["/device/v1/deviceinstaller/slow"] = {
      .generated_size = 1 << 20, .chunk_delay = std::chrono::milliseconds{200}, .chunk_size = 1024};
  simulator().set_scenario(scenario);
  // Each snippet runs with three helpers in front of it. outcome() turns a rejection into {err:
  // message}, so a script can go on after a step that is meant to fail and report it with the
  // rest.
  auto run = [&](const std::string& steps) {
    return must(
        session.await_js("const invoke = window.__KALDO__.invoke; const base = arguments[0];"
                         "const start = (path) => invoke('http.fetch', { url: base + path, method: "
                         "'GET', headers: [] });"
                         "const outcome = (promise) => promise.then((value) => ({ ok: value }), "
                         "(error) => ({ err: error.message }));\n" +
                             steps,
                         json::array({kBase})))["ok"];
  };

  // The head announces 1,048,576 bytes and the connection drops after 1000, so the send succeeds
  // and the read must fail. Only the presence of an error is checked, not its wording.
  json broken = run(R"JS(
    const rid = await start('broken');
    const head = await invoke('http.fetch_send', { rid });
    return [head.status, head.headers.find(([name]) => name.toLowerCase() === 'content-length'),
            (await outcome(invoke('http.fetch_read_body', { rid }))).err !== undefined];
  )JS");
  EXPECT_EQ(broken, json::array({200, {"Content-Length", "1048576"}, true}))
      << "the head comes, the body fails";

  // Cancelling before the send forgets the request, so the later send finds no such id.
  json cancelled_before_sending = run(R"JS(
    const rid = await start('ABCD');
    await invoke('http.fetch_cancel', { rid });
    return [rid, await outcome(invoke('http.fetch_send', { rid }))];
  )JS");
  std::uint64_t rid = cancelled_before_sending[0];
  EXPECT_EQ(cancelled_before_sending[1],
            json({{"err", "request " + std::to_string(rid) + " not found"}}));

  // The send is started but not awaited, so the cancel meets it in flight. The waiting call must
  // then end with "cancelled", as opposed to "not found" for an id that is already gone.
  json cancelled_while_sending = run(R"JS(
    const rid = await start('stalled');
    const sent = outcome(invoke('http.fetch_send', { rid }));
    await invoke('http.fetch_cancel', { rid });
    return [rid, await sent];
  )JS");
  rid = cancelled_while_sending[0];
  EXPECT_EQ(cancelled_while_sending[1],
            json({{"err", "request " + std::to_string(rid) + " cancelled"}}));

  // rid + 1000 stands for an id that was not handed out: cancelling it is an error. Cancelling the
  // real one succeeds and releases the body, so the read after it finds nothing.
  json body_dropped = run(R"JS(
    const rid = await start('ABCD');
    await invoke('http.fetch_send', { rid });
    const early = await outcome(invoke('http.fetch_cancel_body', { rid: rid + 1000 }));
    await invoke('http.fetch_cancel_body', { rid });
    return [rid, early, await outcome(invoke('http.fetch_read_body', { rid }))];
  )JS");
  rid = body_dropped[0];
  EXPECT_EQ(body_dropped[1],
            json({{"err", "request " + std::to_string(rid + 1000) + " not found"}}));
  EXPECT_EQ(body_dropped[2], json({{"err", "request " + std::to_string(rid) + " not found"}}));

  // Here the read is already running when the body is cancelled, so the pending read itself ends
  // with "cancelled".
  json read_cancelled = run(R"JS(
    const rid = await start('slow');
    await invoke('http.fetch_send', { rid });
    const read = outcome(invoke('http.fetch_read_body', { rid }));
    await invoke('http.fetch_cancel_body', { rid });
    return [rid, await read];
  )JS");
  rid = read_cancelled[0];
  EXPECT_EQ(read_cancelled[1], json({{"err", "request " + std::to_string(rid) + " cancelled"}}));

  // A new document: what the old one left unread is gone.
  rid =
      run("const rid = await start('ABCD'); await invoke('http.fetch_send', { rid }); return rid;");
  // Script variables do not survive the reload, which is why the id was brought back into the test
  // first. The wait is needed because the next snippet uses the new document's bridge.
  must(session.execute("location.reload();"));
  must(session.wait_until("window.__KALDO__ && document.getElementById('activation-code')", 20s));
  // The old id is written into the new page's script as a number; it must be unknown there
  // although its body was never read or cancelled.
  EXPECT_EQ(
      run("return outcome(invoke('http.fetch_read_body', { rid: " + std::to_string(rid) + " }));"),
      json({{"err", "request " + std::to_string(rid) + " not found"}}));
}

}  // namespace
}  // namespace kaldo::desktop
