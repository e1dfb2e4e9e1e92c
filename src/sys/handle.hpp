// Owning pointers for C handles (libcurl, OpenSSL, GLib, GObject, WebKit, the C library): one
// family for all of them, so that every handle is released the same way. Within one scope of
// GLib code, g_autoptr and g_autofree do the same.
#pragma once

#include <memory>

namespace kaldo::sys {

template <auto Release>
struct ReleaseWith {
  template <typename T>
  void operator()(T* handle) const noexcept {
    Release(handle);
  }
};

// A handle given back with `Release`, e.g. Owned<CURL, curl_easy_cleanup>.
template <typename T, auto Release>
using Owned = std::unique_ptr<T, ReleaseWith<Release>>;

}  // namespace kaldo::sys
