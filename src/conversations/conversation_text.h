// Text helpers of the conversation backup and restore.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed subpart).
std::string to_utf8_lossy(std::string_view bytes);

// Lower-case hexadecimal SHA-256 of the bytes (64 digits).
std::string sha256_hex(std::string_view bytes);

// base + round(done / total * span), the division first in double precision, halves away from
// zero, the rounded value clamped to 0..4294967295 before base is added.
std::uint32_t progress_percent(std::uint32_t base,
                               std::size_t done,
                               std::size_t total,
                               double span);

// The whole file, or the I/O error's text.
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace velmora
