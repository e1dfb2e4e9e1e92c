/*
 * Computes the SHA-256 and the byte count of a package that arrives in pieces, on one OpenSSL
 * context that the hasher owns. create() sets the context up, update() takes the pieces in file
 * order, and finish() comes last and turns the result into hex. An OpenSSL failure comes back as a
 * German message.
 */
#include "install/package_digest.hpp"

#include <fmt/format.h>
#include <openssl/err.h>

#include <array>

namespace kaldo::install {
namespace {

// OpenSSL's reason for the failed call, e.g. a provider without SHA-256.
std::string failure() {
  std::array<char, 256> reason{};
  unsigned long code = ERR_get_error();
  // Drops what else is queued, so that a later failure does not report an old reason.
  ERR_clear_error();
  if (code == 0) return "SHA-256 des Agent-Pakets nicht berechenbar";
  ERR_error_string_n(code, reason.data(), reason.size());
  return fmt::format("SHA-256 des Agent-Pakets nicht berechenbar: {}", reason.data());
}

}  // namespace

std::expected<PackageHasher, std::string> PackageHasher::create() {
  PackageHasher hasher;
  hasher.context_.reset(EVP_MD_CTX_new());
  if (!hasher.context_ || EVP_DigestInit_ex2(hasher.context_.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(failure());
  return hasher;
}

std::expected<void, std::string> PackageHasher::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1)
    return std::unexpected(failure());
  // Counted only once the hash has taken the bytes, so both cover the same input.
  size_ += bytes.size();
  return {};
}

std::expected<PackageDigest, std::string> PackageHasher::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1)
    return std::unexpected(failure());
  PackageDigest result{.size = size_};
  // Two digits a byte with a leading zero: 0x0a becomes "0a", so 32 bytes give 64 digits.
  for (unsigned int i = 0; i < length; ++i) result.sha256 += fmt::format("{:02x}", digest[i]);
  return result;
}

}  // namespace kaldo::install
