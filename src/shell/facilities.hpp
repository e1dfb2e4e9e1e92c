// The shell's facilities as the page's grants name them: each permission opens one command, and
// a facility's default set, "<name>:default", grants the permissions marked for it. Both the
// command table and the access rules read them from here.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace webshell {

struct FacilityPermission {
  std::string_view command;
  std::string_view id;
  bool in_default_set;
};

struct Facility {
  std::string_view name;
  std::span<const FacilityPermission> permissions;
};

namespace detail {

inline constexpr FacilityPermission kCorePermissions[] = {
    {"event.listen", "core:event:allow-listen", true},
    {"event.unlisten", "core:event:allow-unlisten", true},
    {"event.emit", "core:event:allow-emit", true},
    {"window.close", "core:window:allow-close", false},
    {"window.title", "core:window:allow-title", true},
    {"window.inner_size", "core:window:allow-inner-size", true},
    {"window.outer_position", "core:window:allow-outer-position", true},
    {"window.is_resizable", "core:window:allow-is-resizable", true},
    {"window.is_maximizable", "core:window:allow-is-maximizable", true},
    {"window.is_minimizable", "core:window:allow-is-minimizable", true},
    {"window.is_closable", "core:window:allow-is-closable", true},
    {"window.is_decorated", "core:window:allow-is-decorated", true},
    {"window.is_visible", "core:window:allow-is-visible", true},
    {"window.is_focused", "core:window:allow-is-focused", true},
    {"window.is_maximized", "core:window:allow-is-maximized", true},
    {"window.scale_factor", "core:window:allow-scale-factor", true},
    {"app.name", "core:app:allow-name", true},
    {"app.version", "core:app:allow-version", true},
};

inline constexpr FacilityPermission kHttpPermissions[] = {
    {"http.fetch", "http:allow-fetch", true},
    {"http.fetch_send", "http:allow-fetch-send", true},
    {"http.fetch_read_body", "http:allow-fetch-read-body", true},
    {"http.fetch_cancel", "http:allow-fetch-cancel", true},
    {"http.fetch_cancel_body", "http:allow-fetch-cancel-body", true},
};

inline constexpr FacilityPermission kOpenerPermissions[] = {
    {"opener.open_url", "opener:allow-open-url", true},
    {"opener.reveal_item_in_dir", "opener:allow-reveal-item-in-dir", true},
};

}  // namespace detail

// Events, the window and the app's identity: always there.
inline constexpr Facility kCoreFacility{"core", detail::kCorePermissions};
// The HTTP bridge and the opener: there when the host registers them.
inline constexpr Facility kHttpFacility{"http", detail::kHttpPermissions};
inline constexpr Facility kOpenerFacility{"opener", detail::kOpenerPermissions};

inline constexpr std::array kFacilities{kCoreFacility, kHttpFacility, kOpenerFacility};

}  // namespace webshell
