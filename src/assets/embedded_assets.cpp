#include "assets/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

#include "sys/handle.hpp"

namespace kaldo::assets {

const Asset* find_asset(const AssetSet& set, std::string_view path) {
  const auto it = std::ranges::find(set.assets, path, &Asset::path);
  return it == set.assets.end() ? nullptr : &*it;
}

std::optional<std::string> decompress(const Asset& asset) {
  if (asset.data == nullptr) return std::nullopt;
  sys::Owned<BrotliDecoderState, BrotliDecoderDestroyInstance> decoder{
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)};
  if (!decoder) return std::nullopt;
  std::string out(asset.size, '\0');
  std::size_t available_in = asset.compressed_size;
  const std::uint8_t* next_in = asset.data;
  std::size_t available_out = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  // The output buffer is exactly `size` long: a stream that wants more room, ends early or is
  // followed by further bytes is not what the generator wrote.
  const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                    &available_out, &next_out, nullptr);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || available_out != 0)
    return std::nullopt;
  return out;
}

}  // namespace kaldo::assets
