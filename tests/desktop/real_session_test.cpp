// The desktop as people run it: a user who is not root, a Wayland compositor (sway on its headless
// backend, no X server), the real pkexec asking the real polkitd on a system bus of the test's own,
// and the real apt-get and dpkg installing the agent.
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "../e2e/harness.hpp"
#include "../lib/webdriver.hpp"

namespace kaldo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "kaldo-tester";
const fs::path kDeviceId = "/opt/KALDO/DeviceInstaller/device-id";
const fs::path kRootCopies = "/var/cache/kaldo-device-installer";
const std::string kCode = "abcd1234efgh5678";
// The wizard's window, 480 x 640; its header is 64 px high in the brand colour.
constexpr std::size_t kWindowArea = 480 * 640;
const Image::Pixel kBrand{0x01, 0x52, 0x39};

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

std::expected<fs::path, std::string> program(const std::string& name, const std::string& package) {
  if (auto found = find_program(name)) return *found;
  return std::unexpected(name + " is not installed (Debian package " + package + ")");
}

struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

std::optional<User> user_named(const char* name) {
  if (const passwd* entry = ::getpwnam(name))
    return User{entry->pw_uid, entry->pw_gid, entry->pw_dir};
  return std::nullopt;
}

// The test's user, made when missing and left for later runs.
std::expected<User, std::string> test_user() {
  if (auto user = user_named(kUser)) return *user;
  auto made = e2e::run_program({"/usr/sbin/useradd", "--create-home", "--user-group", "--shell",
                                "/bin/sh", "--comment", "KALDO desktop test", kUser},
                               {});
  if (made.exit_code != 0)
    return std::unexpected("useradd " + std::string{kUser} + ": " + made.err);
  if (auto user = user_named(kUser)) return *user;
  return std::unexpected(std::string{"no passwd entry for "} + kUser + " after useradd");
}

// A directory of `uid`'s alone.
std::optional<std::string> private_dir(const fs::path& dir, uid_t uid, gid_t gid) {
  std::error_code error;
  fs::remove_all(dir, error);
  if (::mkdir(dir.c_str(), 0700) != 0) return os_error("mkdir " + dir.string());
  if (::chown(dir.c_str(), uid, gid) != 0) return os_error("chown " + dir.string());
  return std::nullopt;
}

std::optional<std::string> bind(const fs::path& source, const fs::path& target) {
  std::error_code error;
  fs::create_directories(target, error);
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return os_error("bind-mounting " + source.string() + " over " + target.string());
  return std::nullopt;
}

// A missing mount point is made as the installer makes its own directories: root's alone.
std::optional<std::string> tmpfs(const fs::path& target, const std::string& mode) {
  if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST)
    return os_error("mkdir " + target.string());
  if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("mode=" + mode).c_str()) !=
      0)
    return os_error("mounting a private " + target.string());
  return std::nullopt;
}

// Waits until `ready` holds while `child` lives.
std::optional<std::string> wait_for(const detail::Child& child, const std::string& what,
                                    const std::function<bool()>& ready) {
  for (int i = 0; i < 600; ++i) {
    if (ready()) return std::nullopt;
    if (!child.running())
      return what + " " + child.exit_description() + "; its output:\n" + child.log();
    std::this_thread::sleep_for(100ms);
  }
  return what + " not ready within 60 s; its output:\n" + child.log();
}

// A binary PPM (P6, maxval 255), as grim writes it.
std::expected<Image, std::string> parse_ppm(const std::string& data) {
  std::size_t at = 0;
  auto token = [&]() {
    while (at < data.size() && std::isspace(static_cast<unsigned char>(data[at]))) ++at;
    std::size_t start = at;
    while (at < data.size() && !std::isspace(static_cast<unsigned char>(data[at]))) ++at;
    return data.substr(start, at - start);
  };
  if (token() != "P6") return std::unexpected("not a binary PPM");
  Image image;
  try {
    image.width = std::stoi(token());
    image.height = std::stoi(token());
    if (token() != "255") return std::unexpected("PPM with another depth than 8 bits");
  } catch (const std::exception&) {
    return std::unexpected("PPM header unreadable");
  }
  ++at;  // the one whitespace before the pixels
  const std::size_t size = static_cast<std::size_t>(image.width) * image.height * 3;
  if (image.width <= 0 || image.height <= 0 || data.size() - std::min(at, data.size()) != size)
    return std::unexpected("PPM of " + std::to_string(data.size()) + " bytes does not hold " +
                           std::to_string(image.width) + "x" + std::to_string(image.height));
  image.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
  return image;
}

