#pragma once

#include <string>
#include <string_view>

#include "shell/invocation.hpp"

namespace webshell {

// Schemes the opener hands to the system: http, https, mailto and tel.
bool is_opener_scheme(std::string_view uri);

// Opens the URL with the system's default handler; a failure leaves the page as it is.
void open_externally(const std::string& uri);

// "opener.reveal_item_in_dir" {path}: shows an existing file, given by its absolute path, in its
// folder through the file manager's D-Bus interface on the session bus. Main thread only; the
// answer comes when the file manager has replied.
void reveal_item_in_dir(Invocation& call);

}  // namespace webshell
