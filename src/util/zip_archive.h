// The zip library's archive handle with one owner, and the library's error texts.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

struct zip;

namespace velmora {

// The zip library's text for one of its error codes (ZIP_ER_*), as zip_open reports them.
std::string zip_error_text(int code);

// An open archive with one owner. Dropping it abandons the archive (zip_discard): nothing of
// what was added is written. Only close() writes it (zip_close); when that fails the archive
// stays open, so that dropping it abandons it.
class ZipArchive {
 public:
  ZipArchive() noexcept = default;
  explicit ZipArchive(zip* archive) noexcept : archive_(archive) {}
  ZipArchive(ZipArchive&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}
  ZipArchive& operator=(ZipArchive&& other) noexcept {
    if (this != &other) {
      discard();
      archive_ = std::exchange(other.archive_, nullptr);
    }
    return *this;
  }
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive() { discard(); }

  // zip_open with `flags` (ZIP_RDONLY, ZIP_CREATE | ZIP_TRUNCATE, …); the error is the text of
  // the code it gives.
  [[nodiscard]] static std::expected<ZipArchive, std::string> open(
      const std::filesystem::path& path,
      int flags);

  zip* get() const noexcept { return archive_; }
  explicit operator bool() const noexcept { return archive_ != nullptr; }
  // The text of the archive's last error.
  std::string error_text() const;
  // Writes the archive and ends the handle; on failure the handle stays open and the error is
  // error_text().
  [[nodiscard]] std::expected<void, std::string> close();
  // Abandons the archive without writing anything.
  void discard() noexcept;

 private:
  zip* archive_ = nullptr;
};

}  // namespace velmora
