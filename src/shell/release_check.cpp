#include "shell/release_check.h"

#include "core/app.h"
#include "core/app_state.h"
#include "core/build_settings.h"
#include "core/host_messages.h"
#include "platform/blocking.h"
#include "platform/http_client.h"
#include "platform/opener.h"
#include "util/unicode_text.h"
#include "util/url.h"
#include "util/user_message.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace velmora {

namespace {

constexpr std::string_view kCurrentVersion = build_settings::kVersion;

std::int64_t version_part(std::string_view part) {
  if (part.starts_with('+')) {
    part.remove_prefix(1);
    if (part.starts_with('-') || part.starts_with('+'))
      return 0;
  }
  if (part.empty())
    return 0;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size())
    return 0;
  return value;
}

std::vector<std::int64_t> version_parts(std::string_view version) {
  std::vector<std::int64_t> parts;
  for (;;) {
    std::size_t dot = version.find('.');
    parts.push_back(version_part(version.substr(0, dot)));
    if (dot == std::string_view::npos)
      return parts;
    version.remove_prefix(dot + 1);
  }
}

std::string setting(const char* name, std::string_view fallback) {
  if (const char* v = std::getenv(name); v && *v)
    return v;
  return std::string(fallback);
}

nlohmann::json update_message(const std::string& version, const std::string& notes) {
  nlohmann::json m = nlohmann::json::object();
  m["type"] = "update-available";
  m["latestVersion"] = version;
  m["currentVersion"] = std::string(kCurrentVersion);
  m["notes"] = notes;
  return m;
}

struct ReleaseInfo {
  std::string version;  // without leading v and V
  std::string notes;
};

// A release document is a few kilobytes; a reply larger than this is not one, and no more of
// it is read.
constexpr std::size_t kReleaseBodyLimit = 1024 * 1024;
constexpr std::string_view kUndecodableBody = "error decoding response body";

std::expected<ReleaseInfo, std::string> read_release(const HttpResponse& response,
                                                     const std::string& body) {
  if (response.status < 200 || response.status > 299) {
    return std::unexpected("HTTP " + std::to_string(response.status));
  }
  nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded())
    return std::unexpected(std::string(kUndecodableBody));
  ReleaseInfo info;
  if (document.is_object()) {
    if (auto it = document.find("tag_name"); it != document.end() && it->is_string()) {
      info.version = it->get<std::string>();
    }
  }
  std::size_t letters = info.version.find_first_not_of("vV");
  info.version.erase(0, letters == std::string::npos ? info.version.size() : letters);
  info.notes = std::string(kDefaultReleaseNotes);
  if (document.is_object()) {
    if (auto it = document.find("body"); it != document.end() && it->is_string()) {
      info.notes = it->get<std::string>();
    }
  }
  return info;
}

}  // namespace

std::string release_api_url() {
  return setting("VELMORA_RELEASE_API_URL", build_settings::kReleaseApiUrl);
}
std::string site_url() {
  return setting("VELMORA_SITE_URL", build_settings::kSiteUrl);
}

bool is_newer_version(std::string_view release, std::string_view current) {
  if (release.empty())
    return false;
  auto a = version_parts(release);
  auto b = version_parts(current);
  std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t x = i < a.size() ? a[i] : 0;
    std::int64_t y = i < b.size() ? b[i] : 0;
    if (x != y)
      return x > y;
  }
  return false;
}

Task<void> check_for_update(App& app, AppState& state, bool manual) {
  HttpRequest request;
  request.url = release_api_url();
  request.headers = {{"User-Agent", "Velmora/" + std::string(kCurrentVersion)}};
  std::string body;
  bool too_large = false;
  request.on_body = [&body, &too_large](std::string_view chunk) {
    if (chunk.size() > kReleaseBodyLimit - body.size()) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  std::expected<ReleaseInfo, std::string> release = std::unexpected(std::string());
  if (!state.http_client) {
    release = std::unexpected(std::string("HTTP client unavailable"));
  } else {
    auto response = co_await state.http_client->send(std::move(request));
    if (too_large) {
      release = std::unexpected(std::string(kUndecodableBody) +
                                ": the reply is larger than a release document can be");
    } else if (!response) {
      release = std::unexpected(response.error().message);
    } else {
      release = read_release(*response, body);
    }
  }

  if (!release) {
    if (manual)
      emit_toast(app, "检查更新失败：" + format_user_message(release.error()), ToastKind::error);
    co_return;
  }
  if (!is_newer_version(release->version, kCurrentVersion)) {
    if (manual)
      emit_toast(app, "当前已是最新版本", ToastKind::info);
    co_return;
  }
  {
    auto slot = co_await state.latest_version.lock();
    *slot = release->version;
  }
  emit_host_message(app, update_message(release->version, release->notes));
}

Task<void> run_update_check_task(App& app) {
  auto state = app.state();
  if (!state)
    co_return;
  co_await check_for_update(app, *state, /*manual=*/false);
}

void spawn_update_check(App& app) {
  app.spawn(run_update_check_task(app));
}

std::expected<std::string, std::string> build_site_download_url() {
  static const std::string expected_host = [] {
    auto parsed = parse_url(build_settings::kSiteUrl);
    return parsed ? parsed->host : std::string();
  }();
  std::string address = site_url();
  auto parsed = parse_url(address);
  if (!parsed || parsed->scheme != "https" || expected_host.empty() ||
      parsed->host != expected_host) {
    return std::unexpected(std::string(kSiteUrlInvalid));
  }
  return address;
}

Task<std::expected<void, std::string>> open_url_in_browser(Runtime& runtime, std::string address) {
  auto parsed = parse_url(address);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    co_return std::unexpected(std::string(kOnlyHttpAddresses));
  }
  std::string normalised = parsed->href();
  auto work = [normalised = std::move(normalised)] {
    return opener_result(run_opener({"--", normalised}));
  };
  co_return co_await run_blocking(runtime, std::move(work));
}

}  // namespace velmora
