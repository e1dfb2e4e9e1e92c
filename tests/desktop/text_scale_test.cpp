// The wizard at the desktop's larger text sizes and by keyboard alone, driven with real X input
// (XTest through xdotool): WebKitWebDriver's pointer clicks miss their target once text is scaled.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop_fixture.hpp"

namespace kaldo::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct ScreenSize {
  int width = 0;
  int height = 0;
};

// Every visible text and control of the page (under the progress overlay: the header and the
// overlay), each brought into view on its own. Lists each one that is cut by the window or by an
// element that clips it, or that lies under something else at its centre.
constexpr std::string_view kUncovered = R"js(
const overlay = document.querySelector('[data-testid=progress-overlay]');
const ownText = e => [...e.childNodes].some(n => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
const isItem = e => ['INPUT', 'BUTTON', 'LABEL'].includes(e.tagName) || ownText(e) ||
  ['img', 'progressbar'].includes(e.getAttribute('role'));
const shown = e => e.getClientRects().length > 0 && getComputedStyle(e).visibility === 'visible';
let items = [...document.getElementById('root').querySelectorAll('*')].filter(e => isItem(e) && shown(e));
if (overlay) items = items.filter(e => overlay.contains(e) || e.closest('header'));
const name = e => e ? e.tagName.toLowerCase() + ' "' +
  (e.textContent.trim() || e.placeholder || e.getAttribute('aria-label') || '').slice(0, 48) + '"' : 'nothing';
const problems = [];
for (const e of items) {
  e.scrollIntoView({block: 'nearest', inline: 'nearest'});
  // A script can scroll what hides its overflow, and the page whose body hides it; a person cannot.
  const hidden = [document.scrollingElement];
  for (let a = e.parentElement; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.overflowY === 'hidden' || s.overflowX === 'hidden') hidden.push(a);
  }
  const scrolled = hidden.filter(a => a.scrollTop || a.scrollLeft);
  if (scrolled.length)
    problems.push(`${name(e)} shows only when a script scrolls ${scrolled.map(a => a.tagName.toLowerCase()).join(', ')}`);
  const r = e.getBoundingClientRect();
  let clip = {left: 0, top: 0, right: innerWidth, bottom: innerHeight};
  for (let a = e.parentElement; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
    const ar = a.getBoundingClientRect();
    clip = {left: Math.max(clip.left, ar.left), top: Math.max(clip.top, ar.top),
            right: Math.min(clip.right, ar.right), bottom: Math.min(clip.bottom, ar.bottom)};
  }
  if (r.left < clip.left - 1 || r.top < clip.top - 1 || r.right > clip.right + 1 || r.bottom > clip.bottom + 1)
    problems.push(`${name(e)} is cut: ${Math.round(r.left)},${Math.round(r.top)} to ` +
                  `${Math.round(r.right)},${Math.round(r.bottom)} shown within ${Math.round(clip.left)},` +
                  `${Math.round(clip.top)} to ${Math.round(clip.right)},${Math.round(clip.bottom)}`);
  const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  if (!hit || !e.contains(hit)) problems.push(`${name(e)} lies under ${name(hit)}`);
  for (const a of scrolled) a.scrollTop = a.scrollLeft = 0;
}
return problems;
)js";

class ScaledDesktopTest : public DesktopTest {
 protected:
  // The installer with the desktop's text scale `scale` ("1.25": GNOME's Large Text) on an X
  // screen of `screen`'s size, its window focused for the keyboard.
  void open_scaled(const std::string& scale, ScreenSize screen) {
    if (!xvfb_ || xvfb_->width() != screen.width || xvfb_->height() != screen.height) {
      session_.reset();
      driver_.reset();
      xvfb_.reset();
      xvfb_ = std::make_unique<Xvfb>(must(Xvfb::start(screen.width, screen.height)));
    }
    open({{"GDK_DPI_SCALE", scale}});
    const Rect window = must(session_->window_rect());
    json inner = must(session_->execute("return [innerWidth, innerHeight];"));
    // The web view zooms the whole page by the text scale: a CSS pixel is `zoom_` screen pixels.
    // Without a window manager the window has no frame; a frame would sit at the top.
    zoom_ = static_cast<double>(window.width) / inner[0].get<double>();
    origin_x_ = window.x;
    origin_y_ = window.y + window.height - static_cast<int>(inner[1].get<double>() * zoom_);
    xdotool({"mousemove", std::to_string(origin_x_ + 1), std::to_string(origin_y_ + 1)});
    xdotool({"search", "--name", "^KALDO Gerät hinzufügen$", "windowfocus", "--sync"});
  }

