// Where the program keeps its own files, and the user's Downloads folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velmora {

// $XDG_CONFIG_HOME/top.halvorin.velmora, else ~/.config/top.halvorin.velmora.
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_config_dir();
// The desktop's Downloads folder (GLib's user special folder) when it names a folder other
// than home, else ~/Downloads.
[[nodiscard]] std::expected<std::filesystem::path, std::string> downloads_dir();

}  // namespace velmora
