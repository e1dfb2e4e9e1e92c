#include "screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "proc.hpp"
#include "settings.hpp"

using namespace std::chrono_literals;

namespace bench {
namespace {

// A window that goes away between a report and the grab, or before it is focused, makes the call
// fail; that is no reason to end the driver, which Xlib's default handler would do.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

::Display* open_display(const std::string& name) {
  XSetErrorHandler(&ignore_x_error);
  // A busy X server may refuse a connection for a moment.
  for (int i = 0; i < 50; ++i) {
    if (::Display* display = XOpenDisplay(name.c_str())) return display;
    usleep(100'000);
  }
  throw std::runtime_error("the screen watch cannot connect to " + name);
}

// The watches connect once per X server and keep the connection: this Xvfb now and then leaves a
// new connection's set-up unanswered (see start_ready), and the driver's own would hang for good.
struct Connections {
  std::string server;
  ::Display* damage = nullptr;
  std::shared_ptr<Desk> desk;
};
Connections current;
Connections& connections(const std::string& server) {
  if (current.server != server) {
    // The X server before is gone with its connections; they are left as they are.
    current = Connections{.server = server};
  }
  return current;
}

class XDesk : public Desk {
 public:
  explicit XDesk(const std::string& name) : display_(open_display(name)) {
    root_ = DefaultRootWindow(display_);
    width_ = DisplayWidth(display_, DefaultScreen(display_));
    height_ = DisplayHeight(display_, DefaultScreen(display_));
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XShmQueryExtension(display_) ||
        !XTestQueryExtension(display_, &event, &error, &major, &minor)) {
      XCloseDisplay(display_);
      throw std::runtime_error("the X server lacks MIT-SHM or XTEST");
    }
    image_ = XShmCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)),
                             static_cast<unsigned>(DefaultDepth(display_, DefaultScreen(display_))),
                             ZPixmap, nullptr, &shm_, static_cast<unsigned>(width_),
                             static_cast<unsigned>(height_));
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * height_,
                        IPC_CREAT | 0600);
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    XShmAttach(display_, &shm_);
    XSync(display_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    key_ = XKeysymToKeycode(display_, XK_a);
    XSelectInput(display_, root_, SubstructureNotifyMask);
  }
  ~XDesk() override {
    XShmDetach(display_, &shm_);
    XDestroyImage(image_);
    shmdt(shm_.shmaddr);
    XCloseDisplay(display_);
  }

  bool grab(std::vector<std::uint32_t>& pixels, int& width, int& height) override {
    if (!XShmGetImage(display_, root_, image_, 0, 0, AllPlanes)) return false;
    width = width_;
    height = height_;
    pixels.resize(static_cast<std::size_t>(width_) * height_);
    for (int row = 0; row < height_; ++row) {
      const auto* line =
          reinterpret_cast<const std::uint32_t*>(image_->data + row * image_->bytes_per_line);
      std::copy(line, line + width_, pixels.begin() + static_cast<std::ptrdiff_t>(row) * width_);
    }
    return true;
  }

  void type_key() override {
    XTestFakeKeyEvent(display_, key_, True, CurrentTime);
    XTestFakeKeyEvent(display_, key_, False, CurrentTime);
    XFlush(display_);
  }

  // Without a window manager a new window gets no keyboard focus (the X server's focus follows
  // the pointer); a desktop gives it to the window that was just opened.
  void manage() override {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MapNotify && !event.xmap.override_redirect)
        XSetInputFocus(display_, event.xmap.window, RevertToPointerRoot, CurrentTime);
    }
  }

  std::chrono::milliseconds key_interval() const override { return 10ms; }

 private:
  ::Display* display_;
  Window root_ = 0;
  int width_ = 0, height_ = 0;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  KeyCode key_ = 0;
};

// Runs a tool to its end; its stdout, or nullopt when it failed.
std::optional<std::string> run_tool(std::vector<std::string> argv,
                                    const std::map<std::string, std::string>& env) {
  Pipe out = make_pipe();
  Child child = Child::spawn({.argv = std::move(argv), .env = env, .stdout_fd = out.write});
  ::close(out.write);
  std::string text;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(out.read, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out.read);
  if (child.wait().code != 0) return std::nullopt;
  return text;
}

class WaylandDesk : public Desk {
 public:
  explicit WaylandDesk(const std::string& socket) {
    env_ = base_env();
    env_["WAYLAND_DISPLAY"] = socket;
    env_["XDG_RUNTIME_DIR"] = (g.scratch / "xdg").string();
  }

