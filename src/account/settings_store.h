// Writing settings.json.
#pragma once

#include "core/settings.h"

#include <expected>
#include <filesystem>
#include <string>

namespace velmora {

// Replaces the file with the record's stored form (render_settings_record, core/records.h).
// The error is the writer's or the atomic write's text.
[[nodiscard]] std::expected<void, std::string> save_settings(const Settings& settings,
                                                             const std::filesystem::path& path);

}  // namespace velmora
