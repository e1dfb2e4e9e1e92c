#include "net/cancellation.hpp"

#include <curl/curl.h>

namespace kaldo::net {

void Cancellation::cancel() {
  // Set before the wake, so that the woken loop sees it.
  cancelled_ = true;
  std::lock_guard lock{mutex_};
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
  if (listener_) listener_();
}

void Cancellation::set_listener(std::function<void()> on_cancel) {
  std::lock_guard lock{mutex_};
  listener_ = std::move(on_cancel);
  if (cancelled_ && listener_) listener_();
}

void Cancellation::clear_listener() {
  std::lock_guard lock{mutex_};
  listener_ = nullptr;
}

void Cancellation::attach(void* multi) {
  std::lock_guard lock{mutex_};
  multi_ = multi;
}

void Cancellation::detach(void* multi) {
  std::lock_guard lock{mutex_};
  if (multi_ == multi) multi_ = nullptr;
}

}  // namespace kaldo::net