  bool grab(std::vector<std::uint32_t>& pixels, int& width, int& height) override {
    auto ppm = run_tool({"/usr/bin/grim", "-t", "ppm", "-"}, env_);
    if (!ppm) return false;
    // P6, width, height, maxval, then RGB bytes.
    std::size_t at = 0;
    auto field = [&] {
      while (at < ppm->size() && std::isspace(static_cast<unsigned char>((*ppm)[at]))) ++at;
      std::size_t start = at;
      while (at < ppm->size() && !std::isspace(static_cast<unsigned char>((*ppm)[at]))) ++at;
      return ppm->substr(start, at - start);
    };
    if (field() != "P6") return false;
    width = std::atoi(field().c_str());
    height = std::atoi(field().c_str());
    if (field() != "255") return false;
    ++at;
    std::size_t count = static_cast<std::size_t>(width) * height;
    if (width <= 0 || height <= 0 || ppm->size() - at < count * 3) return false;
    pixels.resize(count);
    const auto* rgb = reinterpret_cast<const unsigned char*>(ppm->data() + at);
    for (std::size_t i = 0; i < count; ++i)
      pixels[i] = (std::uint32_t{rgb[3 * i]} << 16) | (rgb[3 * i + 1] << 8) | rgb[3 * i + 2];
    return true;
  }

  // Not waited for: the next grab overlaps the key, as the next X grab overlaps an XTEST key.
  void type_key() override {
    std::erase_if(keys_, [](Child& key) { return key.wait_for(0ms).has_value(); });
    keys_.push_back(Child::spawn({.argv = {"/usr/bin/wtype", "a"}, .env = env_}));
  }

  std::chrono::milliseconds key_interval() const override { return 10ms; }

 private:
  std::map<std::string, std::string> env_;
  std::vector<Child> keys_;
};

// The code field's placeholder (`--placeholder`); no other part of the page has this grey, and
// it goes as soon as the field holds a character.
constexpr std::uint32_t kPlaceholder = 0x9ca3af;
// The placeholder's glyphs at 1× hold some 400 pixels of it, anti-aliasing included.
constexpr int kPlaceholderDrawn = 100;

bool near(std::uint32_t pixel, std::uint32_t rgb, int tolerance) {
  for (int shift = 0; shift < 24; shift += 8) {
    int a = static_cast<int>((pixel >> shift) & 0xff), b = static_cast<int>((rgb >> shift) & 0xff);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}

}  // namespace

void close_x_connections(bool server_answers) {
  if (server_answers) {
    if (current.damage != nullptr) XCloseDisplay(current.damage);
    current = Connections{};
  } else {
    // Closing waits for the server; what it held goes with the process.
    new Connections(std::move(current));
    current = Connections{};
  }
}

std::shared_ptr<Desk> x_desk(const std::string& display) {
  Connections& c = connections(display);
  if (!c.desk) c.desk = std::make_shared<XDesk>(display);
  return c.desk;
}

std::shared_ptr<Desk> wayland_desk(const std::string& socket) {
  return std::make_shared<WaylandDesk>(socket);
}

