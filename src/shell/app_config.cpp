#include "shell/app_config.h"

#include "core/build_settings.h"
#include "core/embedded_assets.h"
#include "util/file_helpers.h"

#include <pthread.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace velmora {

namespace {

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0'))
    return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    return std::nullopt;
  return v;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (v.build.empty())
      return std::unexpected("empty build metadata in " + std::string(text));
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (v.pre.empty())
      return std::unexpected("empty pre-release in " + std::string(text));
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    std::string_view piece = i < 2 ? rest.substr(0, dot) : rest;
    if (i < 2 && dot == std::string_view::npos)
      return std::unexpected("invalid version " + std::string(text));
    auto n = parse_number(piece);
    if (!n)
      return std::unexpected("invalid version " + std::string(text));
    *parts[i] = *n;
    if (i < 2)
      rest = rest.substr(dot + 1);
  }
  return v;
}

AppContext generate_app_context(std::span<const assets::EmbeddedAsset> asset_table,
                                std::span<const std::string_view> script_hashes) {
  auto version = parse_semver(build_settings::kVersion);
  if (!version)
    throw std::runtime_error(version.error());
  AppContext ctx;
  ctx.config.version = *version;
  ctx.config.windows.push_back(WindowDescription{});
  ctx.package.version = *version;
  ctx.icon_rgba = {assets::kDefaultIconRgba, assets::kDefaultIconSize};
  ctx.icon_width = assets::kDefaultIconWidth;
  ctx.icon_height = assets::kDefaultIconHeight;
  ctx.assets = asset_table;
  ctx.script_hashes = script_hashes;
  return ctx;
}

namespace {

struct ContextThreadArgs {
  std::optional<AppContext> context;
  std::string failure;
};

void* context_thread_main(void* raw) {
  auto* args = static_cast<ContextThreadArgs*>(raw);
  try {
    args->context = generate_app_context({assets::kEmbeddedAssets, assets::kEmbeddedAssetCount},
                                         {assets::kScriptHashes, 7});
  } catch (const std::exception& e) {
    args->failure = e.what();
  }
  return nullptr;
}

}  // namespace

std::expected<AppContext, std::string> run_context_thread() {
  ContextThreadArgs args;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_main, &args);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return std::unexpected("unable to create thread with 8MiB stack: " + io_error_text(rc));
  pthread_join(thread, nullptr);
  if (!args.context) {
    return std::unexpected("the generated application configuration failed during creation: " +
                           args.failure);
  }
  return std::move(*args.context);
}

}  // namespace velmora