  std::string xdotool(std::vector<std::string> args) {
    auto program = find_program("xdotool");
    if (!program) throw Failure("xdotool is not installed (Debian package xdotool)");
    args.insert(args.begin(), program->string());
    auto result = e2e::run_program(args, {{"DISPLAY", xvfb_->display()}});
    if (result.exit_code != 0)
      throw Failure(fmt::format("xdotool {} failed: {}", args[1], result.err));
    return result.out;
  }
  void key(const std::string& name) { xdotool({"key", "--delay", "60", name}); }
  void type(const std::string& text) { xdotool({"type", "--delay", "60", text}); }

  std::string css_of(const std::string& testid) { return "[data-testid=" + testid + "]"; }
  void wait_for(const std::string& expression, std::chrono::milliseconds timeout = 20s) {
    must(session_->wait_until(expression, timeout));
  }
  void wait_for_element(const std::string& css, std::chrono::milliseconds timeout = 20s) {
    wait_for("document.querySelector(" + json(css).dump() + ")", timeout);
  }

  std::vector<std::string> uncovered() {
    return must(session_->execute(std::string{kUncovered})).get<std::vector<std::string>>();
  }

  // The screen point of the page's point (x, y).
  std::pair<std::string, std::string> on_screen(double x, double y) const {
    return {std::to_string(origin_x_ + static_cast<int>(x * zoom_)),
            std::to_string(origin_y_ + static_cast<int>(y * zoom_))};
  }

  double zoom_ = 1;
  int origin_x_ = 0;
  int origin_y_ = 0;
};

// ---------------------------------------------------------------------------------------------
struct ScaleCase {
  std::string scale;
  ScreenSize screen;
};

void PrintTo(const ScaleCase& c, std::ostream* out) {
  *out << "text scale " << c.scale << " on " << c.screen.width << "x" << c.screen.height;
}

std::string case_name(const ::testing::TestParamInfo<ScaleCase>& info) {
  std::string scale = info.param.scale;
  std::replace(scale.begin(), scale.end(), '.', '_');
  return fmt::format("Scale{}On{}x{}", scale, info.param.screen.width, info.param.screen.height);
}

class TextScale : public ScaledDesktopTest, public ::testing::WithParamInterface<ScaleCase> {
 protected:
  // Brings the element into view and clicks its centre with the X pointer when nothing lies
  // over it there; else records the failure and presses it from the page, so the later
  // screens are still seen.
  void press(const std::string& css) {
    json at = must(
        session_->execute("const e = document.querySelector(arguments[0]);"
                          "e.scrollIntoView({block: 'nearest'});"
                          "const r = e.getBoundingClientRect();"
                          "const x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;"
                          "const hit = document.elementFromPoint(x, y);"
                          "return {x, y, mine: !!hit && e.contains(hit),"
                          "        inside: x >= 0 && y >= 0 && x < innerWidth && y < innerHeight};",
                          json::array({css})));
    if (at["mine"].get<bool>() && at["inside"].get<bool>()) {
      auto [x, y] = on_screen(at["x"].get<double>(), at["y"].get<double>());
      xdotool({"mousemove", x, y, "click", "1"});
    } else {
      ADD_FAILURE() << css << " cannot be clicked at its centre";
      must(session_->execute("document.querySelector(arguments[0]).click();", json::array({css})));
    }
  }

