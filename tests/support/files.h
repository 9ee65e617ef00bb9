// File routines for tests: whole files as bytes, written with their folders, and a file's
// permission bits. The one set every test uses (the code under test has its own readers).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::test {

// The whole file; empty when it cannot be opened.
std::string read_file(const std::filesystem::path& path);
// The whole file, or nothing when it cannot be opened.
std::optional<std::string> read_file_if_present(const std::filesystem::path& path);
// Replaces the file with `bytes`, creating its folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The permission bits (following links), 0 when the file cannot be looked at.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace velmora::test
