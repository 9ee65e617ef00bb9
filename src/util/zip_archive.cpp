#include "util/zip_archive.h"

#include <zip.h>

namespace velmora {

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::expected<ZipArchive, std::string> ZipArchive::open(const std::filesystem::path& path,
                                                        int flags) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), flags, &code);
  if (!archive)
    return std::unexpected(zip_error_text(code));
  return ZipArchive(archive);
}

std::string ZipArchive::error_text() const {
  return zip_error_strerror(zip_get_error(archive_));
}

std::expected<void, std::string> ZipArchive::close() {
  if (zip_close(archive_) != 0)
    return std::unexpected(error_text());
  archive_ = nullptr;
  return {};
}

void ZipArchive::discard() noexcept {
  if (archive_)
    zip_discard(archive_);
  archive_ = nullptr;
}

}  // namespace velmora
