// The release check against the code host's latest-release document, and the way to the
// download page on the maker's site.
#pragma once

#include "platform/async.h"

#include <expected>
#include <string>
#include <string_view>

namespace velmora {

class App;
class Runtime;
struct AppState;

inline constexpr std::string_view kDefaultReleaseNotes = "新版已经发布，建议下载更新。";
inline constexpr std::string_view kSiteUrlInvalid = "官网下载地址无效。";
inline constexpr std::string_view kOnlyHttpAddresses = "只能打开 HTTP 或 HTTPS 地址。";

// The latest-release document's address and the maker's site: VELMORA_RELEASE_API_URL and
// VELMORA_SITE_URL when set, else the build's settings.
std::string release_api_url();
std::string site_url();

// True when `release` is newer than `current`: both split at ".", each part a signed 64-bit
// decimal (anything else 0), missing parts 0, compared from the first.
bool is_newer_version(std::string_view release, std::string_view current);

// Asks for the latest release and tells the page when it is newer. Never fails: failures are
// shown as a toast when `manual`, else dropped.
Task<void> check_for_update(App& app, AppState& state, bool manual);
// The silent check after the page is ready, as a task of its own.
Task<void> run_update_check_task(App& app);
void spawn_update_check(App& app);

// The download page: the site's https root address.
[[nodiscard]] std::expected<std::string, std::string> build_site_download_url();
// Opens an http or https address in the default browser through `open --`.
[[nodiscard]] Task<std::expected<void, std::string>> open_url_in_browser(Runtime& runtime,
                                                                         std::string address);

}  // namespace velmora
