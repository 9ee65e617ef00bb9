#include "conversations/backup_validation.h"

#include "conversations/conversation_text.h"
#include "core/codex_paths.h"
#include "util/file_helpers.h"
#include "util/hex.h"
#include "util/unicode_text.h"
#include "util/unique_fd.h"

#include <openssl/evp.h>
#include <zip.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

namespace velmora {

namespace fs = std::filesystem;
using nlohmann::json;

bool is_allowed_backup_entry(std::string_view path) {
  if (path.find('\\') != std::string_view::npos)
    return false;
  return path == kCodexStateDatabase || path == kCodexGlobalState || path == kCodexSessionIndex ||
         is_thread_database_entry(path) || is_in_codex_session_folder(path);
}

bool is_merged_backup_entry(std::string_view path) {
  return path == kCodexStateDatabase || path == kCodexGlobalState || path == kCodexSessionIndex;
}

bool is_held_backup_entry(std::string_view path) {
  return path == kCodexGlobalState || path == kCodexSessionIndex;
}

std::string canonical_backup_path(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (component.empty() || component == ".")
      continue;
    if (!out.empty())
      out += '/';
    out += component;
  }
  return out;
}

// --- The manifest -----------------------------------------------------------------------------

namespace {

// Finds a field of the manifest or of one of its files given twice, which the structure does
// not allow (unknown keys may repeat). Fed by the JSON reader's parse events.
class DuplicateFieldCheck {
 public:
  bool on_event(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        frames_.push_back({event == json::parse_event_t::object_start, child_role(), {}, {}, 0});
        break;
      case json::parse_event_t::key:
        if (!frames_.empty()) {
          Frame& frame = frames_.back();
          frame.key = parsed.get<std::string>();
          if (error_.empty() && (frame.role == Role::kManifest || frame.role == Role::kFile) &&
              is_field(frame.role, frame.key) && !frame.seen.insert(frame.key).second) {
            error_ = "duplicate field `" + frame.key + "`";
          }
        }
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty())
          frames_.pop_back();
        count_value();
        break;
      case json::parse_event_t::value:
        count_value();
        break;
    }
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  enum class Role { kOther, kManifest, kFiles, kFile };
  struct Frame {
    bool is_object;
    Role role;
    std::set<std::string> seen;
    std::string key;
    std::size_t index;
  };

  static bool is_field(Role role, const std::string& key) {
    if (role == Role::kManifest)
      return key == "formatVersion" || key == "excludesAuth" || key == "platform" ||
             key == "createdAtUtc" || key == "files";
    return key == "path" || key == "length" || key == "sha256";
  }

  Role child_role() const {
    if (frames_.empty())
      return Role::kManifest;
    const Frame& parent = frames_.back();
    if (parent.role == Role::kManifest &&
        (parent.is_object ? parent.key == "files" : parent.index == 4))
      return Role::kFiles;
    if (parent.role == Role::kFiles)
      return Role::kFile;
    return Role::kOther;
  }

  void count_value() {
    if (!frames_.empty() && !frames_.back().is_object)
      ++frames_.back().index;
  }

  std::vector<Frame> frames_;
  std::string error_;
};

std::string type_error(std::string_view field, std::string_view expected) {
  return "invalid type for `" + std::string(field) + "`, expected " + std::string(expected);
}

// The members of an object or array form by field name; the error names what is wrong.
std::expected<std::vector<const json*>, std::string> struct_fields(
    const json& value,
    const std::vector<std::string_view>& names,
    std::string_view what) {
  std::vector<const json*> out;
  if (value.is_object()) {
    for (auto name : names) {
      auto found = value.find(std::string(name));
      if (found == value.end())
        return std::unexpected("missing field `" + std::string(name) + "`");
      out.push_back(&*found);
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() != names.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                             std::string(what) + " with " + std::to_string(names.size()) +
                             " elements");
    }
    for (const auto& item : value)
      out.push_back(&item);
    return out;
  }
  return std::unexpected("invalid type, expected " + std::string(what));
}

std::expected<ManifestFile, std::string> read_manifest_file(const json& value) {
  auto fields = struct_fields(value, {"path", "length", "sha256"}, "struct ManifestFile");
  if (!fields)
    return std::unexpected(fields.error());
  const json& path = *(*fields)[0];
  const json& length = *(*fields)[1];
  const json& sha256 = *(*fields)[2];
  if (!path.is_string())
    return std::unexpected(type_error("path", "a string"));
  if (!length.is_number_unsigned())
    return std::unexpected(type_error("length", "u64"));
  if (!sha256.is_string())
    return std::unexpected(type_error("sha256", "a string"));
  return ManifestFile{path.get<std::string>(), length.get<std::uint64_t>(),
                      sha256.get<std::string>()};
}

