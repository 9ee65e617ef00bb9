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

// Sets up, once and under a guard, what the zip library sets up on the first open of an archive
// in the process. libzip 1.7 writes two tables there one after the other without a lock: a
// thread that opens its first archive meanwhile can see one table set and the other not, and
// takes a writable file for a read-only one ("Read-only archive"). ZipArchive::open calls it;
// so must any other open (zip_open_from_source) that may be the process's first.
void prepare_zip_library();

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
