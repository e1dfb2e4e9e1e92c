// The shell's window: its configuration, the embedded page it serves, the engine features it
// leaves off, and closing it.
#include <thread>

#include "desktop_fixture.hpp"

namespace kaldo::desktop {
namespace {

using namespace std::chrono_literals;

// Adds nothing to DesktopTest. Its own type gives these tests the suite name Window, and they
// reach open(), invoke() and driver_ through the base.
class Window : public DesktopTest {};

TEST_F(Window, OpensTheConfiguredWindowWithTheEmbeddedPage) {
  auto& session = open();
  screenshot("start");
  struct Query {
    const char* command;
    json expected;
  };
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
  // the size is {"width": 480, "height": 640} and not an array.
  const Query queries[] = {
      {"window.title", "KALDO Gerät hinzufügen"},
      {"window.inner_size", {{"width", 480}, {"height", 640}}},
      {"window.is_resizable", false},
      {"window.is_maximizable", false},
      {"window.is_minimizable", true},
      {"window.is_closable", true},
      {"window.is_decorated", true},
      {"window.is_visible", true},
      {"app.name", "KALDO Agent Setup"},
      {"app.version", "0.1.0"},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.command);
    // The reply is compared whole, envelope included, so a reply of another shape fails even if it
    // carries the right value.
    EXPECT_EQ(invoke(q.command), json({{"ok", q.expected}}));
  }
  EXPECT_EQ(must(session.url()), "kaldo://localhost/index.html");
  EXPECT_EQ(must(session.title()), "KALDO Gerät hinzufügen");
  // Measured inside the page: its viewport has the same 480 by 640 that window.inner_size reports,
  // so no bar takes room from it.
  EXPECT_EQ(must(session.execute("return [window.innerWidth, window.innerHeight];")),
            json({480, 640}));
  EXPECT_EQ(must(session.execute("return document.querySelectorAll('meta[http-equiv]').length;")),
            0);
}

TEST_F(Window, ServesOnlyEmbeddedAssets) {
  auto& session = open();
  // Fetches from within the loaded page. A completed fetch gives {"ok": [status, content type]},
  // whatever the status.
  auto status = [&](const std::string& url) {
    return must(session.await_js(
        "return fetch(arguments[0]).then(r => [r.status, r.headers.get('content-type')]);",
        json::array({url})));
  };
  // The src property is the resolved absolute URL, read from the live page so that no asset name
  // is fixed here.
  std::string script =
      must(session.execute("return document.querySelector('script[type=module]').src;"));
  EXPECT_EQ(status(script), json({{"ok", {200, "text/javascript; charset=utf-8"}}}));
  EXPECT_EQ(status("kaldo://localhost/index.html"),
            json({{"ok", {200, "text/html; charset=utf-8"}}}));
  // Only the status is compared, so the content type of a 404 does not matter.
  EXPECT_EQ(status("kaldo://localhost/assets/missing.js")["ok"][0], 404);
  EXPECT_EQ(status("kaldo://localhost/shell.json")["ok"][0], 404)
      << "the configuration is not served";
  // Another host is another origin for the page: the fetch may be rejected, leaving no "ok", or
  // answer 404. The key is tested first, so "ok" is indexed only when present.
  json elsewhere = status("kaldo://elsewhere/index.html");
  EXPECT_TRUE(!elsewhere.contains("ok") || elsewhere["ok"][0] == 404) << elsewhere;
}

// The page draws with HTML and CSS and plays nothing: the engine offers it no GPU, audio, camera
// or media, and every permission it asks for is denied without a prompt.
TEST_F(Window, EngineFeaturesThePageNeverUsesAreOff) {
  auto& session = open();
  // typeof on an undeclared name gives 'undefined' instead of throwing, and !! turns a null
  // context into false, so each probe yields a plain boolean.
  json features = must(session.execute(R"JS(
    const media = document.createElement('video');
    return {
      webgl: !!document.createElement('canvas').getContext('webgl'),
      webgl2: !!document.createElement('canvas').getContext('webgl2'),
      webaudio: typeof AudioContext !== 'undefined' || typeof webkitAudioContext !== 'undefined',
      capture: typeof navigator.mediaDevices !== 'undefined',
      playback: typeof media.play === 'function',
    };
  )JS"));
  EXPECT_EQ(features, json({{"webgl", false},
                            {"webgl2", false},
                            {"webaudio", false},
                            {"capture", false},
                            {"playback", false}}));

  // A geolocation failure other than a denial resolves to its message, so it cannot pass as
  // "denied" and shows up in the failed comparison.
  json permissions = must(session.await_js(R"JS(
    const position = new Promise((resolve) => navigator.geolocation.getCurrentPosition(
      () => resolve('granted'), (error) => resolve(error.code === error.PERMISSION_DENIED ? 'denied' : error.message)));
    return {
      geolocation: await position,
      notifications: await Notification.requestPermission(),
    };
  )JS"));
  EXPECT_EQ(permissions, json({{"ok", {{"geolocation", "denied"}, {"notifications", "denied"}}}}));

  // Pointer lock needs a click; left undecided, WebKit would grant it.
  must(session.execute(R"JS(
    const target = document.createElement('div');
    target.id = 'lock';
    target.style = 'position:fixed;top:0;left:0;width:100px;height:100px;z-index:99;background:#fff';
    window.lockResult = new Promise((resolve) => {
      document.addEventListener('pointerlockchange', () => resolve(document.pointerLockElement ? 'locked' : 'released'));
      document.addEventListener('pointerlockerror', () => resolve('refused'));
    });
    target.addEventListener('click', () => target.requestPointerLock());
    document.body.appendChild(target);
  )JS"));
  // The listeners are in place before the click, so the outcome cannot be missed. The promise
  // keeps the first event and can still be awaited afterwards.
  must(session.click(must(session.find("#lock"))));
  EXPECT_EQ(must(session.await_js("return window.lockResult;")), json({{"ok", "refused"}}));
}

// The close is delayed by 100 ms so that execute can return its null while the window still
// exists.
TEST_F(Window, ClosingTheWindowEndsTheProgram) {
  auto& session = open();
  // No answer comes back: the program ends first.
  must(session.execute(
      "setTimeout(() => window.__KALDO__.invoke('window.close'), 100); return null;"));
  bool ended = false;
  // Polls up to 100 times, 100 ms apart, so about 10 seconds at most, and stops as soon as the
  // driver has no child process left.
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = driver_->children().empty();
    if (!ended) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace kaldo::desktop
