/*
 * Runs the desktop program against a simulated service and checks it from the page's side and from
 * outside. A test typically prepares fake tools or an environment, opens the program, calls
 * commands through window.__KALDO__ and compares the JSON answer, an "ok" value or an "err"
 * message. It then looks at the traces left elsewhere: the simulator's request log, the download
 * directory, files written by the fake tools, or installed packages. Fake tools and environment
 * are set up before the program opens, while the simulator's scenario can be replaced as it runs.
 * Tests that count requests over several cases clear the log first, since it keeps growing.
 */
#include <fstream>
#include <set>

#include "desktop_fixture.hpp"

namespace kaldo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ends in a slash, so tests append the rest of the path directly, as in kBase +
// "inst-4711/download".
const std::string kBase =
    std::string{"https://"} + KALDO_TEST_HOST_PROD + "/device/v1/deviceinstaller/";

class Window : public DesktopTest {};

TEST_F(Window, OpensTheConfiguredWindowWithTheEmbeddedPage) {
  auto& session = open();
  screenshot("start");
  struct Query {
    const char* command;
    json expected;
  };
  // The expected values are typed JSON: a size is an object with two numbers and a flag is a real
  // boolean, so an answer of "false" as text would fail.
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
    EXPECT_EQ(invoke(q.command), json({{"ok", q.expected}}));
  }
  EXPECT_EQ(must(session.url()), "kaldo://localhost/index.html");
  EXPECT_EQ(must(session.title()), "KALDO Gerät hinzufügen");
  // The viewport has the same 480 by 640 as the window's inner size above, so nothing else in the
  // window takes room from the page.
  EXPECT_EQ(must(session.execute("return [window.innerWidth, window.innerHeight];")),
            json({480, 640}));
  EXPECT_EQ(must(session.execute("return document.querySelectorAll('meta[http-equiv]').length;")),
            0);
}

TEST_F(Window, ServesOnlyEmbeddedAssets) {
  auto& session = open();
  // The script's outcome arrives wrapped: a fetch that resolves gives {"ok": [status, type]},
  // while one that rejects has no "ok" at all. The callers index into "ok" on that basis.
  auto status = [&](const std::string& url) {
    return must(session.await_js(
        "return fetch(arguments[0]).then(r => [r.status, r.headers.get('content-type')]);",
        json::array({url})));
  };
  // The script's address is read from the page instead of being written here, so the test does not
  // depend on the file name of the bundle.
  std::string script =
      must(session.execute("return document.querySelector('script[type=module]').src;"));
  EXPECT_EQ(status(script), json({{"ok", {200, "text/javascript; charset=utf-8"}}}));
  EXPECT_EQ(status("kaldo://localhost/index.html"),
            json({{"ok", {200, "text/html; charset=utf-8"}}}));
  EXPECT_EQ(status("kaldo://localhost/assets/missing.js")["ok"][0], 404);
  EXPECT_EQ(status("kaldo://localhost/shell.json")["ok"][0], 404)
      << "the configuration is not served";
  // Another host under the same scheme may be refused in two ways: the fetch fails outright, or it
  // answers 404. The "ok" member is only indexed once it is known to exist.
  json elsewhere = status("kaldo://elsewhere/index.html");
  EXPECT_TRUE(!elsewhere.contains("ok") || elsewhere["ok"][0] == 404) << elsewhere;
}

// The page draws with HTML and CSS and plays nothing: the engine offers it no GPU, audio, camera
// or media, and every permission it asks for is denied without a prompt.
TEST_F(Window, EngineFeaturesThePageNeverUsesAreOff) {
  auto& session = open();
  // getContext returns null for a context the engine does not offer, and the double negation turns
  // that into false. Audio is looked up under its prefixed name too, so neither spelling may be
  // left.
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

  // Only the PERMISSION_DENIED code counts as "denied". Any other geolocation failure, such as an
  // unavailable position, returns its own message and fails the comparison, so a machine without a
  // location source cannot pass by accident.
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
  // The click has to come from the session, because a script's own call would lack the user
  // gesture. The listeners were registered in the script before, and the result waits in
  // window.lockResult, since each script runs on its own and shares only the page's globals.
  must(session.click(must(session.find("#lock"))));
  EXPECT_EQ(must(session.await_js("return window.lockResult;")), json({{"ok", "refused"}}));
}

TEST_F(Window, ClosingTheWindowEndsTheProgram) {
  auto& session = open();
  // No answer comes back: the program ends first.
  must(session.execute(
      "setTimeout(() => window.__KALDO__.invoke('window.close'), 100); return null;"));
  // Polls for at most 100 times 100 ms, about ten seconds, until the driver has no child process
  // left. The close was delayed by 100 ms in the page so that the script which asked for it could
  // still return.
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = driver_->children().empty();
    if (!ended) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ended);
}

class Commands : public DesktopTest {};