class RealSession : public e2e::SimulatorTest {
 public:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;  // SetUp() skips
    if (auto error = start_session()) {
      suite_error_ = *error;
      return;
    }
    SimulatorTest::SetUpTestSuite();
  }

  static void TearDownTestSuite() {
    SimulatorTest::TearDownTestSuite();
    sway_.reset();
    bus_.reset();
    std::error_code error;
    if (!base_.empty()) fs::remove_all(base_, error);
  }

 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "a private system bus and a user of the test's own need root";
    SimulatorTest::SetUp();
    if (HasFatalFailure()) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    user_tmp_ = base_ / (std::string{info->name()} + "-tmp");
    if (auto error = private_dir(user_tmp_, user_.uid, user_.gid)) FAIL() << *error;
    remove_agent();
    std::error_code error;
    fs::remove_all("/opt/KALDO", error);
    for (const auto& entry : fs::directory_iterator(kRootCopies, error))
      fs::remove_all(entry, error);
  }

  void TearDown() override {
    if (session_ && HasFailure()) screen("failure");
    session_.reset();
    if (driver_ && HasFailure())
      std::cerr << "--- driver and browser ---\n" << driver_->log() << "\n";
    driver_.reset();
    if (polkitd_ && HasFailure()) std::cerr << "--- polkitd ---\n" << polkitd_->log() << "\n";
    polkitd_.reset();
    remove_agent();
    SimulatorTest::TearDown();
  }

  static void remove_agent() { e2e::run_program({"/usr/bin/dpkg", "-r", "kaldo-demo-agent"}, {}); }

  // polkitd on the test's bus with one rule: the test's user may run programs as root through
  // pkexec, or may not. The rule logs each question it answers.
  void start_polkit(bool allow) {
    std::ofstream{rules_ / "10-kaldo-test.rules", std::ios::trunc}
        << "polkit.addRule(function(action, subject) {\n"
        << "  if (action.id != 'org.freedesktop.policykit.exec' || subject.user != '" << kUser
        << "') return polkit.Result.NOT_HANDLED;\n"
        << "  polkit.log('kaldo-test: ' + action.lookup('program') + ' for ' + subject.user);\n"
        << "  return polkit.Result." << (allow ? "YES" : "NO") << ";\n"
        << "});\n";
    auto child = detail::Child::spawn(
        {.name = "polkitd", .argv = {"/usr/lib/polkit-1/polkitd"}, .env = {"PATH=/usr/bin:/bin"}});
    ASSERT_TRUE(child) << "polkitd: " << child.error();
    polkitd_.emplace(std::move(*child));
    auto error = wait_for(*polkitd_, "polkitd", [this] {
      return polkitd_->log().find("Acquired the name org.freedesktop.PolicyKit1") !=
             std::string::npos;
    });
    ASSERT_FALSE(error) << *error;
  }

  // What polkitd's rule was asked; a program that did not go through it leaves nothing.
  std::string polkit_questions() {
    std::string asked;
    for (const auto& line : e2e::lines(polkitd_->log()))
      if (auto at = line.find("kaldo-test: "); at != std::string::npos)
        asked += line.substr(at) + "\n";
    return asked;
  }

  // Runs a program as the test's user with the environment of their session and nothing of the
  // test's, except what its launcher adds (`inherit`: WebKitWebDriver's inspector address).
  std::vector<std::string> as_user(std::vector<std::string> argv, bool inherit = false) {
    std::vector<std::string> all{"/usr/bin/setpriv", "--reuid=" + std::to_string(user_.uid),
                                 "--regid=" + std::to_string(user_.gid), "--init-groups",
                                 "/usr/bin/env"};
    if (!inherit) all.emplace_back("-i");
    all.insert(all.end(), {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                           "HOME=" + user_.home, std::string{"USER="} + kUser,
                           std::string{"LOGNAME="} + kUser, "XDG_RUNTIME_DIR=" + runtime_.string(),
                           "WAYLAND_DISPLAY=" + wayland_display_, "TMPDIR=" + user_tmp_.string()});
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  }

  // The installer's window, started as the test's user by WebKitWebDriver on the compositor. The
  // driver is root's and keeps out of the user's runtime directory: its dconf would take it over.
  void open_wizard() {
    driver_.emplace(must(WebDriverServer::start_without_x({{"WAYLAND_DISPLAY", wayland_display_},
                                                           {"XDG_RUNTIME_DIR", ""},
                                                           {"GDK_BACKEND", "wayland"},
                                                           {"DISPLAY", ""}})));
    auto argv = as_user({KALDO_TEST_INSTALLER}, true);
    session_.emplace(must(Session::create(*driver_, argv.front(),
                                          std::vector<std::string>(argv.begin() + 1, argv.end()),
                                          json::object(), 60s)));
    must(session_->set_timeouts(120s));
    must(session_->wait_until("window.__KALDO__ && document.getElementById('activation-code')",
                              60s));
  }

  void wait_for_page(const std::string& expression, std::chrono::milliseconds timeout = 30s) {
    must(session_->wait_until(expression, timeout));
  }
  Element el(const std::string& css) { return must(session_->find(css)); }
  std::string text(const std::string& css) { return must(session_->element_text(el(css))); }

  // Lookup, activation and download, up to the wizard's install.
  void through_confirm_step() {
    must(session_->send_keys(el("#activation-code"), kCode + std::string{keys::enter}));
    wait_for_page("document.querySelector('[data-testid=confirm]')");
    EXPECT_EQ(text("[data-testid=step-indicator]"), "Schritt 2 von 3");
    must(session_->click(el("[data-testid=confirm]")));
  }

  // The compositor's whole screen as grim takes it, once it has stopped changing (or after a few
  // tries: a caret blinks), saved under the test artifacts.
  Image screen(const std::string& step) {
    Image shot;
    for (int i = 0; i < 10; ++i) {
      auto taken = e2e::run_program(as_user({"/usr/bin/grim", "-t", "ppm", "-"}), {});
      if (taken.exit_code != 0) {
        ADD_FAILURE() << "grim: " << taken.err;
        return shot;
      }
      auto image = parse_ppm(taken.out);
      if (!image) {
        ADD_FAILURE() << "grim: " << image.error();
        return shot;
      }
      if (*image == shot) break;
      shot = std::move(*image);
      std::this_thread::sleep_for(300ms);
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path file =
        fs::path{KALDO_TEST_ARTIFACTS} / "session" /
        (std::string{info->test_suite_name()} + "." + info->name() + "-" + step + ".png");
    fs::create_directories(file.parent_path());
    if (auto saved = save_png(shot, file); !saved)
      ADD_FAILURE() << "saving " << file << ": " << saved.error();
    else
      std::cout << "screenshot: " << file.string() << "\n";
    return shot;
  }

  // The wizard's header is on the screen.
  static void expect_window(const Image& shot) {
    EXPECT_GE(shot.count(kBrand, {.x = 0, .y = 0, .width = shot.width, .height = shot.height}),
              480u * 48)
        << "the brand-coloured header of the window is not on the screen";
  }

  static void expect_installed() {
    auto state = e2e::run_program(
        {"/usr/bin/dpkg-query", "-W", "-f=${db:Status-Status} ${Version}", "kaldo-demo-agent"}, {});
    EXPECT_EQ(state.out, "installed 1.0") << state.err;
    struct stat info {};
    ASSERT_EQ(::lstat(kDeviceId.c_str(), &info), 0) << os_error(kDeviceId.string());
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, 0u) << "the device id belongs to root";
    EXPECT_EQ(e2e::read_file(kDeviceId), "dev-0815");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(kRootCopies)) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<std::string>{}) << "root's copy of the package is gone";
  }

  // The user downloaded into a directory of their own that nobody else can enter.
  void expect_users_download() {
    std::vector<fs::path> dirs;
    for (const auto& entry : fs::directory_iterator(user_tmp_))
      if (entry.path().filename().string().starts_with("kaldo-agent-"))
        dirs.push_back(entry.path());
    ASSERT_EQ(dirs.size(), 1u) << "one download directory in " << user_tmp_;
    struct stat info {};
    ASSERT_EQ(::lstat(dirs[0].c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, user_.uid);
  }

  std::size_t count(const std::string& target_suffix) {
    std::size_t n = 0;
    for (const auto& request : simulator().requests()) n += request.target.ends_with(target_suffix);
    return n;
  }

  fs::path user_tmp_;
  std::optional<detail::Child> polkitd_;
  std::optional<WebDriverServer> driver_;
  std::optional<Session> session_;

  static User user_;
  static fs::path base_;
  static fs::path runtime_;
  static fs::path rules_;
  static std::string wayland_display_;
  static std::unique_ptr<detail::Child> bus_;
  static std::unique_ptr<detail::Child> sway_;

 private:
  // The user, a mount namespace of the test's own with the system bus's socket directory, the
  // polkit rules, /opt and root's copies private to it, the system bus and the compositor.
  // Namespaces belong to the thread, so this runs before the simulator starts any.
  static std::optional<std::string> start_session() {
    for (auto [name, package] : {std::pair{"dbus-daemon", "dbus-daemon"},
                                 {"sway", "sway"},
                                 {"grim", "grim"},
                                 {"pkexec", "pkexec"},
                                 {"setpriv", "util-linux"}}) {
      if (auto found = program(name, package); !found) return found.error();
    }
    if (!fs::exists("/usr/lib/polkit-1/polkitd"))
      return "/usr/lib/polkit-1/polkitd is not installed (Debian package polkitd)";
    auto user = test_user();
    if (!user) return user.error();
    user_ = *user;

    char base_template[] = "/tmp/kaldo-session-XXXXXX";
    if (!::mkdtemp(base_template)) return os_error("mkdtemp");
    base_ = base_template;
    ::chmod(base_.c_str(), 0755);
    runtime_ = base_ / "runtime";
    rules_ = base_ / "rules";
    const fs::path bus_dir = base_ / "dbus";
    if (auto error = private_dir(runtime_, user_.uid, user_.gid)) return error;
    const auto polkitd = user_named("polkitd");
    if (!polkitd) return "no polkitd user (Debian package polkitd)";
    if (auto error = private_dir(rules_, polkitd->uid, 0)) return error;
    fs::create_directories(bus_dir);

    if (::unshare(CLONE_NEWNS) != 0) return os_error("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return os_error("making / private");
    // pkexec is setuid and ignores DBUS_SYSTEM_BUS_ADDRESS: the bus must be at its usual place.
    if (auto error = bind(bus_dir, "/run/dbus")) return error;
    if (auto error = bind(rules_, "/etc/polkit-1/rules.d")) return error;
    if (auto error = tmpfs("/opt", "0755")) return error;
    if (auto error = tmpfs(kRootCopies, "0700")) return error;

    auto bus = detail::Child::spawn({.name = "system-bus",
                                     .argv = {program("dbus-daemon", "").value().string(),
                                              "--system", "--nofork", "--nopidfile"},
                                     .env = {"PATH=/usr/bin:/bin"}});
    if (!bus) return "dbus-daemon: " + bus.error().text();
    bus_ = std::make_unique<detail::Child>(std::move(*bus));
    if (auto error = wait_for(*bus_, "the system bus (dbus-daemon --system)",
                              [] { return fs::exists("/run/dbus/system_bus_socket"); }))
      return error;

    const fs::path config = base_ / "sway.config";
    std::ofstream{config} << "xwayland disable\noutput HEADLESS-1 mode 1920x1080\n";
    ::chmod(config.c_str(), 0644);
    auto sway = detail::Child::spawn(
        {.name = "sway",
         .argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_.uid),
                  "--regid=" + std::to_string(user_.gid), "--init-groups",
                  program("sway", "").value().string(), "--config", config.string()},
         .env = {"PATH=/usr/bin:/bin", "HOME=" + user_.home, "XDG_RUNTIME_DIR=" + runtime_.string(),
                 "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"},
         .own_group = true});
    if (!sway) return "sway: " + sway.error().text();
    sway_ = std::make_unique<detail::Child>(std::move(*sway));
    return wait_for(*sway_, "sway (headless)", [] {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(runtime_, error)) {
        const std::string name = entry.path().filename();
        if (name.starts_with("wayland-") && entry.is_socket()) {
          wayland_display_ = name;
          return true;
        }
      }
      return false;
    });
  }
};

