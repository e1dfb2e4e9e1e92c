#pragma once

#include "journal/journal.hpp"
#include "shell/http_bridge.hpp"

namespace kaldo::desktop {

// The journal record of one of the page's requests. Its step comes from method and path below
// a service base URL (lookup, activation, report); the path itself, which holds the activation
// code in a lookup, never goes in, nor does the code where an error repeats it.
journal::Record exchange_record(const webshell::ExchangeEnd& end);

// The shell's observer of the page's requests: writes each one's record.
void record_exchange(const webshell::ExchangeEnd& end);

}  // namespace kaldo::desktop