TEST_F(Commands, CallsAreCheckedByNameAndArguments) {
  open();
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // Names are matched with their case, and the first bad argument is the one reported: with
  // deviceId 7 and agentPath 8 the message speaks of deviceId alone. A null is a value of the
  // wrong type, not a missing key, and gets the other wording.
  const Case cases[] = {
      {"Collect_Hardware", json::object(), "command Collect_Hardware not found"},
      {"install_agent",
       {{"deviceId", "d"}},
       "invalid args `agentPath` for command `install_agent`: command install_agent missing "
       "required key agentPath"},
      {"install_agent",
       {{"deviceId", 7}, {"agentPath", 8}},
       "invalid args `deviceId` for command `install_agent`: expected a string, found number"},
      {"install_agent",
       {{"deviceId", nullptr}, {"agentPath", "/x"}},
       "invalid args `deviceId` for command `install_agent`: expected a string, found null"},
      {"download_agent", json::object(),
       "invalid args `url` for command `download_agent`: command download_agent missing required "
       "key url"},
      {"opener.open_url",
       {{"url", "file:///etc/passwd"}},
       "url not allowed to be opened: file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(invoke(c.command, c.args), json({{"err", c.error}}));
  }
}

TEST_F(Commands, CollectHardwareAnswersEachOfTwoParallelCalls) {
  auto& session = open();
  // The two calls are started before either is awaited, so both are under way together. The
  // unknown argument "ignored" must not cause an error, unlike a missing one.
  auto both = must(session.await_js(
      "const call = () => window.__KALDO__.invoke('collect_hardware', {ignored: 1});"
      "const [a, b] = await Promise.all([call(), call()]);"
      "return [Object.keys(a), Object.keys(b), a.platform, a.autopilotHardwareHash];"));
  // Compared as an array, so the order of the keys counts as well as their names. The key
  // autopilotHardwareHash has to be there even though its value on this platform is null.
  json keys = json::array(
      {"serialNumber", "biosSerialNumber", "systemName", "autopilotHardwareHash", "platform"});
  EXPECT_EQ(both["ok"], json::array({keys, keys, "linux-deb", nullptr}));
}

TEST_F(Commands, InstallAgentReturnsTheExitCodeUnjudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "the device-id file lives under /opt";
  fake_package_tools(true);
  fake_tool("apt-get", "exit 100");
  open();
  json path = invoke("download_agent", {{"url", kBase + "inst-4711/download"}});
  ASSERT_TRUE(path.contains("ok")) << path;
  // The fake apt-get ends with 100, and the call still answers "ok" with that number. A failed
  // installation is thus no "err" here; whoever calls the command has to look at the code.
  EXPECT_EQ(invoke("install_agent", {{"deviceId", "dev-desk"}, {"agentPath", path["ok"]}}),
            json({{"ok", 100}}));
  // The id is in its file although the package tool reported failure, so this file alone does not
  // prove that an agent was installed.
  EXPECT_EQ(e2e::read_file("/opt/KALDO/DeviceInstaller/device-id"), "dev-desk");
}

// The root shell runs only a package that this process downloaded, named exactly as it was
// returned; whatever else the page names starts nothing.
TEST_F(Commands, InstallAgentTakesOnlyAPackageThisProcessDownloaded) {
  fs::path root_shell = scratch_ / "root-shell.log";
  // With the fake id the program takes itself for an ordinary user's and has to go through pkexec.
  // The fake one installs nothing: it logs its arguments and ends with 0, which is the exit code
  // the accepted call returns below.
  fake_tool("id", "echo 1000");
  fake_tool("pkexec", "echo \"$*\" >> '" + root_shell.string() + "'");
  fs::path planted = scratch_ / "planted.deb";
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before the program starts.
  std::ofstream{planted} << "not ours";
  open();
  json downloaded = invoke("download_agent", {{"url", kBase + "inst-4711/download"}});
  ASSERT_TRUE(downloaded.contains("ok")) << downloaded;
  const std::string path = downloaded["ok"];
  const fs::path file = path;
  // The path is compared as text. For a download at /d/agent.deb, both /d/./agent.deb and
  // /d//agent.deb lead to the same file and are refused all the same. A trailing slash, a name one
  // character short and an empty name are refused too, and so are a real file from elsewhere and
  // one that does not exist.
  const std::string refused[] = {
      planted.string(),
      "/tmp/none.deb",
      (file.parent_path() / "." / file.filename()).string(),
      file.parent_path().string() + "//" + file.filename().string(),
      path + "/",
      path.substr(0, path.size() - 1),
      "",
  };
  for (const auto& other : refused) {
    SCOPED_TRACE(other);
    EXPECT_EQ(invoke("install_agent", {{"deviceId", "dev-desk"}, {"agentPath", other}}),
              json({{"err", "Installation abgelehnt: Das Agentenpaket " + other +
                                " wurde nicht von diesem Installer heruntergeladen."}}));
  }
  // This has to be checked before the accepted call, because that call is the one that creates the
  // log.
  EXPECT_FALSE(fs::exists(root_shell)) << e2e::read_file(root_shell);

  EXPECT_EQ(invoke("install_agent", {{"deviceId", "dev-desk"}, {"agentPath", path}}),
            json({{"ok", 0}}));
  // The package's path must be among the arguments that pkexec received, which also shows that the
  // fake tool was in use and that its silence above meant something.
  EXPECT_NE(e2e::read_file(root_shell).find(path), std::string::npos) << e2e::read_file(root_shell);
}

// The desktop runs as the user, so during pkexec's prompt any process of the user can change a
// downloaded package. Each path keeps the digest of its own download, and root installs only
// those bytes.
TEST_F(Commands, InstallAgentInstallsOnlyTheBytesThatWereDownloaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  const fs::path device_id = "/opt/KALDO/DeviceInstaller/device-id";
  // The answer is dpkg's status word for the package, "installed" once it is fully set up. The
  // comparisons only ask whether it is that word, so a package that dpkg does not know counts as
  // not installed.
  auto status = [](const std::string& package) {
    return e2e::run_program({"/usr/bin/dpkg-query", "-W", "-f=${db:Status-Status}", package}, {})
        .out;
  };
  // Collects the files whose names start with kaldo-install- in both places. The error_code forms
  // of the iterator keep a directory that does not exist or cannot be read from throwing; it
  // simply adds nothing.
  auto copies = [] {
    std::set<fs::path> found;
    for (const fs::path dir : {"/var/cache/kaldo-device-installer", "/tmp"}) {
      std::error_code error;
      for (fs::directory_iterator it{dir, error}, end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with("kaldo-install-")) found.insert(it->path());
      }
    }
    return found;
  };
  // Clears what an earlier run may have left behind, or the checks for "not installed" would fail
  // for the wrong reason. The exit code is ignored because the packages are usually not there, and
  // removing a device-id file that does not exist is no error either.
  e2e::run_program({"/usr/bin/dpkg", "-r", "kaldo-demo-agent", "kaldo-test-agent-swap"}, {});
  fs::remove(device_id);
  // Taken before any installation, so files that were already lying there do not count; only a
  // change in the set does.
  const auto copies_before = copies();
  // A package with a name of its own, so that dpkg can tell afterwards which of the two sets of
  // bytes was installed.
  const std::string other =
      e2e::build_deb(scratch_, "kaldo-test-agent-swap", "Architecture: all\n");
  // The test itself runs as root, so id has to claim 1000 to send the program through pkexec. The
  // fake pkexec then simply executes the command it is given, which already has root's rights.
  fake_tool("id", "echo 1000");
  // A hang fails the call instead of wedging the test.
  fake_tool("pkexec", "exec timeout 120 \"$@\"");
  open();
  json agent = invoke("download_agent", {{"url", kBase + "inst-4711/download"}});
  ASSERT_TRUE(agent.contains("ok")) << agent;
  // From here on the same URL delivers the other package, so the process ends up knowing two paths
  // with a digest each.
  simulator().set_scenario(sim::Scenario::happy(other));
  json swap = invoke("download_agent", {{"url", kBase + "inst-4711/download"}});
  ASSERT_TRUE(swap.contains("ok")) << swap;
  // The agent's file now holds what the second download brought.
  std::ofstream{agent["ok"].get<std::string>(), std::ios::binary | std::ios::trunc} << other;

  // The path is one this process returned, so the call is not turned away by name and gets as far
  // as the root step, whose refusal comes back as exit code 1 instead of an "err". The bytes now
  // in the file were downloaded by this process as well, but under the other path, which shows
  // that a digest counts only for its own path.
  EXPECT_EQ(invoke("install_agent", {{"deviceId", "dev-desk"}, {"agentPath", agent["ok"]}}),
            json({{"ok", 1}}));
  // A refused installation leaves no trace: no device id, neither package installed and no further
  // copy in the directories searched.
  EXPECT_FALSE(fs::exists(device_id));
  EXPECT_NE(status("kaldo-demo-agent"), "installed");
  EXPECT_NE(status("kaldo-test-agent-swap"), "installed");
  EXPECT_EQ(copies(), copies_before);

  // The same bytes go in under the path they were downloaded to, so the refusal above was due to
  // the pairing and not to the package.
  EXPECT_EQ(invoke("install_agent", {{"deviceId", "dev-desk"}, {"agentPath", swap["ok"]}}),
            json({{"ok", 0}}));
  EXPECT_EQ(e2e::read_file(device_id), "dev-desk");
  EXPECT_EQ(status("kaldo-test-agent-swap"), "installed");
  EXPECT_EQ(copies(), copies_before);
  // Removes the test package again; the exit code 0 confirms that it really was installed.
  EXPECT_EQ(e2e::run_program({"/usr/bin/dpkg", "-r", "kaldo-test-agent-swap"}, {}).exit_code, 0);
}

