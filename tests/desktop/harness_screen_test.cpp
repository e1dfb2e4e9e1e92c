// The harness's pictures: screenshots of the painted page, screen captures and the window's place.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

#include "harness_fixture.hpp"

namespace kaldo::desktop {
namespace {

namespace fs = std::filesystem;

TEST_F(DesktopHarness, ScreenshotShowsThePaintedPage) {
  auto& s = on_page();
  // A change the view has not painted yet must show all the same.
  must(s.execute("document.documentElement.style.background = 'rgb(255, 128, 0)'"));
  const fs::path file = scratch_ / "shot.png";
  const Image shot = must(s.screenshot_png(file));
  const auto window = must(s.window_rect());
  EXPECT_EQ(shot.width, window.width);
  EXPECT_EQ(shot.height, window.height);
  // Below the form only the page background shows.
  const Image::Pixel orange{255, 128, 0};
  EXPECT_EQ(shot.at(shot.width / 2, shot.height * 3 / 4), orange);

  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbuf) saved = gdk_pixbuf_new_from_file(file.c_str(), &error);
  ASSERT_NE(saved, nullptr) << error->message;
  ASSERT_EQ(gdk_pixbuf_get_width(saved), shot.width);
  ASSERT_EQ(gdk_pixbuf_get_height(saved), shot.height);
  const guchar* pixel = gdk_pixbuf_get_pixels(saved) +
                        (shot.height * 3 / 4) * gdk_pixbuf_get_rowstride(saved) +
                        (shot.width / 2) * gdk_pixbuf_get_n_channels(saved);
  EXPECT_EQ((Image::Pixel{pixel[0], pixel[1], pixel[2]}), orange);
}

TEST_F(DesktopHarness, ScreenCaptureRefusesWhatIsNotOnTheScreen) {
  struct Row {
    std::string name;
    std::string display;
    Rect area;
    std::string message;
  };
  const Row rows[] = {
      {"no such display", ":9999", {0, 0, 10, 10}, "cannot connect to the X display :9999"},
      {"empty", xvfb_->display(), {0, 0, 0, 10}, "does not lie wholly on the 1280x1024 screen"},
      {"past the right edge", xvfb_->display(), {1200, 0, 100, 10}, "100x10+1200+0"},
      {"above the top", xvfb_->display(), {0, -1, 10, 10}, "10x10+0+-1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto error = error_of(capture_screen(row.display, row.area));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, "harness");
    EXPECT_TRUE(contains(error->message, row.message));
  }
  // The whole screen of a server that shows nothing but its root window.
  const Image screen = must(capture_screen(xvfb_->display(), {0, 0, 1280, 1024}));
  EXPECT_EQ(screen.width, 1280);
  EXPECT_EQ(screen.height, 1024);
}

TEST_F(DesktopHarness, WindowRectIsTheBrowserWindow) {
  auto& s = on_page();
  const auto rect = must(s.window_rect());
  const auto outer = must(s.execute("return [screenX, screenY, outerWidth, outerHeight]"));
  EXPECT_EQ(json({rect.x, rect.y, rect.width, rect.height}), outer);
}

}  // namespace
}  // namespace kaldo::desktop
