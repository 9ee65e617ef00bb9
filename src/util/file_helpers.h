// Small file-system routines shared by every subsystem. Failures are ready-to-show texts.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora {

// Why a file routine failed: the text to show and, when the system refused, its error number
// beside it (0 when the routine refused by itself, as for kInvalidFilePath), for the callers
// that say the common failures in words of their own.
struct FileError {
  int os_error = 0;
  std::string text;  // ready to show
};
using FileResult = std::expected<void, FileError>;

// The permission bits of a file only its owner may read and write.
inline constexpr unsigned kOwnerOnlyFileMode = 0600;

// Replaces `target` in one step: a hidden temporary file beside it (".NAME.velmora-UUID.tmp"),
// created with `mode` (before the umask), synced, renamed over it, and the folder synced so
// that the rename lasts. The temporary files that earlier writes of the same target left when
// they were cut short are removed first. An error before the rename leaves the target as it
// was; an error of the folder's sync comes after it (the new file is in place, not yet sure to
// last a power cut).
[[nodiscard]] FileResult write_file_atomically(const std::filesystem::path& target,
                                               std::string_view bytes,
                                               unsigned mode = 0666);
// The same for bytes that come in pieces: `produce` hands each piece to the writer it is given
// and returns its outcome; an error of either ends the write and leaves the target untouched.
// It does not look for earlier leftovers: callers that fill a folder sweep it once with
// remove_stale_temp_files.
using ByteSink = std::function<FileResult(std::string_view piece)>;
using ByteProducer = std::function<FileResult(const ByteSink& write)>;
[[nodiscard]] FileResult write_file_atomically_streamed(const std::filesystem::path& target,
                                                        const ByteProducer& produce,
                                                        unsigned mode = 0666);
[[nodiscard]] FileResult create_empty_file_atomically(const std::filesystem::path& target);
// Removes the temporary files that the atomic writes above left in `folder` (not below it) when
// they were cut short: regular files of this user named exactly as they name theirs, nothing
// else. How many were removed; a folder that cannot be listed is an error, a missing one none.
[[nodiscard]] std::expected<std::size_t, FileError> remove_stale_temp_files(
    const std::filesystem::path& folder);
// True for the names of the atomic writes' temporary files (".{name}.velmora-{uuid}.tmp"),
// which a write that was cut short leaves behind and which belong to nobody's data.
bool is_atomic_write_temp_name(std::string_view name);
// Creates a folder with every missing parent (0o777 before the umask).
[[nodiscard]] FileResult ensure_dir_all(const std::filesystem::path& folder);
// The permission bits of a folder only its owner may enter and list.
inline constexpr unsigned kOwnerOnlyDirMode = 0700;
// Creates a folder owner-only (its missing parents as ensure_dir_all makes them), and makes an
// existing one owner-only.
[[nodiscard]] FileResult ensure_private_dir(const std::filesystem::path& folder);
// write_file_atomically for a file of the program's own configuration: its folder made
// owner-only first, the file itself 0600 whatever the umask, an older wider file replaced.
[[nodiscard]] FileResult write_private_file_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes);
// HOME when set and not empty, else the user database's home folder, else "无法确定用户目录。".
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_home_dir();
// True when the path's status can be read (following links).
bool check_path_exists(const std::filesystem::path& path);
[[nodiscard]] FileResult map_io_error_text(const std::optional<std::error_code>& error);
// Newest-first order by modification time; unreadable times come last.
bool is_newer_by_mtime(const std::filesystem::path& a, const std::filesystem::path& b);

// Why a whole file could not be read. `missing` tells the absence of anything at the path (or
// a part of the path that is no folder) from every other reason, for the callers that take a
// missing file as an empty one; `os_error` is as in FileError.
struct FileReadError {
  bool missing = false;
  int os_error = 0;
  std::string text;  // ready to show
};
// The whole content of a regular file. Opening never waits, so a FIFO does not block: it is
// refused, as a folder or a device is, with kNotRegularFile; a file longer than `max_bytes`
// (given in whole MiB) is refused with "文件超过 N MiB"; the rest are the system's texts.
[[nodiscard]] std::expected<std::string, FileReadError> read_whole_file(
    const std::filesystem::path& path,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// "<system description> (os error N)".
std::string io_error_text(int error_number);
std::string io_error_text(const std::error_code& error);
// The same texts with their error number beside them (a code of another category than the
// system's has none).
FileError io_error(int error_number);
FileError io_error(const std::error_code& error);

inline constexpr std::string_view kInvalidFilePath = "文件路径无效。";
inline constexpr std::string_view kNoHomeDir = "无法确定用户目录。";
inline constexpr std::string_view kNotRegularFile = "不是普通文件";

}  // namespace velmora