ScreenWatch::ScreenWatch(std::shared_ptr<Desk> desk, std::uint32_t rgb)
    : desk_(std::move(desk)), rgb_(rgb) {
  std::vector<std::uint32_t> pixels;
  int width = 0, height = 0;
  for (int i = 0;; ++i) {
    desk_->manage();
    if (desk_->grab(pixels, width, height) &&
        std::none_of(pixels.begin(), pixels.end(),
                     [&](std::uint32_t p) { return (p & 0xffffff) == rgb_; }))
      break;
    if (i == 250)
      throw std::runtime_error("the colour stays on the screen before the program starts");
    usleep(20'000);
  }
  thread_ = std::thread([this] { run(); });
}

ScreenWatch::~ScreenWatch() {
  stop_ = true;
  thread_.join();
}

void ScreenWatch::run() {
  std::vector<std::uint32_t> pixels;
  int width = 0, height = 0;
  int placeholder_drawn = 0;
  std::int64_t grab_ns = 0, last_key = 0;
  while (!stop_) {
    desk_->manage();
    std::int64_t before = now_ns();
    if (!desk_->grab(pixels, width, height)) {
      usleep(2'000);
      continue;
    }
    // The pixels were on the screen by the end of the grab, and not at the end of the last one.
    std::int64_t at = now_ns();
    grab_ns += at - before;
    std::lock_guard lock{mutex_};
    ++cost_.grabs;
    cost_.grab_ms = static_cast<double>(grab_ns) / cost_.grabs / 1e6;
    if (seen_ns_ == 0 && std::any_of(pixels.begin(), pixels.end(),
                                     [&](std::uint32_t p) { return (p & 0xffffff) == rgb_; })) {
      seen_ns_ = at;
      changed_.notify_all();
    }
    if (seen_ns_ != 0) {
      auto placeholder = static_cast<int>(std::count_if(
          pixels.begin(), pixels.end(), [](std::uint32_t p) { return near(p, kPlaceholder, 6); }));
      if (field_ns_ == 0 && placeholder >= kPlaceholderDrawn) {
        field_ns_ = at;
        placeholder_drawn = placeholder;
        cost_.seen_to_field_ms = static_cast<double>(field_ns_ - seen_ns_) / 1e6;
      } else if (field_ns_ != 0 && placeholder * 4 < placeholder_drawn) {
        typed_ns_ = at;
        changed_.notify_all();
        return;  // the program is measured on without the watch's load
      }
    }
    // Keys only once the field is on the screen: typing earlier is not what a person does.
    if (field_ns_ != 0 && at - last_key >= desk_->key_interval().count() * 1'000'000) {
      desk_->type_key();
      last_key = now_ns();
      ++cost_.keys;
    } else {
      usleep(2'000);
    }
  }
}

// A timeout changes nothing, so the caller may ask again later; once the colour has been seen, the
// same time is returned on every call.
std::optional<std::int64_t> ScreenWatch::first_seen(std::chrono::milliseconds timeout) {
  std::unique_lock lock{mutex_};
  if (!changed_.wait_for(lock, timeout, [&] { return seen_ns_ != 0; })) return std::nullopt;
  return seen_ns_;
}

std::optional<std::int64_t> ScreenWatch::typed(std::chrono::milliseconds timeout) {
  std::unique_lock lock{mutex_};
  if (!changed_.wait_for(lock, timeout, [&] { return typed_ns_ != 0; })) return std::nullopt;
  return typed_ns_;
}

ScreenWatch::Cost ScreenWatch::cost() {
  std::lock_guard lock{mutex_};
  return cost_;
}

struct DamageWatch::Impl {
  Display* display = nullptr;
  Window root = 0;
  int width = 0, height = 0;
  int damage_event = 0;
  Damage damage = 0;
};

DamageWatch::DamageWatch(const std::string& display, std::uint32_t rgb) : x_(new Impl), rgb_(rgb) {
  Connections& c = connections(display);
  if (c.damage == nullptr) {
    try {
      c.damage = open_display(display);
    } catch (...) {
      delete x_;
      throw;
    }
  }
  x_->display = c.damage;
  int error_base = 0;
  if (!XDamageQueryExtension(x_->display, &x_->damage_event, &error_base)) {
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
  for (int i = 0; grab_has_colour(0, 0, x_->width, x_->height); ++i) {
    if (i == 250) {
      XDamageDestroy(x_->display, x_->damage);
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
    XDamageDestroy(x_->display, x_->damage);
    delete x_;
    throw std::runtime_error("pipe failed");
  }
  thread_ = std::thread([this] { run(); });
}

DamageWatch::~DamageWatch() {
  [[maybe_unused]] ssize_t n = write(wake_[1], "x", 1);
  thread_.join();
  XDamageDestroy(x_->display, x_->damage);
  XSync(x_->display, False);
  delete x_;
  close(wake_[0]);
  close(wake_[1]);
}

bool DamageWatch::grab_has_colour(int x, int y, int width, int height) {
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

void DamageWatch::run() {
  pollfd fds[2] = {{ConnectionNumber(x_->display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
  bool seen = false;
  while (true) {
    if (XPending(x_->display) == 0) {
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if (XPending(x_->display) == 0) continue;
    }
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

std::optional<std::int64_t> DamageWatch::first_change(std::chrono::milliseconds timeout) {
  std::unique_lock lock{mutex_};
  if (!changed_.wait_for(lock, timeout, [&] { return first_change_ns_ != 0; })) return std::nullopt;
  return first_change_ns_;
}

std::optional<std::int64_t> DamageWatch::first_seen(std::chrono::milliseconds timeout) {
  std::unique_lock lock{mutex_};
  if (!changed_.wait_for(lock, timeout, [&] { return seen_ns_ != 0; })) return std::nullopt;
  return seen_ns_;
}

}  // namespace bench
