// Owning pointers for GLib, GObject and WebKit handles that outlive one scope: members, and
// handles handed from one thread to another. Within one scope g_autoptr and g_autofree do this.
#pragma once

#include <glib-object.h>

#include <memory>

namespace kaldo::shell {

template <auto Release>
struct ReleaseWith {
  template <typename T>
  void operator()(T* handle) const noexcept {
    Release(handle);
  }
};

// A handle given back with `Release`, e.g. Owned<WebKitScriptMessageReply,
// webkit_script_message_reply_unref>.
template <typename T, auto Release>
using Owned = std::unique_ptr<T, ReleaseWith<Release>>;

// One reference to a GObject.
template <typename T>
using GObjectPtr = Owned<T, g_object_unref>;

}  // namespace kaldo::shell