std::expected<Manifest, std::string> read_manifest(const json& value) {
  auto fields =
      struct_fields(value, {"formatVersion", "excludesAuth", "platform", "createdAtUtc", "files"},
                    "struct Manifest");
  if (!fields)
    return std::unexpected(fields.error());
  const json& version = *(*fields)[0];
  const json& excludes = *(*fields)[1];
  const json& platform = *(*fields)[2];
  const json& created = *(*fields)[3];
  const json& files = *(*fields)[4];
  if (!version.is_number_unsigned() ||
      version.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(type_error("formatVersion", "u32"));
  if (!excludes.is_boolean())
    return std::unexpected(type_error("excludesAuth", "a boolean"));
  if (!platform.is_string())
    return std::unexpected(type_error("platform", "a string"));
  if (!created.is_string())
    return std::unexpected(type_error("createdAtUtc", "a string"));
  if (!files.is_array())
    return std::unexpected(type_error("files", "a sequence"));
  Manifest manifest;
  manifest.format_version = static_cast<std::uint32_t>(version.get<std::uint64_t>());
  manifest.excludes_auth = excludes.get<bool>();
  manifest.platform = platform.get<std::string>();
  manifest.created_at_utc = created.get<std::string>();
  for (const auto& item : files) {
    auto file = read_manifest_file(item);
    if (!file)
      return std::unexpected(file.error());
    manifest.files.push_back(std::move(*file));
  }
  return manifest;
}

}  // namespace

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  if (json_nesting_depth(text) > kMaxJsonDepth)
    return std::unexpected(json_too_deep_text(kManifestEntry));
  // The reader would skip a byte order mark; the manifest is plain JSON without one.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(
        std::string("parse error at line 1, column 1: unexpected byte order mark"));
  DuplicateFieldCheck duplicates;
  json value;
  try {
    value = json::parse(text.begin(), text.end(),
                        [&duplicates](int depth, json::parse_event_t event, json& parsed) {
                          return duplicates.on_event(depth, event, parsed);
                        });
  } catch (const json::exception& error) {
    // "[json.exception.parse_error.101] parse error at line …": the reader's own text.
    std::string message = error.what();
    if (message.starts_with("[json.exception.")) {
      auto close = message.find("] ");
      if (close != std::string::npos)
        message.erase(0, close + 2);
    }
    return std::unexpected(message);
  }
  if (!duplicates.error().empty())
    return std::unexpected(duplicates.error());
  return read_manifest(value);
}

// --- Reading the archive ---------------------------------------------------------------------

namespace {

constexpr std::size_t kReadBufferBytes = 256 * 1024;
constexpr std::string_view kArchiveUnreadableFrame = "无法读取备份压缩包：";
constexpr std::string_view kManifestUnreadableFrame = "无法读取备份的 manifest.json：";
constexpr std::string_view kManifestInvalidFrame = "备份的 manifest.json 无法解析：";

std::string archive_error_text(zip_error_t* error) {
  int code = zip_error_code_zip(error);
  if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0)
    return io_error_text(zip_error_code_system(error));
  std::string reason = zip_error_text(code);
  switch (code) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
      return "invalid Zip archive: " + reason;
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_OPNOTSUPP:
      return "unsupported Zip archive: " + reason;
    default:
      return reason;
  }
}

std::string entry_error_text(zip_error_t* error) {
  if (zip_error_code_zip(error) == ZIP_ER_CRC)
    return "Invalid checksum";
  if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0)
    return io_error_text(zip_error_code_system(error));
  return zip_error_strerror(error);
}

std::string entry_frame(std::string_view what, const std::string& path, const std::string& why) {
  return std::string(what) + path + "：" + why;
}

// SHA-256 fed piece by piece.
class Sha256Stream {
 public:
  Sha256Stream() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 unavailable");
  }
  ~Sha256Stream() { EVP_MD_CTX_free(context_); }
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_, digest, &size);
    std::string out;
    append_hex(out, std::span(digest, size));
    return out;
  }

 private:
  EVP_MD_CTX* context_;
};

}  // namespace

