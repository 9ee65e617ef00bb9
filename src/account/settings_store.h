// Writing settings.json.
#pragma once

#include "core/settings.h"

#include <expected>
#include <filesystem>
#include <string>

namespace velmora {

// Replaces the file with the pretty-printed object of baseUrl, username and debugPort (two
// spaces of indentation, one final line feed). The error is the atomic write's text.
std::expected<void, std::string> save_settings(const Settings& settings,
                                               const std::filesystem::path& path);

}  // namespace velmora
