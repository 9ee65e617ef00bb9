// The configuration compiled into the program and its embedded asset table.
#include "shell/app_config.h"
#include "core/embedded_assets.h"
#include "support/files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <sstream>

namespace velmora {
namespace {

std::string source_file(const std::string& relative) {
  return test::read_file(std::string(VELMORA_TEST_SOURCE_DIR) + "/" + relative);
}

std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return reinterpret_cast<char*>(b64);
}

TEST(EmbeddedAssets, ElevenEntriesServedDecompressedAndEqualToTheirSources) {
  // The main page's source is the file the build joins from frontend/main-page/.
  const std::pair<const char*, const char*> entries[] = {
      {"/index.html", VELMORA_TEST_MAIN_PAGE},
      {"/payment.html", "frontend/payment.html"},
      {"/shell-bridge.js", "frontend/shell-bridge.js"},
      {"/app-logo.png", "frontend/app-logo.png"},
      {"/support-qr.png", "frontend/support-qr.png"},
      {"/inject/bridge.js", "frontend/inject/bridge.js"},
      {"/inject/balance-overlay.js", "frontend/inject/balance-overlay.js"},
      {"/inject/context-bar.js", "frontend/inject/context-bar.js"},
      {"/inject/thread-delete.js", "frontend/inject/thread-delete.js"},
      {"/inject/usage-core.js", "frontend/inject/usage-core.js"},
      {"/inject/usage-badge.js", "frontend/inject/usage-badge.js"},
  };
  ASSERT_EQ(assets::kEmbeddedAssetCount, std::size(entries));
  for (auto [key, file] : entries) {
    SCOPED_TRACE(key);
    const auto* asset = assets::find_asset(key);
    ASSERT_NE(asset, nullptr);
    auto raw = assets::load_asset(key);
    ASSERT_TRUE(raw.has_value());
    std::string expected = file[0] == '/' ? test::read_file(file) : source_file(file);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(*raw, expected);
    // Stored as a brotli stream, not as the bytes themselves.
    EXPECT_NE(std::string(reinterpret_cast<const char*>(asset->data), asset->size), expected);
  }
  EXPECT_FALSE(assets::load_asset("/missing.js").has_value());
  EXPECT_FALSE(assets::load_asset("index.html").has_value()) << "keys are request paths";
}

TEST(EmbeddedAssets, ScriptHashesInTheirOrderFromDecompressedBytes) {
  const char* order[] = {
      "/inject/thread-delete.js", "/inject/bridge.js",     "/inject/balance-overlay.js",
      "/inject/usage-badge.js",   "/inject/usage-core.js", "/inject/context-bar.js",
      "/shell-bridge.js"};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(order[i]);
    auto raw = assets::load_asset(order[i]);
    ASSERT_TRUE(raw);
    std::string expected = "'sha256-" + sha256_base64(*raw) + "'";
    EXPECT_EQ(assets::kScriptHashes[i], expected);
    EXPECT_EQ(assets::kScriptHashes[i].size(), 53u);
  }
}

TEST(EmbeddedAssets, InjectedScriptsAreAlsoCarriedAsEqualPlainTexts) {
  EXPECT_EQ(assets::kBridgeScript, *assets::load_asset("/inject/bridge.js"));
  EXPECT_EQ(assets::kBalanceOverlayScript, *assets::load_asset("/inject/balance-overlay.js"));
  EXPECT_EQ(assets::kContextBarScript, *assets::load_asset("/inject/context-bar.js"));
  EXPECT_EQ(assets::kThreadDeleteScript, *assets::load_asset("/inject/thread-delete.js"));
}

TEST(AppContext, IdentityWindowAndIcon) {
  auto context = run_context_thread();
  ASSERT_TRUE(context.has_value()) << context.error();
  const auto& c = context->config;
  EXPECT_EQ(c.product_name, "Velmora");
  EXPECT_EQ(c.identifier, "top.halvorin.velmora");
  EXPECT_EQ(c.version.major, 1u);
  EXPECT_EQ(c.version.minor, 0u);
  EXPECT_EQ(c.version.patch, 30u);
  EXPECT_TRUE(c.version.pre.empty());
  EXPECT_FALSE(c.content_security_policy);
  EXPECT_TRUE(c.global_page_api);
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Velmora Linux");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(480, 760));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(420, 620));
  EXPECT_EQ(std::tuple(w.background.r, w.background.g, w.background.b, w.background.a),
            std::tuple(245, 245, 247, 255));
  EXPECT_EQ(context->package.description,
            "Velmora macOS launcher, account, payment and conversation utility");
  EXPECT_EQ(context->capability.windows, (std::vector<std::string>{"main", "payment"}));
  EXPECT_EQ(context->icon_width, 128u);
  EXPECT_EQ(context->icon_height, 128u);
  EXPECT_EQ(context->icon_rgba.size(), 65536u);
  EXPECT_EQ(context->script_hashes.size(), 7u);
}

TEST(ParseSemver, AcceptsReleasesAndRejectsMalformedVersions) {
  auto v = parse_semver("1.0.30-beta.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->patch, 30u);
  EXPECT_EQ(v->pre, "beta.1");
  EXPECT_EQ(v->build, "build.5");
  for (const char* bad :
       {"", "1", "1.0", "1.0.", "01.0.0", "1.0.x", "1.0.0-", "1.0.0+", "a.b.c", "1..0"}) {
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace velmora