std::expected<void, std::string> BackupArchiveReader::open(const fs::path& path) {
  auto framed = [](std::string text) {
    return std::unexpected(std::string(kArchiveUnreadableFrame) + text);
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return framed(io_error_text(errno));
  FILE* file = ::fdopen(fd.get(), "rb");
  if (!file)
    return framed(io_error_text(errno));
  (void)fd.release();  // the stream owns it now
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
  if (!source) {
    std::fclose(file);
    std::string text = archive_error_text(&error);
    zip_error_fini(&error);
    return framed(text);
  }
  prepare_zip_library();
  archive_ = ZipArchive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive_) {
    zip_source_free(source);  // closes the file
    std::string text = archive_error_text(&error);
    zip_error_fini(&error);
    return framed(text);
  }
  zip_error_fini(&error);
  buffer_ = std::make_unique<char[]>(kReadBufferBytes);
  return {};
}

std::optional<std::uint64_t> BackupArchiveReader::declared_size(const std::string& name) {
  zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), 0);
  if (index < 0)
    return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
      !(st.valid & ZIP_STAT_SIZE))
    return std::nullopt;
  return st.size;
}

std::optional<std::expected<std::string, std::string>> BackupArchiveReader::read_entry(
    const std::string& name,
    std::uint64_t limit) {
  zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), 0);
  if (index < 0)
    return std::nullopt;
  zip_file_t* file = zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0);
  if (!file)
    return std::nullopt;
  const std::uint64_t most = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  // Grown by what is read, never by what the archive declares.
  std::string bytes;
  while (bytes.size() < most) {
    std::uint64_t want = std::min<std::uint64_t>(kReadBufferBytes, most - bytes.size());
    zip_int64_t n = zip_fread(file, buffer_.get(), want);
    if (n < 0) {
      std::string text = entry_error_text(zip_file_get_error(file));
      zip_fclose(file);
      return std::unexpected(text);
    }
    if (n == 0)
      break;
    bytes.append(buffer_.get(), static_cast<std::size_t>(n));
  }
  zip_fclose(file);
  return bytes;
}

std::expected<void, std::string> BackupArchiveReader::read_listed(
    const ManifestFile& listed,
    const std::function<std::expected<void, std::string>(std::string_view)>& sink) {
  const std::string& path = listed.path;
  auto mismatch = [&] { return std::unexpected(std::string(kBackupChecksumPrefix) + path); };
  zip_int64_t index = zip_name_locate(archive_.get(), path.c_str(), 0);
  if (index < 0)
    return std::unexpected(std::string(kBackupFileMissingPrefix) + path);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
      (st.valid & ZIP_STAT_SIZE) && st.size != listed.length)
    return mismatch();
  zip_file_t* file = zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0);
  if (!file) {
    return std::unexpected(entry_frame("无法打开备份中的文件 ", path, archive_.error_text()));
  }
  struct Closer {
    zip_file_t* file;
    ~Closer() { zip_fclose(file); }
  } closer{file};
  Sha256Stream hash;
  std::uint64_t total = 0;
  const std::uint64_t most = listed.length + 1;  // one byte more shows a longer entry
  while (total < most) {
    std::uint64_t want = std::min<std::uint64_t>(kReadBufferBytes, most - total);
    zip_int64_t n = zip_fread(file, buffer_.get(), want);
    if (n < 0)
      return std::unexpected(
          entry_frame("无法读取备份中的文件 ", path, entry_error_text(zip_file_get_error(file))));
    if (n == 0)
      break;
    total += static_cast<std::uint64_t>(n);
    if (total > listed.length)
      return mismatch();
    std::string_view piece(buffer_.get(), static_cast<std::size_t>(n));
    hash.update(piece);
    if (auto taken = sink(piece); !taken)
      return std::unexpected(taken.error());
  }
  if (total != listed.length || hash.hex() != listed.sha256)
    return mismatch();
  return {};
}

