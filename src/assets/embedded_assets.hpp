// Files compiled into the executable by the embed-assets generator, and how to read them back.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kaldo::assets {

struct Asset {
  std::string_view path;       // "/index.html", "/assets/index-AbC123.js", ...
  std::string_view mime_type;  // ready for a Content-Type header
  const unsigned char* data;   // Brotli stream
  std::size_t compressed_size;
  std::size_t size;  // of the decompressed content
};

struct AssetSet {
  std::span<const Asset> assets;  // sorted by path
  // CSP hash source of the script ("'sha256-<base64>'"), several separated by blanks, or empty.
  std::string_view script_hash;
};

// Lookup by exact path; nullptr if absent.
const Asset* find_asset(const AssetSet& set, std::string_view path);

// The original content; std::nullopt when the stored data does not decode to exactly `size` bytes.
std::optional<std::string> decompress(const Asset& asset);

}  // namespace kaldo::assets
