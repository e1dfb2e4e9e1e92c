// What a person sees and does with a program's first screen: the screen read back until the page's
// content is on it, then a key typed until the activation code field draws it, whatever the
// program says about either.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// A screen to read back and a keyboard to type on.
class Desk {
 public:
  virtual ~Desk() = default;
  // The whole screen, 0xRRGGBB row by row; false when it cannot be read right now.
  virtual bool grab(std::vector<std::uint32_t>& pixels, int& width, int& height) = 0;
  // Presses and releases one key the code field takes.
  virtual void type_key() = 0;
  // What the window manager does between two grabs (X: focus a newly mapped window).
  virtual void manage() {}
  // Keys are sent at most this often; a grab and a key take their own time on top.
  virtual std::chrono::milliseconds key_interval() const = 0;
};

// The X server's screen through MIT-SHM and its keyboard through XTEST; plays the window manager
// that gives a new window the keyboard focus. One per X server, kept for the next watch.
std::shared_ptr<Desk> x_desk(const std::string& display);
// Closes the connections x_desk and DamageWatch keep, while their X server still runs: once it has
// gone, Xlib would end the driver on their next use. A server that stopped answering would make
// the close wait for good: then they are only let go.
void close_x_connections(bool server_answers = true);
// A wlroots compositor's output through grim (wlr-screencopy) and its seat through wtype
// (virtual keyboard).
std::shared_ptr<Desk> wayland_desk(const std::string& socket);

class ScreenWatch {
 public:
  // Waits until the screen holds no pixel of `rgb` (the previous program's window may still be
  // going away), then reads it back until it does; throws when it cannot watch.
  ScreenWatch(std::shared_ptr<Desk> desk, std::uint32_t rgb);
  ~ScreenWatch();
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;

  // CLOCK_MONOTONIC of the first grab that held the colour, and of the first grab after a key
  // that shows the code field's placeholder gone: the typed character is drawn. nullopt when not
  // seen within the timeout.
  std::optional<std::int64_t> first_seen(std::chrono::milliseconds timeout);
  std::optional<std::int64_t> typed(std::chrono::milliseconds timeout);

  struct Cost {
    int grabs = 0;
    double grab_ms = 0;           // wall time of one grab, on average
    int keys = 0;                 // keys sent until the field took one
    double seen_to_field_ms = 0;  // first paint -> the field's placeholder drawn
  };
  Cost cost();

 private:
  void run();

  std::shared_ptr<Desk> desk_;
  std::uint32_t rgb_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t seen_ns_ = 0;
  std::int64_t field_ns_ = 0;
  std::int64_t typed_ns_ = 0;
  Cost cost_;
};

// DAMAGE reports of the X server's root window, each batch read back where it changed: the
// earlier way of taking the first paint, kept to compare with the screen read back as a whole.
class DamageWatch {
 public:
  DamageWatch(const std::string& display, std::uint32_t rgb);
  ~DamageWatch();
  DamageWatch(const DamageWatch&) = delete;
  DamageWatch& operator=(const DamageWatch&) = delete;

  // The first report after the watch began, and the report whose batch first held the colour.
  std::optional<std::int64_t> first_change(std::chrono::milliseconds timeout);
  std::optional<std::int64_t> first_seen(std::chrono::milliseconds timeout);

 private:
  void run();
  bool grab_has_colour(int x, int y, int width, int height);

  struct Impl;
  Impl* x_ = nullptr;
  std::uint32_t rgb_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t first_change_ns_ = 0;
  std::int64_t seen_ns_ = 0;
};

}  // namespace bench
