#pragma once

#include <span>
#include <string>

namespace kaldo::net {

// One trusted root certificate, compiled in at build time.
struct TlsRoot {
  std::span<const unsigned char> der;
  bool with_trust_settings;  // it came as a "TRUSTED CERTIFICATE" (DER with OpenSSL's trust data)
};

// The trusted root certificates, in the order of the build's inputs.
std::span<const TlsRoot> tls_roots();

// The same roots as PEM text, for a TLS library that reads nothing else; made on first use.
const std::string& tls_roots_pem();

}  // namespace kaldo::net
