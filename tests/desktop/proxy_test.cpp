// The desktop mode's requests follow the desktop's proxy settings (GNOME's, read by GLib's proxy
// resolver) when no proxy variable is set, through a real squid.
#include <fstream>
#include <thread>

#include "../e2e/squid.hpp"
#include "desktop_fixture.hpp"

namespace kaldo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProd = std::string{"https://"} + KALDO_TEST_HOST_PROD + "/";
const std::string kDev = std::string{"https://"} + KALDO_TEST_HOST_DEV + "/";

int port_of(const std::string& authority) {
  return std::stoi(authority.substr(authority.rfind(':') + 1));
}

class DesktopProxy : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (HasFailure() || IsSkipped()) return;
    service_ports_ = {port_of(KALDO_TEST_HOST_PROD), port_of(KALDO_TEST_HOST_TEST),
                      port_of(KALDO_TEST_HOST_DEV)};
    auto started = e2e::Squid::start({.ports = service_ports_});
    ASSERT_TRUE(started) << started.error();
    squid_.emplace(std::move(*started));
  }

  // One request through the page's HTTP bridge: "200 <body>" or the error.
  std::string fetch(const std::string& url) {
    json outcome = must(session_->await_js(R"JS(
      const rid = await window.__KALDO__.invoke('http.fetch', { url: arguments[0] });
      const head = await window.__KALDO__.invoke('http.fetch_send', { rid });
      return head.status + ' ' + await window.__KALDO__.invoke('http.fetch_read_body', { rid });
    )JS",
                                           json::array({url})));
    return outcome.contains("ok") ? outcome["ok"].get<std::string>()
                                  : outcome["err"].get<std::string>();
  }
  // Tunnels squid has closed since `before`; the window's requests are closed with their clients.
  std::vector<std::string> new_tunnels(const e2e::Squid& squid, std::size_t before,
                                       std::size_t expected) {
    auto seen = squid.tunnels(before + expected);
    seen.erase(seen.begin(), seen.begin() + static_cast<long>(std::min(before, seen.size())));
    return seen;
  }
  // The driver reaches the window through 127.0.0.1, and follows these settings as well.
  std::string manual(const std::string& section, int port, const std::string& extra = "") {
    return "[system/proxy]\nmode='manual'\nignore-hosts=['127.0.0.0/8']\n[system/proxy/" + section +
           "]\nhost='127.0.0.1'\nport=" + std::to_string(port) + "\n" + extra;
  }

  std::vector<int> service_ports_;
  std::optional<e2e::Squid> squid_;
};

// A lookup answer's start.
const std::string kOk = "200 {";

// Who decides the route: the variables when one is set, else the settings, whose ignore-hosts
// list goes direct. A proxy that cannot be reached fails as with the variables, naming it and not
// its password.
TEST_F(DesktopProxy, TheSettingsDecideUnlessAProxyVariableIsSet) {
  auto asking =
      e2e::Squid::start({.ports = service_ports_, .user = "kaldo", .password = "p@ss wört:1"});
  ASSERT_TRUE(asking) << asking.error();
  const int dead = e2e::closed_port();
  const std::string dead_text = "Failed to connect to 127.0.0.1 port " + std::to_string(dead);
  const std::string via_squid = manual("https", squid_->port());
  const std::string tunnel = std::string{KALDO_TEST_HOST_PROD} + " TCP_TUNNEL/200";
  const std::string with_password =
      "use-authentication=true\nauthentication-user='kaldo'\nauthentication-password='p@ss "
      "wört:1'\n";
  struct Case {
    const char* name;
    std::string settings;
    std::map<std::string, std::string> variables;
    std::string outcome;  // the start of the answer or error
    std::vector<std::string> tunnels;
    std::vector<std::string> asking_tunnels;
  };
  const Case cases[] = {
      {"no settings: direct", "", {}, kOk, {}, {}},
      {"manual: through the proxy", via_squid, {}, kOk, {tunnel}, {}},
      {"manual, the host ignored: direct",
       "[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '127.0.0.0/8']\n"
       "[system/proxy/https]\nhost='127.0.0.1'\nport=" +
           std::to_string(squid_->port()) + "\n",
       {},
       kOk,
       {},
       {}},
      {"manual with a password",
       manual("http", asking->port(), with_password),
       {},
       kOk,
       {},
       {tunnel + " kaldo"}},
      {"manual, the proxy unreachable", manual("https", dead), {}, dead_text, {}, {}},
      {"manual with a password, unreachable",
       manual("http", dead, with_password),
       {},
       dead_text,
       {},
       {}},
      {"a proxy variable wins",
       via_squid,
       {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(dead)}},
       dead_text,
       {},
       {}},
      {"NO_PROXY alone wins", via_squid, {{"NO_PROXY", "localhost"}}, kOk, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    simulator().clear_requests();
    auto env = desktop_proxy_settings(c.settings);
    for (const auto& [name, value] : c.variables) env[name] = value;
    const std::size_t before = squid_->tunnels().size();
    const std::size_t asking_before = asking->tunnels().size();
    reopen(env);
    std::string outcome = fetch(kProd + "device/v1/deviceinstaller/ABCD");
    EXPECT_EQ(outcome.rfind(c.outcome, 0), 0u) << outcome;
    EXPECT_EQ(outcome.find("p@ss"), std::string::npos) << outcome;
    EXPECT_EQ(outcome.find("p%40ss"), std::string::npos) << outcome;
    EXPECT_EQ(simulator().requests().size(), c.outcome == kOk ? 1u : 0u);
    // The window closes its connections when it ends.
    session_.reset();
    driver_.reset();
    EXPECT_EQ(new_tunnels(*squid_, before, c.tunnels.size()), c.tunnels);
    EXPECT_EQ(new_tunnels(*asking, asking_before, c.asking_tunnels.size()), c.asking_tunnels);
  }
}

