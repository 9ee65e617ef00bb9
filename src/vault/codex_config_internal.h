// What the parts of Codex's configuration share and do not export: the texts and limits every
// part uses, and the two-file write's reading of what a file held before. The public routines
// are declared in codex_config.h.
#pragma once

#include "vault/codex_config.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::codex_config_detail {

// Codex's own files are small; anything larger is not one of them.
inline constexpr std::size_t kMaxCodexFileBytes = std::size_t{16} << 20;
// The end of every failure text: nothing was changed.
inline constexpr std::string_view kUnchanged = "，未做任何改动。";

// --- the two-file write ----------------------------------------------------------------------

// What a file held before we touched it.
struct FileBefore {
  enum class State { absent, read, unreadable };
  State state = State::absent;
  std::string bytes;
  std::string error;  // why it could not be read
};

// What is at `path`: absent when nothing is there, else its bytes or why they could not be read
// (a file larger than kMaxCodexFileBytes cannot be).
FileBefore read_file_before(const std::filesystem::path& path);
// The file a path finally names: symbolic links followed (relative ones from their own
// folder), so that a write replaces the link's target and the link stays. A path that does
// not exist (or a dangling link's target) is returned as it is.
std::expected<std::filesystem::path, std::string> resolve_link_target(
    const std::filesystem::path& path);
// auth.json as it stands (links followed), for the record; an unreadable one stops the write.
std::expected<FileBefore, std::string> read_auth_before(const std::filesystem::path& auth_path);

// An I/O error text ("… (os error N)") with the common failures said in Chinese.
std::string file_error_text(std::string text);
// Codex's folder could not be made: which folder, why, and that nothing was written.
std::string folder_error_text(const std::filesystem::path& codex_home, std::string error);

}  // namespace velmora::codex_config_detail
