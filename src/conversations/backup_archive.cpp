#include "conversations/backup_archive.h"

#include "conversations/conversation_text.h"
#include "core/host_messages.h"
#include "util/file_helpers.h"

#include <zip.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kLargeFileLimit = 0xFFFFFFFFull;  // 4 GiB less one byte
constexpr zip_uint32_t kEntryAttributes = 0100600u << 16;

std::string zip_error_text(zip_error_t* error) {
  return zip_error_strerror(error);
}

std::string short_id() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator()).substr(0, 8);
}

bool is_regular_file_itself(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

void walk_folder(const fs::path& folder,
                 const fs::path& root,
                 std::string_view root_name,
                 std::vector<ConversationFileEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec)
    return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec)
      return;
    std::error_code status_error;
    fs::file_status status = it->symlink_status(status_error);
    if (status_error)
      continue;
    if (fs::is_directory(status)) {
      walk_folder(it->path(), root, root_name, out);
    } else if (fs::is_regular_file(status)) {
      std::string relative = to_utf8_lossy(it->path().lexically_relative(root).native());
      std::replace(relative.begin(), relative.end(), '\\', '/');
      out.push_back({it->path(), std::string(root_name) + "/" + relative});
    }
  }
}

// The archive being built: a memory buffer that outlives the zip handle so that its bytes
// can be read after the central directory is written.
class ArchiveBuilder {
 public:
  ArchiveBuilder() {
    zip_error_init(&error_);
    buffer_ = zip_source_buffer_create(nullptr, 0, 0, &error_);
    if (!buffer_)
      return;
    zip_source_keep(buffer_);
    archive_ = zip_open_from_source(buffer_, ZIP_TRUNCATE, &error_);
  }
  ~ArchiveBuilder() {
    if (archive_)
      zip_discard(archive_);
    if (buffer_)
      zip_source_free(buffer_);
    zip_error_fini(&error_);
  }
  ArchiveBuilder(const ArchiveBuilder&) = delete;
  ArchiveBuilder& operator=(const ArchiveBuilder&) = delete;

  std::expected<void, std::string> ready() {
    if (!archive_)
      return std::unexpected(zip_error_text(&error_));
    return {};
  }

  // Adds one entry; the bytes are kept here until the archive is finished.
  std::expected<void, std::string> add(const std::string& name,
                                       std::string bytes,
                                       DosDateTime modified) {
    if (bytes.size() >= kLargeFileLimit)
      return std::unexpected(std::string("Large file option has not been set"));
    const std::string& kept = contents_.emplace_back(std::move(bytes));
    zip_source_t* source = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
    if (!source)
      return std::unexpected(zip_error_text(zip_get_error(archive_)));
    zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return std::unexpected(zip_error_text(zip_get_error(archive_)));
    }
    auto entry = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, entry, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_external_attributes(archive_, entry, 0, ZIP_OPSYS_UNIX, kEntryAttributes) !=
            0 ||
        zip_file_set_dostime(archive_, entry, modified.time, modified.date, 0) != 0) {
      return std::unexpected(zip_error_text(zip_get_error(archive_)));
    }
    return {};
  }

  // Writes the central directory and returns the archive's bytes.
  std::expected<std::string, std::string> finish() {
    if (zip_close(archive_) != 0)
      return std::unexpected(zip_error_text(zip_get_error(archive_)));
    archive_ = nullptr;
    contents_.clear();
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(buffer_, &st) != 0 || zip_source_open(buffer_) != 0)
      return std::unexpected(zip_error_text(zip_source_error(buffer_)));
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    zip_int64_t n = zip_source_read(buffer_, bytes.data(), bytes.size());
    zip_source_close(buffer_);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size)
      return std::unexpected(zip_error_text(zip_source_error(buffer_)));
    return bytes;
  }

 private:
  zip_error_t error_;
  zip_source_t* buffer_ = nullptr;
  zip_t* archive_ = nullptr;
  std::deque<std::string> contents_;
};

}  // namespace

std::vector<ConversationFileEntry> collect_conversation_files(const fs::path& codex_home) {
  std::vector<ConversationFileEntry> out;
  for (const char* name : {"state_5.sqlite", ".codex-global-state.json", "session_index.jsonl"}) {
    fs::path path = codex_home / name;
    if (is_regular_file_itself(path))
      out.push_back({path, name});
  }
  for (const char* name : {"sessions", "archived_sessions"}) {
    fs::path root = codex_home / name;
    std::error_code ec;
    if (fs::is_directory(root, ec))
      walk_folder(root, root, name, out);
  }
  return out;
}

namespace {

std::tm utc_fields(std::chrono::system_clock::time_point time) {
  std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm fields{};
  ::gmtime_r(&seconds, &fields);
  return fields;
}

std::string format_utc(std::chrono::system_clock::time_point time, const char* pattern) {
  std::tm fields = utc_fields(time);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &fields);
  return std::string(buffer, n);
}

}  // namespace

