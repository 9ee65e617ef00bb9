// The application context the tests of the set-up use: the embedded asset table and the page
// scripts' hashes, as the program builds it.
#pragma once

#include "core/embedded_assets.h"
#include "shell/app_config.h"

namespace velmora::test {

inline AppContext embedded_app_context() {
  return generate_app_context({assets::kEmbeddedAssets, assets::kEmbeddedAssetCount},
                              {assets::kScriptHashes, 7});
}

}  // namespace velmora::test
