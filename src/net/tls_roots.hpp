#pragma once

#include <string_view>

namespace kaldo::net {

// The trusted root certificates (PEM), compiled in at build time.
std::string_view tls_roots_pem();

}  // namespace kaldo::net
