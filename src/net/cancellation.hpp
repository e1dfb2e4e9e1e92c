#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace kaldo::net {

// Ends a client's waiting send or body read from another thread: cancel() wakes the wait at once,
// and the call fails with "cancelled (url)". Shared by the canceller and the client that sends
// with it (HttpSettings::cancel); one client at a time.
class Cancellation {
 public:
  void cancel();
  bool cancelled() const noexcept { return cancelled_.load(); }

  // The client's side: while its multi handle (a CURLM*) is attached, cancel() wakes it. The
  // client detaches it before cleaning it up, under the same lock, so a handle that is gone is
  // never woken.
  void attach(void* multi);
  void detach(void* multi);

  // Ends a wait that is no transfer (a proxy lookup): while set, cancel() calls `on_cancel` too,
  // and setting it once cancelled calls it at once. Once clear_listener() returns it is never
  // called again.
  void set_listener(std::function<void()> on_cancel);
  void clear_listener();

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  void* multi_ = nullptr;
  std::function<void()> listener_;
};

}  // namespace kaldo::net