// Downloads report progress at the start, every 262,144 bytes and at the end.
class Download : public DesktopTest {
 protected:
  // Returns {"result": ..., "events": [...]}, where the result holds either a path or an error.
  // The listener is registered before the command starts, or the first event could be missed. The
  // error is caught inside the script so that the events seen until then still come back, and the
  // listener is taken off before returning so that it records nothing of the next download.
  json download(const std::string& url) {
    return must(session_->await_js(R"JS(
      const events = [];
      const unlisten = await window.__KALDO__.listen('download-progress', (e) => events.push(e.payload));
      let result;
      try { result = { path: await window.__KALDO__.invoke('download_agent', { url: arguments[0] }) }; }
      catch (error) { result = { error: error.message }; }
      await unlisten();
      return { result, events };
    )JS",
                                   json::array({url})))["ok"];
  }
  // Searches recursively because a download lies in a directory of its own below downloads_, not
  // directly in it.
  std::vector<fs::path> downloaded_files() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(downloads_)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    return files;
  }
};

// Builds the list in the form in which the page receives it. Starting from json::array() makes an
// empty list [] and not null, which would not equal the page's empty array.
json events(std::initializer_list<std::pair<std::uint64_t, json>> list) {
  json out = json::array();
  for (const auto& [downloaded, total] : list)
    out.push_back({{"downloaded", downloaded}, {"total", total}});
  return out;
}

