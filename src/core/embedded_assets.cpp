#include "core/embedded_assets.h"

#include <brotli/decode.h>

namespace velmora::assets {

const EmbeddedAsset* find_asset(std::string_view key) {
  for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i) {
    if (kEmbeddedAssets[i].key == key)
      return &kEmbeddedAssets[i];
  }
  return nullptr;
}

std::optional<std::string> load_asset(std::string_view key) {
  const EmbeddedAsset* asset = find_asset(key);
  if (!asset)
    return std::nullopt;
  std::string out(asset->raw_size, '\0');
  std::size_t size = out.size();
  auto result = BrotliDecoderDecompress(asset->size, asset->data, &size,
                                        reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset->raw_size)
    return std::nullopt;
  return out;
}

}  // namespace velmora::assets