User RealSession::user_;
fs::path RealSession::base_;
fs::path RealSession::runtime_;
fs::path RealSession::rules_;
std::string RealSession::wayland_display_;
std::unique_ptr<detail::Child> RealSession::bus_;
std::unique_ptr<detail::Child> RealSession::sway_;

TEST_F(RealSession, PolkitAllowsAndTheWizardInstallsTheAgent) {
  start_polkit(true);
  open_wizard();
  EXPECT_EQ(text("[data-testid=step-indicator]"), "Schritt 1 von 3");
  const Image activation = screen("1-activation");
  expect_window(activation);

  through_confirm_step();
  wait_for_page("document.querySelector('[data-testid=close]')", 300s);
  EXPECT_EQ(text("[data-testid=step-indicator]"), "Schritt 3 von 3");
  const Image success = screen("3-success");
  expect_window(success);
  EXPECT_GE(differing_pixels(activation, success) * 100, kWindowArea)
      << "less than 1 % of the window changed from step 1 to step 3";

  EXPECT_NE(polkit_questions().find("/sh for kaldo-tester"), std::string::npos)
      << "pkexec asked polkitd: " << polkit_questions();
  expect_installed();
  expect_users_download();
  EXPECT_EQ(count("/installed"), 1u);
}

TEST_F(RealSession, PolkitRefusesAndTheWizardShowsTheInstallError) {
  start_polkit(false);
  open_wizard();
  through_confirm_step();
  wait_for_page("document.querySelector('.stage-error')", 120s);
  EXPECT_EQ(text(".stage-error [role=alert]"),
            "Installation fehlgeschlagen oder bereits vorhanden.");
  expect_window(screen("2-install-refused"));

  EXPECT_NE(polkit_questions().find("/sh for kaldo-tester"), std::string::npos)
      << "pkexec asked polkitd: " << polkit_questions();
  auto state = e2e::run_program({"/usr/bin/dpkg-query", "-W", "kaldo-demo-agent"}, {});
  EXPECT_NE(state.exit_code, 0) << state.out;
  EXPECT_FALSE(fs::exists(kDeviceId));
  EXPECT_EQ(count("/download"), 1u);
  EXPECT_EQ(count("/installed"), 0u);
}

TEST_F(RealSession, TheHeadlessModeOfTheUserInstallsThroughPkexec) {
  start_polkit(true);
  auto run = e2e::run_program(as_user({KALDO_TEST_INSTALLER, "--code", kCode}), {});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(polkit_questions().find("/sh for kaldo-tester"), std::string::npos)
      << "pkexec asked polkitd: " << polkit_questions();
  expect_installed();
  expect_users_download();
  EXPECT_EQ(count("/installed"), 1u);
}

}  // namespace
}  // namespace kaldo::desktop
