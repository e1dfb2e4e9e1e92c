// The page the shell shows and what shows it. Main thread only; the window and the view exist
// once the window is open.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace webshell {

struct Page {
  std::string origin;             // "<scheme>://localhost", or the development server's
  GtkWidget* window = nullptr;    // GTK holds the toplevel until it is destroyed, which ends us
  WebKitWebView* view = nullptr;  // held by the window

  // Whether `uri` (may be null) is a document of the page's own origin.
  bool is_own_page(const char* uri) const {
    if (uri == nullptr) return false;
    std::string_view text{uri};
    return text.size() > origin.size() && text.starts_with(origin) && text[origin.size()] == '/';
  }
};

}  // namespace webshell
