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

void prepare_zip_library() {
  // An open of an empty archive in memory: its first step sets the tables up. C++ runs the
  // initializer once, and other threads that get here meanwhile wait until it has run.
  static const bool prepared = [] {
    zip_error_t error;
    zip_error_init(&error);
    if (zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error)) {
      if (zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error))
        zip_discard(archive);
      else
        zip_source_free(source);
    }
    zip_error_fini(&error);
    return true;
  }();
  (void)prepared;
}

std::expected<ZipArchive, std::string> ZipArchive::open(const std::filesystem::path& path,
                                                        int flags) {
  prepare_zip_library();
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