// The first event says 0, the last the whole size; in between at least one step apart. How the
// body is cut into chunks on the way decides the exact values.
void expect_progress(const json& got, std::uint64_t size, const json& total) {
  // An assertion that fails here leaves only this helper, not the calling test. It has to come
  // first, because front() and back() need elements.
  ASSERT_GE(got.size(), 2u) << got;
  EXPECT_EQ(got.front(), json({{"downloaded", 0}, {"total", total}}));
  EXPECT_EQ(got.back(), json({{"downloaded", size}, {"total", total}}));
  std::uint64_t last = 0;
  // Covers the events strictly between the first and the last. The last is left out because the
  // remainder may be smaller than a step: 1,000,000 bytes with a step at 786,432 leave 213,568.
  for (std::size_t i = 1; i + 1 < got.size(); ++i) {
    std::uint64_t downloaded = got[i]["downloaded"];
    EXPECT_GE(downloaded - last, 262'144u) << got;
    EXPECT_EQ(got[i]["total"], total);
    last = downloaded;
  }
  // The bound is three steps, 786,432 bytes. A download of 1,000,000 bytes that reported nothing
  // in between would leave last at 0 and fail, while one of 100,000 bytes passes without a middle
  // event.
  EXPECT_LT(size - last, 2 * 262'144u + 262'144u) << "a step was not reported: " << got;
}

TEST_F(Download, ReportsProgressByBytes) {
  struct Case {
    std::string name;
    sim::Reply reply;
    std::uint64_t size;
    json total;
    std::optional<std::size_t> events;  // when the chunking cannot change it
    std::string file_name;
  };
  // A body of exactly 262,144 bytes in one piece gives three events: 0, the step, and the end with
  // the same count again. With 100,000 bytes no step is reached, so two remain. A chunked reply
  // announces no length, hence the null total. The file name comes from Content-Disposition, with
  // kaldo-agent.pkg when that header is not sent.
  const Case cases[] = {
      {"100,000 bytes", {.generated_size = 100'000}, 100'000, 100'000, 2, "kaldo-agent.pkg"},
      {"exactly one step",
       {.generated_size = 262'144, .chunk_size = 262'144},
       262'144,
       262'144,
       3,
       "kaldo-agent.pkg"},
      {"chunked",
       {.headers = {{"Content-Disposition", "attachment; filename=agent.rpm"}},
        .generated_size = 1'000'000,
        .chunked = true},
       1'000'000,
       nullptr,
       std::nullopt,
       "agent.rpm"},
      {"4 MiB", {.generated_size = 4 << 20}, 4 << 20, 4 << 20, std::nullopt, "kaldo-agent.pkg"},
  };
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scenario = sim::Scenario::happy(agent_package());
    scenario.download = c.reply;
    simulator().set_scenario(scenario);
    json outcome = download(kBase + "inst-4711/download");
    ASSERT_TRUE(outcome["result"].contains("path")) << outcome;
    fs::path path = outcome["result"]["path"].get<std::string>();
    EXPECT_EQ(path.filename(), c.file_name);
    // Two levels up from the file is the download directory, so exactly one directory lies between
    // them.
    EXPECT_EQ(path.parent_path().parent_path(), downloads_);
    EXPECT_EQ(fs::file_size(path), c.size);
    expect_progress(outcome["events"], c.size, c.total);
    if (c.events) {
      EXPECT_EQ(outcome["events"].size(), *c.events) << outcome["events"];
    }
  }
}

TEST_F(Download, FailuresInTheirOrder) {
  open();
  struct Case {
    std::string name;
    sim::Reply reply;
    std::string error_start;
    bool file_left;
    json events;
  };
  // Sent in slow 64 KiB pieces so that the steps fall on known counts.
  sim::Reply dropped{.generated_size = 5 << 20,
                     .chunk_delay = std::chrono::milliseconds{20},
                     .drop_after = (1 << 20) + 100'000};
  // The connection drops after 1,048,576 + 100,000 = 1,148,576 bytes. The last full step before
  // that is the fourth, 4 times 262,144 = 1,048,576; the fifth at 1,310,720 is never reached, and
  // a broken download sends no closing event. Failures that come before the body report no event
  // at all.
  const Case cases[] = {
      {"404", {.status = 404}, "Download fehlgeschlagen: HTTP 404 Not Found", false, json::array()},
      {"redirect loop", {.redirect = "/loop"}, "Download fehlgeschlagen: ", false, json::array()},
      {"dropped after 1 MiB", dropped, "Download abgebrochen: ", true,
       events({{0, 5 << 20},
               {262144, 5 << 20},
               {524288, 5 << 20},
               {786432, 5 << 20},
               {1048576, 5 << 20}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, since the checks below look at everything in it.
    // It is created again at once because the program keeps running and stores its next download
    // there.
    fs::remove_all(downloads_);
    fs::create_directories(downloads_);
    auto scenario = sim::Scenario::happy(agent_package());
    scenario.download = c.reply;
    // The path redirects to itself, so following it can only end when the program gives up.
    scenario.extra["/loop"] = {.redirect = "/loop"};
    simulator().set_scenario(scenario);
    json outcome = download(kBase + "inst-4711/download");
    ASSERT_TRUE(outcome["result"].contains("error")) << outcome;
    // rfind with position 0 tests for a prefix. The rest of the message is left open, as it
    // describes the cause in words this test does not fix.
    EXPECT_EQ(outcome["result"]["error"].get<std::string>().rfind(c.error_start, 0), 0u) << outcome;
    EXPECT_EQ(outcome["events"], c.events);
    auto files = downloaded_files();
    EXPECT_EQ(!files.empty(), c.file_left);
    if (c.file_left) {
      // The part that arrived stays on disk, to the last byte received and not merely to the last
      // step reported.
      EXPECT_EQ(fs::file_size(files[0]), (1u << 20) + 100'000u);
    } else {
      EXPECT_TRUE(fs::is_empty(downloads_)) << "no directory either";
    }
  }
}

// Every hop must be on the HTTP bridge's allow-list; a refused one is never contacted.
TEST_F(Download, FollowsOnlyRedirectsOnTheAllowList) {
  open();
  // This is the simulator's own test listener, reached by address and port. It has an answer ready
  // for /elsewhere, so an empty request log shows that the program refused the URL and not that
  // nobody was there.
  const std::string off_list =
      "https://127.0.0.1:" + std::to_string(simulator().port("test")) + "/elsewhere";
  const std::string other_service =
      std::string{"https://"} + KALDO_TEST_HOST_TEST + "/device/v1/deviceinstaller/moved";
  const std::string download_target = "/device/v1/deviceinstaller/inst-4711/download";
  const json refused = {
      {"error", "Download fehlgeschlagen: url not allowed on the configured scope: " + off_list}};
  struct Case {
    std::string name;
    std::string url;
    std::optional<std::string> redirect;
    json result;                        // null: the download succeeds
    std::vector<std::string> requests;  // listener and target, in order
  };
  // In the first case the log holds the request to the permitted URL but nothing for the
  // redirect's target. In the second it stays empty, because the very first URL is checked too.
  // The third crosses from one service host to the other, which is allowed and leaves one entry on
  // each listener.
  const Case cases[] = {
      {"redirect off the list",
       kBase + "inst-4711/download",
       off_list,
       refused,
       {"prod " + download_target}},
      {"first URL off the list", off_list, std::nullopt, refused, {}},
      {"redirect to another service origin",
       kBase + "inst-4711/download",
       other_service,
       nullptr,
       {"prod " + download_target, "test /device/v1/deviceinstaller/moved"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloads_);
    fs::create_directories(downloads_);
    // The log is compared as a whole below, so entries from the case before have to go.
    simulator().clear_requests();
    auto scenario = sim::Scenario::happy(agent_package());
    if (c.redirect) scenario.download = {.redirect = *c.redirect};
    scenario.extra["/elsewhere"] = {.body = "elsewhere"};
    scenario.extra["/device/v1/deviceinstaller/moved"] = {.body = "moved"};
    simulator().set_scenario(scenario);
    json outcome = download(c.url);
    std::vector<std::string> seen;
    for (const auto& request : simulator().requests())
      seen.push_back(request.env + " " + request.target);
    EXPECT_EQ(seen, c.requests);
    if (c.result.is_null()) {
      ASSERT_TRUE(outcome["result"].contains("path")) << outcome;
      // The saved text is the redirect target's body, so the file was written from the last hop.
      EXPECT_EQ(e2e::read_file(outcome["result"]["path"].get<std::string>()), "moved");
    } else {
      EXPECT_EQ(outcome["result"], c.result);
      // The refusal comes before the first progress event and before a directory is made for the
      // file.
      EXPECT_EQ(outcome["events"], json::array());
      EXPECT_TRUE(fs::is_empty(downloads_));
    }
  }
}

TEST_F(Download, MissingTemporaryDirectoryFailsBeforeAnyEvent) {
  open({{"TMPDIR", (scratch_ / "missing").string()}});
  json outcome = download(kBase + "inst-4711/download");
  // The message ends in the system's own text for error 2, a path that does not exist. No event
  // precedes it, not even the one for 0 bytes, so the page sees a failure without a started
  // download.
  EXPECT_EQ(outcome["result"],
            json({{"error", "Kann Datei nicht anlegen: No such file or directory (os error 2)"}}));
  EXPECT_EQ(outcome["events"], json::array());
}

// Tests of the three commands a page request is made of: http.fetch hands out an id,
// http.fetch_send returns the head, and http.fetch_read_body returns the body. The later two find
// the request by that id.
class HttpBridge : public DesktopTest {
 protected:
  // One request through every step of the bridge: {"ok": {status, headers, body}} or {"err":
  // message}.
  json fetch(const std::string& url, const std::string& method = "GET",
             const json& headers = json::array()) {
    // A rejection in any of the three steps ends the script and becomes the "err" answer, so
    // callers see the message but not which step it came from.
    return must(session_->await_js(R"JS(
      const [url, method, headers] = arguments;
      const rid = await window.__KALDO__.invoke('http.fetch', { url, method, headers });
      const head = await window.__KALDO__.invoke('http.fetch_send', { rid });
      const body = await window.__KALDO__.invoke('http.fetch_read_body', { rid });
      return { status: head.status, headers: head.headers, body };
    )JS",
                                   json::array({url, method, headers})));
  }
  // Gives entries such as "GET /device/v1/deviceinstaller/ABCD" in the order in which the
  // simulator recorded them, which lets a test compare the whole traffic at once.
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
  ASSERT_EQ(simulator().requests().size(), 1u);
  EXPECT_EQ(simulator().requests()[0].header("accept"), "application/json");

  // Cleared once for all that follows: the count at the end covers the three refused URLs as well
  // as the redirect.
  simulator().clear_requests();
  // Each URL breaks the rule in a different way: the right server by its address instead of its
  // name, the right host over plain http, and a foreign host.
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
  // The single request is the lookup that answered with the redirect. Neither the three refused
  // URLs nor the redirect's target added one.
  EXPECT_EQ(simulator().requests().size(), 1u);
}

// Service answers are a few hundred bytes; a body beyond 4 MiB is refused while it is read,
// announced or not, and is never held whole.
TEST_F(HttpBridge, BodiesAreCappedAtFourMebibytes) {
  auto& session = open();
  constexpr std::size_t kCap = 4 << 20;
  // Only the length travels back through the session, not megabytes of text. The id is returned
  // with it because the error message names it. Method and headers are left out of the call, so
  // both have to be optional.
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
  // The limit is 4,194,304 bytes, and a body of exactly that size still passes. One byte more
  // fails with an announced length and without one. The last reply announces 4 GiB but breaks off
  // after 8 MiB, so a reader that went on past the cap would end with a different error.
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
    json outcome = must(session.await_js(read_length, json::array({kBase + "big"})))["ok"];
    // The head is answered before the body is read, so the status is 200 even when the body is
    // then refused.
    EXPECT_EQ(outcome["status"], 200) << outcome;
    if (c.fits) {
      // JavaScript counts UTF-16 units; the body is plain ASCII, so its length equals the number
      // of bytes.
      EXPECT_EQ(outcome["length"], kCap) << outcome;
    } else {
      EXPECT_EQ(outcome["error"],
                "the body of request " + outcome["rid"].dump() + " is larger than 4 MiB")
          << outcome;
    }
  }
}

TEST_F(HttpBridge, EncodedDotSegmentsStayAsSent) {
  open();
  simulator().clear_requests();
  // URL parsers commonly take %2E for a dot, which would turn the path with %2E%2E into
  // /device/v1/. The answers are ignored; what counts is the target that was sent, including the
  // upper or lower case of the hex digits.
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
  const std::string token_error =
      "invalid args `method` for command `http.fetch`: not an HTTP method token: ";
  // A method with line breaks would otherwise write header lines of its own into the request. The
  // message shows it quoted and with control characters escaped, so the raw strings here contain a
  // backslash and a letter, while the É stays as it is. CONNECT and trace are well-formed tokens
  // and fail a second check, which ignores case.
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
  EXPECT_EQ(targets(), std::vector<std::string>{}) << "nothing may reach the service";
  // A method the service does not expect still goes out as it stands.
  auto scenario = sim::Scenario::happy(agent_package());
  scenario.extra["/device/v1/deviceinstaller/patched"] = {.body = "patched"};
  simulator().set_scenario(scenario);
  // Shows that the check is about form and a few forbidden names, not a fixed list of known
  // methods.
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
  const Case cases[] = {
      {300, {300, "choose"}}, {301, {200, "target"}}, {302, {200, "target"}},
      {303, {200, "target"}}, {305, {305, "choose"}}, {306, {306, "choose"}},
      {307, {200, "target"}}, {308, {200, "target"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto scenario = sim::Scenario::happy(agent_package());
    // The reply always carries both a Location and a body, so the answer tells what happened:
    // "target" with 200 if the redirect was followed, "choose" with the first status if not.
    scenario.extra["/device/v1/deviceinstaller/moved"] = {
        .status = c.status, .headers = {{"Location", kBase + "target"}}, .body = "choose"};
    scenario.extra["/device/v1/deviceinstaller/target"] = {.body = "target"};
    simulator().set_scenario(scenario);
    json answer = fetch(kBase + "moved");
    ASSERT_TRUE(answer.contains("ok")) << answer;
    EXPECT_EQ(json::array({answer["ok"]["status"], answer["ok"]["body"]}), c.expected) << answer;
  }
}

// The head answers the send; the body comes only when read, and a request that is never read
// is released by a cancel or when the page goes away.
TEST_F(HttpBridge, BodiesAreReadOnDemandAndCanBeDropped) {
  auto& session = open();
  auto scenario = sim::Scenario::happy(agent_package());
  // A body that breaks off, one that never arrives, and one that trickles.
  scenario.extra["/device/v1/deviceinstaller/broken"] = {.generated_size = 1 << 20,
                                                         .drop_after = 1000};
  scenario.extra["/device/v1/deviceinstaller/stalled"] = {.head_delay =
                                                              std::chrono::milliseconds{5000}};
  // At 1,024 bytes every 200 ms the 1 MiB body would take over three minutes, so it is certain to
  // be unfinished when the cancel arrives.
  scenario.extra["/device/v1/deviceinstaller/slow"] = {
      .generated_size = 1 << 20, .chunk_delay = std::chrono::milliseconds{200}, .chunk_size = 1024};
  simulator().set_scenario(scenario);
  // Puts the same helpers before each script. outcome() turns a rejection into a value with an err
  // member, so a script can go on after an expected failure and return it beside other results.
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

  // The head announces 1,048,576 bytes and arrives in full, although only 1,000 bytes of the body
  // follow. The send therefore succeeds and the failure appears in the read.
  json broken = run(R"JS(
    const rid = await start('broken');
    const head = await invoke('http.fetch_send', { rid });
    return [head.status, head.headers.find(([name]) => name.toLowerCase() === 'content-length'),
            (await outcome(invoke('http.fetch_read_body', { rid }))).err !== undefined];
  )JS");
  EXPECT_EQ(broken, json::array({200, {"Content-Length", "1048576"}, true}))
      << "the head comes, the body fails";

  // A cancel before the send removes the request altogether, so the send finds no such id. This
  // differs from the next case, where the send is already waiting and is told that it was
  // cancelled.
  json cancelled_before_sending = run(R"JS(
    const rid = await start('ABCD');
    await invoke('http.fetch_cancel', { rid });
    return [rid, await outcome(invoke('http.fetch_send', { rid }))];
  )JS");
  std::uint64_t rid = cancelled_before_sending[0];
  EXPECT_EQ(cancelled_before_sending[1],
            json({{"err", "request " + std::to_string(rid) + " not found"}}));

  // The send is not awaited before the cancel, as the head is held back for five seconds. Its
  // promise is already wrapped in outcome(), so the rejection is picked up whenever it comes.
  json cancelled_while_sending = run(R"JS(
    const rid = await start('stalled');
    const sent = outcome(invoke('http.fetch_send', { rid }));
    await invoke('http.fetch_cancel', { rid });
    return [rid, await sent];
  )JS");
  rid = cancelled_while_sending[0];
  EXPECT_EQ(cancelled_while_sending[1],
            json({{"err", "request " + std::to_string(rid) + " cancelled"}}));

  // The id plus 1000 stands for a request that was never made, and cancelling its body is an
  // error. Cancelling the real one succeeds and drops the request, so a later read no longer finds
  // it.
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

  // Here the read is under way when the cancel comes, so it ends with "cancelled" and not with
  // "not found".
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
  must(session.execute("location.reload();"));
  // The script below needs the API of the new document, so the test waits for that and for the
  // input field to appear, for up to 20 seconds.
  must(session.wait_until("window.__KALDO__ && document.getElementById('activation-code')", 20s));
  // The id is written into the script as a number because the old document's variables are gone
  // with it.
  EXPECT_EQ(
      run("return outcome(invoke('http.fetch_read_body', { rid: " + std::to_string(rid) + " }));"),
      json({{"err", "request " + std::to_string(rid) + " not found"}}));
}

class Sender : public DesktopTest {};

TEST_F(Sender, ThePageSeesOnlyItsApi) {
  auto& session = open();
  // Checks three things in one script: the message handler cannot be reached, the emit function is
  // not a global, and the API object has exactly two members of its own, in this order.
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
  // The log is written by the fake pkexec alone. If it does not exist at the end, no frame got
  // install_agent to ask for root.
  fs::path root_shell = scratch_ / "root-shell.log";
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
  // The case in the middle is the one where the probe really runs, since the page writes into a
  // document it may access itself; it must then find no door. For the other two the expected
  // report is the timeout's text.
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
    // The case's lines are spliced in between the set-up and the final await, so they can use the
    // names frame and probe. Comparing event.source with this frame's window keeps a late message
    // of an earlier frame from being counted.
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
    // One URL is tried in a frame and in the page itself. Frames from earlier rounds remain, as
    // the page is meant never to be replaced.
    must(
        session.execute("const f = document.createElement('iframe'); f.src = arguments[0]; "
                        "document.body.appendChild(f);"
                        "location.href = arguments[0];",
                        json::array({url})));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(must(session.url()), "kaldo://localhost/index.html");
    // The URL alone could stay the same while the document was lost; the API object shows that the
    // page is still alive behind it.
    EXPECT_EQ(must(session.execute("return typeof window.__KALDO__;")), "object");
  }
  EXPECT_TRUE(simulator().requests().empty());
}

class Opener : public DesktopTest {
 protected:
  // A desktop entry for web links whose program records the URL it was given.
  std::map<std::string, std::string> recording_browser() {
    // Builds data and configuration directories of the test's own and returns the environment that
    // points to them. It has to run before the program starts, so its result goes straight into
    // open().
    fs::path data = scratch_ / "xdg-data", config = scratch_ / "xdg-config";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    fake_tool("record-url",
              "printf '%s\\n' \"$1\" >> '" + (scratch_ / "opened.txt").string() + "'");
    // The %u in the Exec line is replaced by the URL to open, which the recording tool receives as
    // its first argument. MimeType declares the schemes the entry can handle.
    std::ofstream{data / "applications" / "kaldo-test-browser.desktop"}
        << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec="
        << (tools_ / "record-url").string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
    // Declaring a scheme does not make the entry the default, so the choice is stated here for
    // each of them.
    std::ofstream{config / "mimeapps.list"}
        << "[Default Applications]\n"
        << "x-scheme-handler/https=kaldo-test-browser.desktop\n"
        << "x-scheme-handler/http=kaldo-test-browser.desktop\n"
        << "x-scheme-handler/mailto=kaldo-test-browser.desktop\n";
    // The test's directory comes first in the search path and the system's directories follow. The
    // separate configuration directory keeps the user's own choice of browser out of the test.
    return {{"XDG_DATA_HOME", data.string()},
            {"XDG_DATA_DIRS", data.string() + ":/usr/local/share:/usr/share"},
            {"XDG_CONFIG_HOME", config.string()},
            {"DBUS_SESSION_BUS_ADDRESS", ""}};
  }
  // Tests poll this while the tool may not have run yet, and take an empty text to mean that
  // nothing was opened.
  std::string opened() { return e2e::read_file(scratch_ / "opened.txt"); }
  // A session bus of the test's own, without a file manager until add_file_manager(); returns
  // its address.
  std::string private_bus() {
    fs::path dir = scratch_ / "bus";
    fs::create_directories(dir / "services");
    // The daemon gets a configuration of its own: a socket in the scratch directory, one service
    // directory that is empty at first, and a policy that lets any client own a name and send to
    // any other.
    std::ofstream{dir / "bus.conf"}
        << "<busconfig><type>session</type><listen>unix:path=" << (dir / "socket").string()
        << "</listen><auth>EXTERNAL</auth><servicedir>" << (dir / "services").string()
        << "</servicedir><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    auto daemon = find_program("dbus-daemon");
    if (!daemon) throw Failure("dbus-daemon is not installed (Debian package dbus-daemon)");
    // --nofork keeps the daemon as the test's direct child instead of letting it detach, so that
    // its log can be read if it does not start.
    bus_.emplace(must(detail::Child::spawn(
        {.name = "dbus-daemon",
         .argv = {daemon->string(), "--nofork", "--config-file=" + (dir / "bus.conf").string()},
         .env = {"PATH=" + std::string{std::getenv("PATH")}}})));
    // The socket file is the sign that the bus is listening. The wait is at most 100 times 50 ms,
    // five seconds, and after that the test fails with the daemon's log.
    for (int i = 0; i < 100 && !fs::exists(dir / "socket"); ++i) std::this_thread::sleep_for(50ms);
    if (!fs::exists(dir / "socket"))
      throw Failure("the test's session bus did not start:\n" + bus_->log());
    return "unix:path=" + (dir / "socket").string();
  }
  // The bus starts it on the first call; it records what it was asked to show.
  void add_file_manager(const fs::path& record) {
    // The service file ties the bus name to a program, so the bus can launch it when a message for
    // that name arrives and nobody owns it yet.
    std::ofstream{scratch_ / "bus" / "services" / "org.freedesktop.FileManager1.service"}
        << "[D-BUS Service]\nName=org.freedesktop.FileManager1\nExec="
        << KALDO_TEST_FAKE_FILE_MANAGER << " " << record.string() << "\n";
    auto gdbus = find_program("gdbus");
    ASSERT_TRUE(gdbus) << "gdbus is not installed (Debian package libglib2.0-bin)";
    // The bus is already running when the service file is written, so it is told to read its
    // configuration again. The assertions here end only this helper; the caller goes on and fails
    // at its own checks.
    auto reloaded = e2e::run_program(
        {gdbus->string(), "call", "--address",
         "unix:path=" + (scratch_ / "bus" / "socket").string(), "--dest", "org.freedesktop.DBus",
         "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ReloadConfig"},
        {});
    ASSERT_EQ(reloaded.exit_code, 0) << reloaded.err;
  }
  // Held by the fixture so that the bus goes on running after private_bus() has returned; empty in
  // tests that need no bus.
  std::optional<detail::Child> bus_;
  void add_link(const std::string& id, const std::string& href, const std::string& target) {
    // The link is fixed in the top left corner above the page's own content, so a click on it
    // cannot land on something else. An empty target counts as false in the script and leaves the
    // attribute unset.
    must(session_->execute(
        "const a = document.createElement('a'); a.id = arguments[0]; a.href = arguments[1];"
        "if (arguments[2]) a.target = arguments[2]; a.textContent = 'link ' + arguments[0];"
        "a.style = 'position:fixed;top:0;left:0;z-index:99;background:#fff;padding:8px';"
        "document.body.appendChild(a);",
        json::array({id, href, target})));
  }
};

TEST_F(Opener, NewWindowLinksGoToTheSystemBrowser) {
  open(recording_browser());
  add_link("blank", "https://example.test/landing", "_blank");
  must(session_->click(must(session_->find("#blank"))));
  must(session_->wait_until("true", 100ms));
  // The browser is started as a separate process, so its record appears some time after the click;
  // the loop allows five seconds.
  for (int i = 0; i < 50 && opened().empty(); ++i) std::this_thread::sleep_for(100ms);
  // A single line also shows that the click opened the address once and not twice.
  EXPECT_EQ(opened(), "https://example.test/landing\n");
  EXPECT_EQ(must(session_->url()), "kaldo://localhost/index.html");
}

TEST_F(Opener, PlainLinksStayInTheView) {
  open(recording_browser());
  add_link("plain", "https://example.test/plain", "");
  must(session_->click(must(session_->find("#plain"))));
  // Nothing announces that a click had no effect, so the test waits a second before it looks.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(opened(), "");
  EXPECT_EQ(must(session_->url()), "kaldo://localhost/index.html");
  // Opening an address by command proves that the recording browser works in this set-up. Without
  // it, the empty record above could also come from a browser that never runs.
  EXPECT_EQ(invoke("opener.open_url", {{"url", "https://example.test/direct"}}),
            json({{"ok", nullptr}}));
  for (int i = 0; i < 50 && opened().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(opened(), "https://example.test/direct\n");
}

TEST_F(Opener, RevealsExistingFilesThroughTheFileManager) {
  fs::path file = scratch_ / "agent.deb";
  std::ofstream{file} << "package";
  open({{"DBUS_SESSION_BUS_ADDRESS", private_bus()}});
  struct Case {
    json path;
    std::string error;
  };
  // These calls are made while no file manager is on the bus, yet each gets an error about the
  // path itself. The path is therefore checked for type, absolute form and existence before the
  // bus has any say.
  const Case cases[] = {
      {"agent.deb", "path must be absolute: agent.deb"},
      {"../agent.deb", "path must be absolute: ../agent.deb"},
      {(scratch_ / "missing.deb").string(), "no such file: " + (scratch_ / "missing.deb").string()},
      {7,
       "invalid args `path` for command `opener.reveal_item_in_dir`: expected a string, found "
       "number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.dump());
    EXPECT_EQ(invoke("opener.reveal_item_in_dir", {{"path", c.path}}), json({{"err", c.error}}));
  }
  json nobody = invoke("opener.reveal_item_in_dir", {{"path", file.string()}});
  // value() returns the empty default when there is no "err", so an unexpected success fails the
  // check and is printed instead of throwing. The end of the message comes from the bus and is
  // left open.
  EXPECT_TRUE(nobody.value("err", "").starts_with("no file manager answered on the session bus: "))
      << nobody;

  fs::path shown = scratch_ / "shown.txt";
  // Added only now, while the program is running, so the failure just seen must not be remembered:
  // the next call has to ask the bus again.
  add_file_manager(shown);
  EXPECT_EQ(invoke("opener.reveal_item_in_dir", {{"path", file.string()}}),
            json({{"ok", nullptr}}));
  // The file manager receives a file URL and not a bare path, and the one line shows that it was
  // asked once.
  EXPECT_EQ(e2e::read_file(shown), "file://" + file.string() + "\n");
}

}  // namespace
}  // namespace kaldo::desktop
