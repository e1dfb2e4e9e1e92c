#pragma once

#include "lib/shell/access.hpp"
#include "lib/shell/shell.hpp"

namespace kaldo::shell {

// "http.fetch" {url, method, headers: [[name, value]...], body?} -> {status, headers, body}.
// Every URL, each redirect hop included, must be on the allow-list; a refused URL is never
// contacted. Runs the request off the main thread.
void http_fetch(Invocation& call, const AccessRules& access);

}  // namespace kaldo::shell