  // The screen shows every text and control whole and uncovered; the window lies on the
  // screen. Saves the X screen's picture of the window as text-scale-S-WxH-`screen`.png.
  void check(const std::string& screen) {
    SCOPED_TRACE(screen);
    const auto& p = GetParam();
    must(session_->execute(
        "window.kaldoScrolled = [...document.querySelectorAll('*')].map(e => [e, e.scrollTop]);"));
    EXPECT_EQ(uncovered(), std::vector<std::string>{});
    const Rect window = must(session_->window_rect());
    EXPECT_TRUE(window.x >= 0 && window.y >= 0 && window.x + window.width <= p.screen.width &&
                window.y + window.height <= p.screen.height)
        << "window at " << window.x << "," << window.y << " " << window.width << "x"
        << window.height << " on a " << p.screen.width << "x" << p.screen.height << " screen";
    // Back to where the screen was before the check brought each item into view.
    must(session_->execute("window.kaldoScrolled.forEach(([e, top]) => { e.scrollTop = top; });"));
    fs::path dir = fs::path{KALDO_TEST_ARTIFACTS} / "desktop";
    fs::create_directories(dir);
    fs::path file = dir / fmt::format("text-scale-{}-{}x{}-{}.png", p.scale, p.screen.width,
                                      p.screen.height, screen);
    const Image shot = must(session_->screenshot_png(file));
    std::cout << "screenshot: " << file.string() << "\n";
    expect_brand_header(shot);
  }
};

// Each screen of a whole enrolment, with a field error, the progress overlay and a stage error on
// the way.
TEST_P(TextScale, EveryScreenShowsItsTextsAndControlsWholeAndUncovered) {
  if (::geteuid() != 0) GTEST_SKIP() << "the device-id file lives under /opt";
  fake_package_tools(true);
  open_scaled(GetParam().scale, GetParam().screen);
  check("step1");

  press(css_of("proceed"));
  wait_for_element("[role=alert]");
  check("step1-field-error");

  press("#activation-code");
  type("abcd1234efgh5678");
  press(css_of("proceed"));
  wait_for_element(css_of("confirm"));
  check("step2");

  // The activation answers late and refuses: the overlay, then the stage error.
  auto refused = sim::Scenario::happy(agent_package());
  refused.activate = {.status = 403, .head_delay = 12s};
  simulator().set_scenario(refused);
  press(css_of("confirm"));
  wait_for_element(css_of("progress-overlay"));
  check("step2-overlay");
  wait_for_element("[role=alert]", 30s);
  EXPECT_NE(must(session_->execute("return document.body.textContent;"))
                .get<std::string>()
                .find("Möchtest du es erneut versuchen?"),
            std::string::npos);
  check("step2-stage-error");

  simulator().set_scenario(sim::Scenario::happy(agent_package()));
  press(css_of("confirm"));
  wait_for_element(css_of("close"), 60s);
  check("step3");
}

INSTANTIATE_TEST_SUITE_P(
    , TextScale,
    ::testing::Values(ScaleCase{"1.0", {1920, 1080}}, ScaleCase{"1.25", {1920, 1080}},
                      ScaleCase{"1.5", {1920, 1080}}, ScaleCase{"2.0", {1920, 1080}},
                      ScaleCase{"1.0", {1366, 768}}, ScaleCase{"1.25", {1366, 768}},
                      ScaleCase{"1.5", {1366, 768}}, ScaleCase{"2.0", {1366, 768}}),
    case_name);

// ---------------------------------------------------------------------------------------------
class Keyboard : public ScaledDesktopTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // The focused element is `css`, its focus ring shows, and it lies below or right of the
  // control focused before it when `after_previous`.
  void expect_focus(const std::string& css, bool after_previous = false) {
    SCOPED_TRACE(css);
    wait_for("document.activeElement && document.activeElement.matches(" + json(css).dump() + ")",
             10s);
    json state = must(session_->execute(
        "const e = document.activeElement, s = getComputedStyle(e);"
        "const ring = (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) ||"
        "  s.boxShadow !== 'none';"
        "const r = e.getBoundingClientRect();"
        "return {ring, top: r.top, left: r.left};"));
    EXPECT_TRUE(state["ring"].get<bool>()) << "no visible focus ring";
    if (after_previous) {
      EXPECT_TRUE(state["top"].get<double>() > previous_top_ ||
                  (state["top"].get<double>() == previous_top_ &&
                   state["left"].get<double>() > previous_left_))
          << "not after the control before it on the screen";
    }
    previous_top_ = state["top"].get<double>();
    previous_left_ = state["left"].get<double>();
  }

  double previous_top_ = 0;
  double previous_left_ = 0;
};

