// The web assets compiled into the program, each stored as a brotli stream.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::assets {

struct EmbeddedAsset {
  std::string_view key;  // the request path, e.g. "/index.html"
  const unsigned char* data;
  std::size_t size;      // compressed
  std::size_t raw_size;  // decompressed
  std::string_view mime;
};

extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

// "'sha256-…'" of the decompressed scripts, in the order thread-delete, bridge,
// balance-overlay, usage-badge, usage-core, context-bar, shell-bridge.
extern const std::string_view kScriptHashes[7];

// The four page scripts injected into Codex, as plain texts equal to their assets.
extern const std::string_view kBridgeScript;
extern const std::string_view kBalanceOverlayScript;
extern const std::string_view kContextBarScript;
extern const std::string_view kThreadDeleteScript;

// The application logo as raw RGBA pixels (the decoded /app-logo.png).
extern const unsigned char* const kDefaultIconRgba;
extern const std::size_t kDefaultIconSize;
extern const unsigned kDefaultIconWidth;
extern const unsigned kDefaultIconHeight;

const EmbeddedAsset* find_asset(std::string_view key);
// The decompressed bytes of an asset; nullopt when there is no such key.
std::optional<std::string> load_asset(std::string_view key);

}  // namespace velmora::assets
