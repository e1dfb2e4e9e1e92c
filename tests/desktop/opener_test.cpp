// Links and files handed to the desktop: new-window links to the system browser, files revealed
// through the file manager.
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "desktop_fixture.hpp"

namespace kaldo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Opener : public DesktopTest {
 protected:
  // A desktop entry for web links whose program records the URL it was given.
  std::map<std::string, std::string> recording_browser() {
    fs::path data = scratch_ / "xdg-data", config = scratch_ / "xdg-config";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    fake_tool("record-url",
              "printf '%s\\n' \"$1\" >> '" + (scratch_ / "opened.txt").string() + "'");
    std::ofstream{data / "applications" / "kaldo-test-browser.desktop"}
        << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec="
        << (tools_ / "record-url").string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
    std::ofstream{config / "mimeapps.list"}
        << "[Default Applications]\n"
        << "x-scheme-handler/https=kaldo-test-browser.desktop\n"
        << "x-scheme-handler/http=kaldo-test-browser.desktop\n"
        << "x-scheme-handler/mailto=kaldo-test-browser.desktop\n";
    return {{"XDG_DATA_HOME", data.string()},
            {"XDG_DATA_DIRS", data.string() + ":/usr/local/share:/usr/share"},
            {"XDG_CONFIG_HOME", config.string()},
            {"DBUS_SESSION_BUS_ADDRESS", ""}};
  }
  std::string opened() { return e2e::read_file(scratch_ / "opened.txt"); }
  // A session bus of the test's own, without a file manager until add_file_manager(); returns
  // its address.
  std::string private_bus() {
    fs::path dir = scratch_ / "bus";
    fs::create_directories(dir / "services");
    std::ofstream{dir / "bus.conf"}
        << "<busconfig><type>session</type><listen>unix:path=" << (dir / "socket").string()
        << "</listen><auth>EXTERNAL</auth><servicedir>" << (dir / "services").string()
        << "</servicedir><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    auto daemon = find_program("dbus-daemon");
    if (!daemon) throw Failure("dbus-daemon is not installed (Debian package dbus-daemon)");
    bus_.emplace(must(detail::Child::spawn(
        {.name = "dbus-daemon",
         .argv = {daemon->string(), "--nofork", "--config-file=" + (dir / "bus.conf").string()},
         .env = {"PATH=" + std::string{std::getenv("PATH")}}})));
    for (int i = 0; i < 100 && !fs::exists(dir / "socket"); ++i) std::this_thread::sleep_for(50ms);
    if (!fs::exists(dir / "socket"))
      throw Failure("the test's session bus did not start:\n" + bus_->log());
    return "unix:path=" + (dir / "socket").string();
  }
  // The bus starts it on the first call; it records what it was asked to show.
  void add_file_manager(const fs::path& record) {
    std::ofstream{scratch_ / "bus" / "services" / "org.freedesktop.FileManager1.service"}
        << "[D-BUS Service]\nName=org.freedesktop.FileManager1\nExec="
        << KALDO_TEST_FAKE_FILE_MANAGER << " " << record.string() << "\n";
    auto gdbus = find_program("gdbus");
    ASSERT_TRUE(gdbus) << "gdbus is not installed (Debian package libglib2.0-bin)";
    auto reloaded = e2e::run_program(
        {gdbus->string(), "call", "--address",
         "unix:path=" + (scratch_ / "bus" / "socket").string(), "--dest", "org.freedesktop.DBus",
         "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ReloadConfig"},
        {});
    ASSERT_EQ(reloaded.exit_code, 0) << reloaded.err;
  }
  std::optional<detail::Child> bus_;
  void add_link(const std::string& id, const std::string& href, const std::string& target) {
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
  for (int i = 0; i < 50 && opened().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(opened(), "https://example.test/landing\n");
  EXPECT_EQ(must(session_->url()), "kaldo://localhost/index.html");
}

TEST_F(Opener, PlainLinksStayInTheView) {
  open(recording_browser());
  add_link("plain", "https://example.test/plain", "");
  must(session_->click(must(session_->find("#plain"))));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(opened(), "");
  EXPECT_EQ(must(session_->url()), "kaldo://localhost/index.html");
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
  EXPECT_TRUE(nobody.value("err", "").starts_with("no file manager answered on the session bus: "))
      << nobody;

  fs::path shown = scratch_ / "shown.txt";
  add_file_manager(shown);
  EXPECT_EQ(invoke("opener.reveal_item_in_dir", {{"path", file.string()}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(e2e::read_file(shown), "file://" + file.string() + "\n");
}

}  // namespace
}  // namespace kaldo::desktop