// A whole enrolment by keyboard alone: the code, Tab and Shift+Tab, Enter and Space on buttons, a
// failed run retried, and the window closed from the last step.
TEST_P(Keyboard, EnrolsWithRealKeysAndAlwaysShowsTheFocus) {
  if (::geteuid() != 0) GTEST_SKIP() << "the device-id file lives under /opt";
  fake_package_tools(true);
  open_scaled(GetParam(), {1920, 1080});
  expect_focus("#activation-code");
  key("Return");
  wait_for_element("[role=alert]");
  expect_focus("#activation-code");
  type("abcd1234efgh5678");
  // The page takes the keys a little after the X server.
  wait_for("document.activeElement.value === 'ABCD-1234-EFGH-5678'");
  key("Tab");
  expect_focus(css_of("proceed"), true);
  key("Tab");
  expect_focus(css_of("cancel"), true);
  key("shift+Tab");
  expect_focus(css_of("proceed"));
  key("space");
  wait_for_element(css_of("confirm"));
  expect_focus(css_of("confirm"));
  key("Tab");
  expect_focus(css_of("back"), true);
  key("shift+Tab");
  expect_focus(css_of("confirm"));

  auto refused = sim::Scenario::happy(agent_package());
  refused.activate = {.status = 403};
  simulator().set_scenario(refused);
  key("Return");
  wait_for_element("[role=alert]", 30s);
  expect_focus(css_of("confirm"));

  simulator().set_scenario(sim::Scenario::happy(agent_package()));
  key("space");
  wait_for_element(css_of("close"), 60s);
  expect_focus(css_of("close"));
  screenshot("step3-" + GetParam());
  EXPECT_EQ(e2e::read_file("/opt/KALDO/DeviceInstaller/device-id"), "dev-0815");

  key("Return");
  for (int i = 0; i < 100 && !driver_->children().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(driver_->children().empty()) << "Enter on the last button closes the window";
}

// Where even the grown window is too small, the upper group scrolls; a keyboard reaches it with
// Tab and scrolls it with the arrow keys, as a mouse wheel would.
TEST_F(Keyboard, AGroupThatScrollsTakesTheFocusAndScrollsWithTheArrowKeys) {
  if (::geteuid() != 0) GTEST_SKIP() << "the device-id file lives under /opt";
  fake_package_tools(true);
  open_scaled("2.0", {1366, 768});
  expect_focus("#activation-code");
  // The field the step is for is in view from the start, not only after scrolling.
  EXPECT_TRUE(
      must(session_->execute(
               "const f = document.getElementById('activation-code').getBoundingClientRect();"
               "const t = document.querySelector('[data-testid=screen-top]')"
               "  .getBoundingClientRect();"
               "const hit = document.elementFromPoint((f.left + f.right) / 2, (f.top + f.bottom) / "
               "2);"
               "return f.top >= t.top - 1 && f.bottom <= t.bottom + 1 && hit !== null &&"
               "  hit.id === 'activation-code';"))
          .get<bool>())
      << "the code field lies outside the visible part of its step";
  type("abcd1234efgh5678");
  wait_for("document.activeElement.value === 'ABCD-1234-EFGH-5678'");
  key("Return");
  wait_for_element(css_of("confirm"));
  expect_focus(css_of("confirm"));
  const std::string top = "document.querySelector('[data-testid=screen-top]')";
  ASSERT_TRUE(must(session_->execute("return " + top + ".scrollHeight > " + top + ".clientHeight;"))
                  .get<bool>())
      << "step 2 fits at this size: the case shows nothing";
  key("shift+Tab");
  expect_focus(css_of("screen-top"));
  for (int i = 0; i < 6; ++i) key("Down");
  wait_for(top + ".scrollTop > 0", 10s);
  key("Tab");
  expect_focus(css_of("confirm"));
  screenshot("keyboard-scroll-2.0-1366x768-step2");
}

INSTANTIATE_TEST_SUITE_P(, Keyboard, ::testing::Values("1.0", "2.0"), [](const auto& info) {
  return info.param == "1.0" ? "AtTextScale1" : "AtTextScale2";
});

}  // namespace
}  // namespace kaldo::desktop
