// Owning pointers for GObject handles that outlive one scope: members, and handles handed from
// one thread to another.
#pragma once

#include <glib-object.h>

#include "sys/handle.hpp"

namespace webshell {

using kaldo::sys::Owned;

// One reference to a GObject.
template <typename T>
using GObjectPtr = Owned<T, g_object_unref>;

}  // namespace webshell
