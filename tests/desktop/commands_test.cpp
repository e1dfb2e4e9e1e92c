// The installer's commands as the page calls them: their arguments checked, the hardware, and
// installing only a package that this process downloaded.
#include <unistd.h>

#include <fstream>
#include <set>

#include "shell_fixture.hpp"

namespace kaldo::desktop {
namespace {

namespace fs = std::filesystem;

class Commands : public DesktopTest {};

// A call is refused by its name, then by its arguments, and the page gets the reason as text.
TEST_F(Commands, CallsAreCheckedByNameAndArguments) {
  open();
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // The name is matched with its case. With both arguments of the wrong type, only deviceId is
  // reported. A null counts as present but of the wrong type, unlike a missing key. The last URL
  // is a proper string and is refused for what it points to.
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
    // Comparing the whole object also rules out an "ok" next to the error.
    EXPECT_EQ(invoke(c.command, c.args), json({{"err", c.error}}));
  }
}

TEST_F(Commands, CollectHardwareAnswersEachOfTwoParallelCalls) {
  auto& session = open();
  // Both calls are under way before either is awaited, so an answer given to the wrong call or
  // lost would show here. The argument `ignored` checks that unknown keys are tolerated.
  auto both = must(session.await_js(
      "const call = () => window.__KALDO__.invoke('collect_hardware', {ignored: 1});"
      "const [a, b] = await Promise.all([call(), call()]);"
      "return [Object.keys(a), Object.keys(b), a.platform, a.autopilotHardwareHash];"));
  // JSON arrays compare element by element, so this fixes the order of the keys as well as their
  // names.
  json keys = json::array(
      {"serialNumber", "biosSerialNumber", "systemName", "autopilotHardwareHash", "platform"});
  // The hardware hash is null on this platform, but its key is still there.
  EXPECT_EQ(both["ok"], json::array({keys, keys, "linux-deb", nullptr}));
}

TEST_F(Commands, InstallAgentReturnsTheExitCodeUnjudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "the device-id file lives under /opt";
  fake_package_tools(true);
  fake_tool("apt-get", "exit 100");
  open();
  json path = invoke("download_agent", {{"url", kBase + "inst-4711/download"}});
  ASSERT_TRUE(path.contains("ok")) << path;
  // A failed installation is still an answer under "ok": the exit code 100 of the fake apt-get
  // reaches the page unchanged, and the page decides what it means.
  EXPECT_EQ(invoke("install_agent", {{"deviceId", "dev-desk"}, {"agentPath", path["ok"]}}),
            json({{"ok", 100}}));
  // The device id is written even though the package tool failed.
  EXPECT_EQ(e2e::read_file("/opt/KALDO/DeviceInstaller/device-id"), "dev-desk");
}

// The root shell runs only a package that this process downloaded, named exactly as it was
// returned; whatever else the page names starts nothing.
TEST_F(Commands, InstallAgentTakesOnlyAPackageThisProcessDownloaded) {
  // The fake pkexec only logs its arguments, so this file exists as soon as anything was started
  // through it.
  fs::path root_shell = scratch_ / "root-shell.log";
  // Reports an ordinary user, so that the installation goes through pkexec even when the tests run
  // as root.
  fake_tool("id", "echo 1000");
  fake_tool("pkexec", "echo \"$*\" >> '" + root_shell.string() + "'");
  // A file that exists, so its refusal cannot come from a failed lookup.
  fs::path planted = scratch_ / "planted.deb";
  std::ofstream{planted} << "not ours";
  open();
  json downloaded = invoke("download_agent", {{"url", kBase + "inst-4711/download"}});
  ASSERT_TRUE(downloaded.contains("ok")) << downloaded;
  const std::string path = downloaded["ok"];
  const fs::path file = path;
  // For a download at /t/a/x.deb the list holds, among others, /t/a/./x.deb and /t/a//x.deb. Both
  // lead to the same file, yet are refused, because the path must match as text.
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
  // Has to come before the accepted call below, which creates the log.
  EXPECT_FALSE(fs::exists(root_shell)) << e2e::read_file(root_shell);

  // The counterpart to the refusals: the exact path does reach pkexec, which proves that the log
  // would have recorded an earlier start.
  EXPECT_EQ(invoke("install_agent", {{"deviceId", "dev-desk"}, {"agentPath", path}}),
            json({{"ok", 0}}));
  EXPECT_NE(e2e::read_file(root_shell).find(path), std::string::npos) << e2e::read_file(root_shell);
}

// The desktop runs as the user, so during pkexec's prompt any process of the user can change a
// downloaded package. Each path keeps the digest of its own download, and root installs only
// those bytes.
TEST_F(Commands, InstallAgentInstallsOnlyTheBytesThatWereDownloaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  const fs::path device_id = "/opt/KALDO/DeviceInstaller/device-id";
  // Gives an empty string for a package dpkg does not know, which also differs from "installed".
  auto status = [](const std::string& package) {
    return e2e::run_program({"/usr/bin/dpkg-query", "-W", "-f=${db:Status-Status}", package}, {})
        .out;
  };
  // Lists the entries named kaldo-install-* in both directories. One that is missing or unreadable
  // sets `error` and adds nothing.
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
  // Clears what an earlier, aborted run may have left. The exit code is not checked, since the
  // packages are usually absent.
  e2e::run_program({"/usr/bin/dpkg", "-r", "kaldo-demo-agent", "kaldo-test-agent-swap"}, {});
  fs::remove(device_id);
  // Taken as a baseline, so leftovers from elsewhere do not fail the comparisons below.
  const auto copies_before = copies();
  const std::string other =
      e2e::build_deb(scratch_, "kaldo-test-agent-swap", "Architecture: all\n");
  fake_tool("id", "echo 1000");
  // A hang fails the call instead of wedging the test.
  fake_tool("pkexec", "exec timeout 120 \"$@\"");
  open();
  json agent = invoke("download_agent", {{"url", kBase + "inst-4711/download"}});
  ASSERT_TRUE(agent.contains("ok")) << agent;
  // From here the same URL serves the other package, so the second download has its own path and
  // its own digest.
  simulator().set_scenario(sim::Scenario::happy(other));
  json swap = invoke("download_agent", {{"url", kBase + "inst-4711/download"}});
  ASSERT_TRUE(swap.contains("ok")) << swap;
  // The agent's file now holds what the second download brought.
  std::ofstream{agent["ok"].get<std::string>(), std::ios::binary | std::ios::trunc} << other;

  // The bytes now under the agent's path were downloaded by this process too, but for another
  // path. Accepting any known digest would install them; the expected result is exit code 1.
  EXPECT_EQ(invoke("install_agent", {{"deviceId", "dev-desk"}, {"agentPath", agent["ok"]}}),
            json({{"ok", 1}}));
  // The refusal leaves nothing behind: no device id, neither package installed and no extra copy.
  EXPECT_FALSE(fs::exists(device_id));
  EXPECT_NE(status("kaldo-demo-agent"), "installed");
  EXPECT_NE(status("kaldo-test-agent-swap"), "installed");
  EXPECT_EQ(copies(), copies_before);

  // The same bytes under their own path do install, so the failure above came from the mismatch
  // and not from the package.
  EXPECT_EQ(invoke("install_agent", {{"deviceId", "dev-desk"}, {"agentPath", swap["ok"]}}),
            json({{"ok", 0}}));
  EXPECT_EQ(e2e::read_file(device_id), "dev-desk");
  EXPECT_EQ(status("kaldo-test-agent-swap"), "installed");
  EXPECT_EQ(copies(), copies_before);
  // Takes the test package off the machine again.
  EXPECT_EQ(e2e::run_program({"/usr/bin/dpkg", "-r", "kaldo-test-agent-swap"}, {}).exit_code, 0);
}

}  // namespace
}  // namespace kaldo::desktop
