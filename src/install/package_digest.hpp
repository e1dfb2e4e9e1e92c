// The digest of an agent package as it was downloaded: root installs only a copy with exactly
// these bytes.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sys/handle.hpp"

namespace kaldo::install {

struct PackageDigest {
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;

  bool operator==(const PackageDigest&) const = default;
};

// A downloaded package: its file and the digest of the bytes that went into it.
struct DownloadedPackage {
  std::string path;
  PackageDigest digest;
};

// Hashes a package piece by piece as it arrives. The error is a German message.
class PackageHasher {
 public:
  static std::expected<PackageHasher, std::string> create();

  std::expected<void, std::string> update(std::string_view bytes);
  std::expected<PackageDigest, std::string> finish();

 private:
  PackageHasher() = default;

  sys::Owned<EVP_MD_CTX, EVP_MD_CTX_free> context_;
  std::uint64_t size_ = 0;
};

}  // namespace kaldo::install
