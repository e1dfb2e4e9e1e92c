#include "net/cancellation.hpp"

#include <curl/curl.h>

namespace kaldo::net {

void Cancellation::cancel() {
  // Set before the wake, so that the woken loop sees it.
  cancelled_ = true;
  std::lock_guard lock{mutex_};
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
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
