/*
 * Watches an X screen for drawing and records when it first changed and when a given colour first
 * appeared. The constructor connects, waits until the colour is gone from the screen, discards old
 * events and then starts a thread in run. That thread merges damage reports into one rectangle,
 * reads back just that area and publishes the times under the mutex. first_change and first_seen
 * block on the condition variable until their time is set or the timeout passes, and the
 * destructor wakes the thread through a pipe and joins it.
 */
#include "screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "proc.hpp"

namespace bench {

// The connection is used by one thread at a time: the constructor, then run, then the destructor
// after the join.
struct ScreenWatch::Impl {
  Display* display = nullptr;
  Window root = 0;
  int width = 0, height = 0;
  int damage_event = 0;
  Damage damage = 0;
};

namespace {

// A window that goes away between the damage report and the grab makes the grab fail; that is
// no reason to end the driver, which Xlib's default handler would do.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

ScreenWatch::ScreenWatch(const std::string& display, std::uint32_t rgb) : x_(new Impl), rgb_(rgb) {
  // The handler applies to the whole process, not just to this connection.
  XSetErrorHandler(&ignore_x_error);
  // A busy X server may refuse a connection for a moment.
  for (int i = 0; i < 50 && x_->display == nullptr; ++i) {
    // Up to 50 attempts with 100 ms between them, so about five seconds.
    x_->display = XOpenDisplay(display.c_str());
    if (x_->display == nullptr) usleep(100'000);
  }
  if (x_->display == nullptr) {
    delete x_;
    throw std::runtime_error("the screen watch cannot connect to " + display);
  }
  int error_base = 0;
  if (!XDamageQueryExtension(x_->display, &x_->damage_event, &error_base)) {
    XCloseDisplay(x_->display);
    delete x_;
    throw std::runtime_error("the X server has no DAMAGE extension");
  }
  x_->root = DefaultRootWindow(x_->display);
  x_->width = DisplayWidth(x_->display, DefaultScreen(x_->display));
  x_->height = DisplayHeight(x_->display, DefaultScreen(x_->display));
  // Damage on the root window reports drawing into every window on the screen, rectangle by
  // rectangle, so the screen is read only where it changed.
  x_->damage = XDamageCreate(x_->display, x_->root, XDamageReportRawRectangles);
  XSync(x_->display, False);
  // A window of the previous program may still be showing the colour and would be taken for the
  // new one. The wait is 250 pauses of 20 ms, about five seconds plus the time for the grabs.
  for (int i = 0; grab_has_colour(0, 0, x_->width, x_->height); ++i) {
    if (i == 250) {
      // A constructor that throws gets no destructor call, so the connection and x_ are released
      // by hand here, as on the other failure paths.
      XCloseDisplay(x_->display);
      delete x_;
      throw std::runtime_error("the colour stays on the screen before the program starts");
    }
    usleep(20'000);
  }
  // What was drawn before is not this program's.
  XSync(x_->display, False);
  while (XPending(x_->display) > 0) {
    XEvent event;
    XNextEvent(x_->display, &event);
  }
  if (pipe(wake_) != 0) {
    XCloseDisplay(x_->display);
    delete x_;
    throw std::runtime_error("pipe failed");
  }
  // Started last, because run uses the connection, the damage settings and the wake pipe at once.
  thread_ = std::thread([this] { run(); });
}

ScreenWatch::~ScreenWatch() {
  // The byte ends the poll in run, which otherwise waits without a limit. The connection and the
  // pipe must outlive the thread, so they are closed after the join.
  [[maybe_unused]] ssize_t n = write(wake_[1], "x", 1);
  thread_.join();
  XDamageDestroy(x_->display, x_->damage);
  XCloseDisplay(x_->display);
  delete x_;
  close(wake_[0]);
  close(wake_[1]);
}

// Cuts the area to the screen first, since XGetImage fails for a part outside it: on a screen 1280
// wide, x 1200 with width 200 is read as 80 columns. An empty area or a failed grab counts as
// colour not found.
bool ScreenWatch::grab_has_colour(int x, int y, int width, int height) {
  x = std::clamp(x, 0, x_->width);
  y = std::clamp(y, 0, x_->height);
  width = std::min(width, x_->width - x);
  height = std::min(height, x_->height - y);
  if (width <= 0 || height <= 0) return false;
  XImage* image = XGetImage(x_->display, x_->root, x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  bool found = false;
  for (int row = 0; row < height && !found; ++row) {
    if (image->bits_per_pixel == 32) {
      // With 32 bits per pixel the rows are read directly, which avoids a call per pixel; the mask
      // drops the byte that is not part of the colour.
      const auto* pixels =
          reinterpret_cast<const std::uint32_t*>(image->data + row * image->bytes_per_line);
      for (int col = 0; col < width && !found; ++col) found = (pixels[col] & 0xffffff) == rgb_;
    } else {
      for (int col = 0; col < width && !found; ++col)
        found = (XGetPixel(image, col, row) & 0xffffff) == rgb_;
    }
  }
  XDestroyImage(image);
  return found;
}

void ScreenWatch::run() {
  pollfd fds[2] = {{ConnectionNumber(x_->display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
  bool seen = false;
  while (true) {
    // Xlib may already have read events from the socket into its own queue, and poll would not
    // report those, so the queue is checked first.
    if (XPending(x_->display) == 0) {
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if (XPending(x_->display) == 0) continue;
    }
    // The bounds start inverted, so the first rectangle sets them all. A 30 by 40 area at (10, 20)
    // and a 10 by 10 area at (100, 5) merge into 10 to 110 across and 5 to 60 down.
    int left = x_->width, top = x_->height, right = 0, bottom = 0;
    bool damaged = false;
    while (XPending(x_->display) > 0) {
      XEvent event;
      XNextEvent(x_->display, &event);
      if (event.type != x_->damage_event + XDamageNotify) continue;
      const auto& area = reinterpret_cast<XDamageNotifyEvent&>(event).area;
      left = std::min<int>(left, area.x);
      top = std::min<int>(top, area.y);
      right = std::max<int>(right, area.x + area.width);
      bottom = std::max<int>(bottom, area.y + area.height);
      damaged = true;
    }
    if (!damaged) continue;
    // Taken before the grab, so the time needed to read the screen is not added to the result.
    std::int64_t at = now_ns();
    {
      std::lock_guard lock{mutex_};
      if (first_change_ns_ == 0) first_change_ns_ = at;
    }
    changed_.notify_all();
    // Once seen, the screen is not read again: the program is measured without the watch's load.
    if (seen || !grab_has_colour(left, top, right - left, bottom - top)) continue;
    seen = true;
    {
      std::lock_guard lock{mutex_};
      seen_ns_ = at;
    }
    changed_.notify_all();
  }
}

// Zero stands for not yet. The condition is checked before waiting, so a change that came before
// the call returns at once.
std::optional<std::int64_t> ScreenWatch::first_change(std::chrono::milliseconds timeout) {
  std::unique_lock lock{mutex_};
  if (!changed_.wait_for(lock, timeout, [&] { return first_change_ns_ != 0; })) return std::nullopt;
  return first_change_ns_;
}

// A timeout changes nothing, so the caller may ask again later; once the colour has been seen, the
// same time is returned on every call.
std::optional<std::int64_t> ScreenWatch::first_seen(std::chrono::milliseconds timeout) {
  std::unique_lock lock{mutex_};
  if (!changed_.wait_for(lock, timeout, [&] { return seen_ns_ != 0; })) return std::nullopt;
  return seen_ns_;
}

}  // namespace bench