std::expected<ValidatedBackup, std::string> validate_backup_archive(
    const fs::path& archive,
    const std::function<void(std::size_t checked, std::size_t total)>& on_checked) {
  BackupArchiveReader reader;
  if (auto opened = reader.open(archive); !opened)
    return std::unexpected(opened.error());

  // Sizes are compared with what the archive declares before anything is inflated, and no
  // entry is read further than its expected length.
  const std::string manifest_name(kManifestEntry);
  if (auto size = reader.declared_size(manifest_name); size && *size > kMaxManifestBytes)
    return std::unexpected(std::string(kManifestTooLarge));
  auto manifest_bytes = reader.read_entry(manifest_name, kMaxManifestBytes);
  if (!manifest_bytes)
    return std::unexpected(std::string(kManifestMissing));
  if (!*manifest_bytes)
    return std::unexpected(std::string(kManifestUnreadableFrame) + manifest_bytes->error());
  if ((*manifest_bytes)->size() > kMaxManifestBytes)
    return std::unexpected(std::string(kManifestTooLarge));
  if (!is_valid_utf8(**manifest_bytes))
    return std::unexpected(std::string(kManifestUnreadableFrame) +
                           "stream did not contain valid UTF-8");
  auto manifest = parse_manifest(**manifest_bytes);
  if (!manifest) {
    if (manifest.error() == json_too_deep_text(kManifestEntry))
      return std::unexpected(manifest.error());
    return std::unexpected(std::string(kManifestInvalidFrame) + manifest.error());
  }
  if (manifest->format_version != 1 || !manifest->excludes_auth)
    return std::unexpected(std::string(kInvalidBackupFormat));

  // The paths first: each allowed, and none listed twice in any spelling.
  const auto& listed = manifest->files;
  const std::size_t total = listed.size();
  {
    std::unordered_set<std::string> seen;
    for (const auto& file : listed) {
      if (!is_allowed_backup_entry(file.path))
        return std::unexpected(std::string(kDisallowedBackupPath));
      if (!seen.insert(canonical_backup_path(file.path)).second)
        return std::unexpected(std::string(kDuplicateBackupPathPrefix) + file.path);
    }
  }

  // The listed files are streamed and checked side by side, each worker with a reader of its
  // own; only the merged files are kept. The outcome is the one of the earliest file that
  // fails, as if they were checked in order.
  std::vector<std::string> contents(total);
  std::vector<std::string> failures(total);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{total};
  auto check = [&](BackupArchiveReader& files_reader, std::size_t k) -> std::string {
    const ManifestFile& file = listed[k];
    if (is_merged_backup_entry(file.path)) {
      const std::uint64_t most = file.path == kCodexStateDatabase  ? kMaxMergedDatabaseBytes
                                 : file.path == kCodexSessionIndex ? kMaxSessionIndexBytes
                                                                   : kMaxGlobalStateBytes;
      if (file.length > most)
        return "备份中的 " + file.path + " 过大（超过 " + std::to_string(most >> 20) + " MiB）。";
    }
    const bool held = is_held_backup_entry(file.path);
    std::string& kept = contents[k];
    if (held)
      kept.reserve(file.length);  // within the limit above
    auto read = files_reader.read_listed(
        file, [&](std::string_view piece) -> std::expected<void, std::string> {
          if (held)
            kept.append(piece);
          return {};
        });
    if (!read) {
      std::string{}.swap(kept);
      return read.error();
    }
    return {};
  };
  std::mutex checked_mutex;
  std::size_t checked = 0;
  auto work = [&](BackupArchiveReader& files_reader) {
    for (std::size_t k = next++; k < total; k = next++) {
      if (k > first_failure.load())
        continue;  // an earlier file already decides the outcome
      try {
        failures[k] = check(files_reader, k);
      } catch (const std::exception& error) {
        failures[k] = std::string("验证备份时出错：") + error.what();
      } catch (...) {
        failures[k] = "验证备份时出错。";
      }
      if (on_checked) {
        std::lock_guard lock(checked_mutex);
        on_checked(++checked, total);
      }
      if (!failures[k].empty()) {
        std::size_t seen = first_failure.load();
        while (k < seen && !first_failure.compare_exchange_weak(seen, k)) {
        }
      }
    }
  };
  const std::size_t helpers =
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, total}) -
      (total > 0);
  {
    std::vector<BackupArchiveReader> readers(helpers);
    std::vector<std::thread> threads;
    for (std::size_t h = 0; h < helpers; ++h) {
      if (!readers[h].open(archive))
        break;  // fewer helpers; the work is shared by the others
      try {
        threads.emplace_back([&, h] { work(readers[h]); });
      } catch (const std::system_error&) {
        break;
      }
    }
    work(reader);
    for (auto& thread : threads)
      thread.join();
  }
  if (first_failure.load() < total)
    return std::unexpected(failures[first_failure.load()]);

  ValidatedBackup validated;
  for (std::size_t k = 0; k < total; ++k) {
    if (is_held_backup_entry(listed[k].path))
      validated.merged_files.insert_or_assign(listed[k].path, std::move(contents[k]));
  }
  validated.manifest = std::move(*manifest);
  return validated;
}

}  // namespace velmora