std::string format_backup_stamp(std::chrono::system_clock::time_point time) {
  return format_utc(time, "%Y%m%dT%H%M%SZ");
}

std::string format_manifest_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto whole = floor<seconds>(time);
  long long nanos = duration_cast<nanoseconds>(time - whole).count();
  std::string out = format_utc(time, "%Y-%m-%dT%H:%M:%S");
  char fraction[32] = "";
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0)
      std::snprintf(fraction, sizeof fraction, ".%03lld", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      std::snprintf(fraction, sizeof fraction, ".%06lld", nanos / 1'000);
    else
      std::snprintf(fraction, sizeof fraction, ".%09lld", nanos);
  }
  return out + fraction + "+00:00";
}

DosDateTime to_dos_date_time(std::chrono::system_clock::time_point time) {
  std::tm fields = utc_fields(time);
  int year = fields.tm_year + 1900;
  if (year < 1980 || year > 2107)
    return {0, static_cast<std::uint16_t>((1 << 5) | 1)};
  DosDateTime out;
  out.time = static_cast<std::uint16_t>((fields.tm_hour << 11) | (fields.tm_min << 5) |
                                        (fields.tm_sec / 2));
  out.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((fields.tm_mon + 1) << 5) |
                                        fields.tm_mday);
  return out;
}

nlohmann::ordered_json manifest_to_json(const Manifest& manifest) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& file : manifest.files) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["path"] = file.path;
    item["length"] = file.length;
    item["sha256"] = file.sha256;
    files.push_back(std::move(item));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["formatVersion"] = manifest.format_version;
  out["excludesAuth"] = manifest.excludes_auth;
  out["platform"] = manifest.platform;
  out["createdAtUtc"] = manifest.created_at_utc;
  out["files"] = std::move(files);
  return out;
}

std::string render_manifest(const Manifest& manifest) {
  return manifest_to_json(manifest).dump(2);
}

std::expected<WrittenArchive, std::string> write_backup_archive(
    const fs::path& /*codex_home*/,
    const fs::path& backup_dir,
    std::string_view prefix,
    const std::vector<ConversationFileEntry>& files,
    App* progress) {
  ArchiveBuilder builder;
  if (auto ready = builder.ready(); !ready)
    return std::unexpected(ready.error());
  const DosDateTime modified = to_dos_date_time(std::chrono::system_clock::now());

  Manifest manifest;
  manifest.created_at_utc = format_manifest_time(std::chrono::system_clock::now());

  const std::size_t total = files.size();
  for (std::size_t i = 0; i < total; ++i) {
    const auto& file = files[i];
    auto bytes = read_file_bytes(file.path);
    if (!bytes)
      return std::unexpected(bytes.error());
    ManifestFile listed{file.name, bytes->size(), sha256_hex(*bytes)};
    if (auto added = builder.add(file.name, std::move(*bytes), modified); !added)
      return std::unexpected(added.error());
    manifest.files.push_back(std::move(listed));
    if (progress) {
      emit_progress(*progress, kBackupProgressLabel, progress_percent(15, i + 1, total, 65.0),
                    file.name, false, false, false);
    }
  }
  if (auto added = builder.add(std::string(kManifestEntry), render_manifest(manifest), modified);
      !added)
    return std::unexpected(added.error());
  auto archive = builder.finish();
  if (!archive)
    return std::unexpected(archive.error());

  std::string name = std::string(prefix) + "-" +
                     format_backup_stamp(std::chrono::system_clock::now()) + "-" + short_id() +
                     ".zip";
  fs::path target = backup_dir / name;
  if (auto written = write_file_atomically(target, *archive); !written)
    return std::unexpected(written.error());
  if (progress)
    emit_progress(*progress, kBackupProgressLabel, 100, name, false, false, false);
  return WrittenArchive{target, total, archive->size()};
}

std::expected<BackupResult, std::string> backup_conversations(const fs::path& codex_home,
                                                              const fs::path& backup_dir,
                                                              App& app) {
  if (auto made = ensure_dir_all(backup_dir); !made)
    return std::unexpected(made.error());
  auto files = collect_conversation_files(codex_home);
  if (files.empty())
    return std::unexpected(std::string(kNoConversationData));
  emit_progress(app, kBackupProgressLabel, 15, "正在扫描本地对话…", false, false, false);
  auto archive = write_backup_archive(codex_home, backup_dir, kBackupPrefix, files, &app);
  if (!archive)
    return std::unexpected(archive.error());
  BackupResult result = BackupResult::object();
  result["fileCount"] = archive->file_count;
  result["path"] = to_utf8_lossy(archive->path.native());
  result["size"] = archive->size;
  return result;
}

}  // namespace velmora