// "Automatic": the PAC script, served on loopback and run by glib-networking's PAC runner on the
// session bus, sends the prod service through the proxies it names, in their order, and the rest
// direct. It is shown the service's origin only, never the path that holds the code.
TEST_F(DesktopProxy, AutomaticSettingsFollowThePacScript) {
  const int dead = e2e::closed_port();
  fs::path served = scratch_ / "pac";
  fs::create_directories(served);
  std::ofstream{served / "proxy.pac"} << "function FindProxyForURL(url, host) {\n"
                                      << "  if (url == '" << kProd << "')\n"
                                      << "    return 'PROXY 127.0.0.1:" << dead
                                      << "; PROXY 127.0.0.1:" << squid_->port() << "';\n"
                                      << "  return 'DIRECT';\n}\n";
  const int pac_port = e2e::closed_port();
  auto python = find_program("python3");
  ASSERT_TRUE(python) << "python3 is not installed";
  auto pac_server = must(
      detail::Child::spawn({.name = "pac-server",
                            .argv = {python->string(), "-m", "http.server", "--bind", "127.0.0.1",
                                     "--directory", served.string(), std::to_string(pac_port)},
                            .env = {"PATH=" + std::string{std::getenv("PATH")}}}));
  fs::path bus_dir = scratch_ / "bus";
  fs::create_directories(bus_dir);
  auto daemon = find_program("dbus-daemon");
  ASSERT_TRUE(daemon) << "dbus-daemon is not installed (Debian package dbus-daemon)";
  // The desktop's session bus, which starts the PAC runner from its installed service file.
  auto bus =
      must(detail::Child::spawn({.name = "session-bus",
                                 .argv = {daemon->string(), "--session", "--nofork",
                                          "--address=unix:path=" + (bus_dir / "socket").string()},
                                 .env = {"PATH=" + std::string{std::getenv("PATH")},
                                         "XDG_DATA_DIRS=/usr/local/share:/usr/share"},
                                 .own_group = true}));
  for (int i = 0; i < 100 && !fs::exists(bus_dir / "socket"); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(bus_dir / "socket")) << bus.log();

  auto env = desktop_proxy_settings(
      "[system/proxy]\nmode='auto'\nignore-hosts=@as []\n"
      "autoconfig-url='http://127.0.0.1:" +
      std::to_string(pac_port) + "/proxy.pac'\n");
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (bus_dir / "socket").string();
  open(env);
  for (const auto& base : {kProd, kDev}) {
    std::string outcome = fetch(base + "device/v1/deviceinstaller/ABCD");
    EXPECT_EQ(outcome.rfind(kOk, 0), 0u) << base << ": " << outcome;
  }
  EXPECT_EQ(simulator().requests().size(), 2u);
  session_.reset();
  driver_.reset();
  EXPECT_EQ(squid_->tunnels(1),
            std::vector<std::string>{std::string{KALDO_TEST_HOST_PROD} + " TCP_TUNNEL/200"})
      << "PAC runner: " << bus.log();
}

}  // namespace
}  // namespace kaldo::desktop
