#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kaldo::net {

// One trusted root certificate within tls_roots_der().
struct TlsRoot {
  std::uint32_t offset;
  std::uint32_t size;
  bool with_trust_settings;  // it came as a "TRUSTED CERTIFICATE" (DER with OpenSSL's trust data)
};

// The trusted root certificates, compiled in at build time as DER, one after the other.
std::span<const TlsRoot> tls_roots();
const unsigned char* tls_roots_der();

// The same roots as PEM text, for a TLS library that reads nothing else; made on first use.
const std::string& tls_roots_pem();

}  // namespace kaldo::net
