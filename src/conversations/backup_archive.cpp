#include "conversations/backup_archive.h"

#include "conversations/backup_folder.h"
#include "conversations/conversation_text.h"
#include "core/codex_paths.h"
#include "core/reporter.h"
#include "util/file_helpers.h"
#include "util/hex.h"

#include "util/sqlite.h"
#include "util/unicode_text.h"
#include "util/unique_fd.h"
#include "util/uuid_text.h"
#include "util/zip_archive.h"

#include <openssl/evp.h>
#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kLargeFileLimit = 0xFFFFFFFFull;  // 4 GiB less one byte
constexpr zip_uint32_t kEntryAttributes = 0100600u << 16;

std::string short_id() {
  return new_uuid_text().substr(0, 8);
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
    } else if (fs::is_regular_file(status) &&
               !is_atomic_write_temp_name(it->path().filename().native())) {
      std::string relative = to_utf8_lossy(it->path().lexically_relative(root).native());
      std::replace(relative.begin(), relative.end(), '\\', '/');
      out.push_back({it->path(), std::string(root_name) + "/" + relative});
    }
  }
}

}  // namespace

bool is_thread_database_entry(std::string_view name) {
  return std::ranges::find(kCodexThreadDatabases, name) != std::end(kCodexThreadDatabases);
}

std::vector<ConversationFileEntry> collect_conversation_files(const fs::path& codex_home) {
  std::vector<ConversationFileEntry> out;
  for (std::string_view name : {kCodexStateDatabase, kCodexGlobalState, kCodexSessionIndex}) {
    fs::path path = codex_home / name;
    if (is_regular_file_itself(path))
      out.push_back({path, std::string(name)});
  }
  for (std::string_view name : kCodexThreadDatabases) {
    fs::path path = codex_home / name;
    if (is_regular_file_itself(path))
      out.push_back({path, std::string(name)});
  }
  for (std::string_view name : kCodexSessionFolders) {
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

namespace {

// Files of ours that the backup folder holds only while an archive is being written. Each is
// created owner-only before the zip library or SQLite opens it (both keep an existing file's
// mode), and removed when this goes away; a run that is killed leaves them to
// remove_stale_backup_scratch.
class ScratchFiles {
 public:
  explicit ScratchFiles(fs::path folder) : folder_(std::move(folder)) {}
  ~ScratchFiles() {
    for (const auto& path : paths_)
      remove_scratch(path);
  }
  ScratchFiles(const ScratchFiles&) = delete;
  ScratchFiles& operator=(const ScratchFiles&) = delete;

  // A new, empty, owner-only hidden file in the backup folder.
  std::expected<fs::path, std::string> make(std::string_view what, std::string_view extension) {
    fs::path path =
        folder_ / ("." + std::string(what) + "-" + new_uuid_text() + std::string(extension));
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerOnlyFileMode));
    if (!fd)
      return std::unexpected(io_error_text(errno));
    return paths_.emplace_back(std::move(path));
  }

 private:
  // A scratch database's journal is ours as well: nothing but this run opened it.
  static void remove_scratch(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
    for (const char* suffix : {"-journal", "-wal", "-shm"})
      fs::remove(fs::path(path.native() + suffix), ignored);
  }

  fs::path folder_;
  std::vector<fs::path> paths_;
};

}  // namespace

namespace {

// One data-set file as a libzip source: read in chunks when libzip compresses it, its SHA-256
// and length taken on the way. Owned by the writer; libzip only borrows it.
struct FileSource {
  fs::path path;
  std::uint64_t size = 0;  // as the file's status gave it before the archive began
  std::function<void()> on_done;

  UniqueFd fd;
  EVP_MD_CTX* digest = nullptr;
  std::uint64_t length = 0;
  bool finished = false;
  std::string sha256;
  std::string io_error;
  zip_error_t error;

  FileSource() { zip_error_init(&error); }
  ~FileSource() {
    if (digest)
      EVP_MD_CTX_free(digest);
    zip_error_fini(&error);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  zip_int64_t fail(int zip_code, int system_error) {
    io_error = io_error_text(system_error);
    zip_error_set(&error, zip_code, system_error);
    return -1;
  }

  zip_int64_t call(void* data, zip_uint64_t length_wanted, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd)
          return fail(ZIP_ER_OPEN, errno);
        if (!digest)
          digest = EVP_MD_CTX_new();
        EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
        length = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        ssize_t n;
        do {
          n = ::read(fd.get(), data, static_cast<std::size_t>(length_wanted));
        } while (n < 0 && errno == EINTR);
        if (n < 0)
          return fail(ZIP_ER_READ, errno);
        if (n > 0) {
          EVP_DigestUpdate(digest, data, static_cast<std::size_t>(n));
          length += static_cast<std::uint64_t>(n);
          if (length >= kLargeFileLimit) {
            io_error = "Large file option has not been set";
            zip_error_set(&error, ZIP_ER_INVAL, 0);
            return -1;
          }
        } else if (!finished) {
          unsigned char bytes[EVP_MAX_MD_SIZE];
          unsigned int count = 0;
          EVP_DigestFinal_ex(digest, bytes, &count);
          sha256.clear();
          append_hex(sha256, std::span(bytes, count));
          finished = true;
          if (on_done)
            on_done();
        }
        return n;
      }
      case ZIP_SOURCE_CLOSE:
        fd.reset();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error, data, length_wanted);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    return static_cast<FileSource*>(self)->call(data, length, cmd);
  }
};

// One compression worker's part archive: its share of the entries, deflated when it is closed.
struct Part {
  fs::path path;
  std::vector<std::size_t> files;  // data-set indexes, in the order added
  ZipArchive archive;              // opened again for reading once it is written
  std::string error;
};

// Compresses the part's files into its own archive. The first I/O error of a file is the part's
// error, else the zip library's.
void compress_part(Part& part, std::vector<std::unique_ptr<FileSource>>& sources) {
  // Abandoned (nothing written) on every way out but a successful close.
  auto archive = ZipArchive::open(part.path, ZIP_CREATE | ZIP_TRUNCATE);
  if (!archive) {
    part.error = std::move(archive.error());
    return;
  }
  for (std::size_t index : part.files) {
    FileSource& file = *sources[index];
    zip_source_t* source = zip_source_function_create(&FileSource::callback, &file, nullptr);
    zip_int64_t added =
        source ? zip_file_add(archive->get(), std::to_string(index).c_str(), source, 0) : -1;
    if (added < 0 || zip_set_file_compression(archive->get(), static_cast<zip_uint64_t>(added),
                                              ZIP_CM_DEFLATE, 6) != 0) {
      if (source && added < 0)
        zip_source_free(source);
      part.error = archive->error_text();
      return;
    }
  }
  if (auto closed = archive->close(); !closed) {
    part.error = std::move(closed.error());
    for (std::size_t index : part.files) {
      if (!sources[index]->io_error.empty()) {
        part.error = sources[index]->io_error;
        break;
      }
    }
  }
}

// The stable size-balanced share of the files among `workers` parts: largest first, each to the
// part with the least bytes so far.
std::vector<std::vector<std::size_t>> share_files(const std::vector<std::uint64_t>& sizes,
                                                  std::size_t workers) {
  std::vector<std::size_t> order(sizes.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  std::vector<std::vector<std::size_t>> shares(workers);
  std::vector<std::uint64_t> load(workers, 0);
  for (std::size_t index : order) {
    std::size_t least =
        static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    shares[least].push_back(index);
    load[least] += sizes[index] + 1;
  }
  return shares;
}

std::size_t compression_workers(std::size_t files) {
  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min({cores, std::size_t{8}, files}));
}

// Syncs a finished file and puts it in place under its final name.
std::expected<void, std::string> commit_file(const fs::path& written, const fs::path& target) {
  UniqueFd fd(::open(written.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return std::unexpected(io_error_text(errno));
  if (::fchmod(fd.get(), kOwnerOnlyFileMode) != 0 || ::fsync(fd.get()) != 0)
    return std::unexpected(io_error_text(errno));
  fd.reset();
  if (::rename(written.c_str(), target.c_str()) != 0)
    return std::unexpected(io_error_text(errno));
  if (UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
    ::fsync(dir.get());
  return {};
}

}  // namespace

namespace {

// The data set's files compressed so far, told to the reporter as each one is done.
struct CompressionProgress {
  Reporter* reporter = nullptr;
  std::size_t total = 0;
  std::mutex mutex;
  std::size_t done = 0;
};

// Every file is checked in data-set order before any is compressed, so that the first file
// that cannot be read is the one reported. The state database and the per-thread databases
// are taken as snapshots.
std::expected<std::vector<std::unique_ptr<FileSource>>, std::string> open_file_sources(
    const std::vector<ConversationFileEntry>& files,
    ScratchFiles& scratch,
    CompressionProgress& progress,
    std::vector<std::string>& notes) {
  std::vector<std::unique_ptr<FileSource>> sources;
  for (const ConversationFileEntry& file : files) {
    auto source = std::make_unique<FileSource>();
    source->path = file.path;
    if (file.name == kCodexStateDatabase || is_thread_database_entry(file.name)) {
      auto snapshot = scratch.make(kBackupSnapshotScratch, ".sqlite");
      if (!snapshot)
        return std::unexpected(snapshot.error());
      if (auto taken = copy_sqlite_database(file.path, *snapshot); taken) {
        source->path = *snapshot;
      } else if (taken.error().damaged_source) {
        // No database to take a snapshot of: its bytes are all there is to keep.
        notes.push_back(file.name + " 不是可读取的数据库（" + taken.error().text +
                        "），已按原样备份该文件。");
      } else {
        return std::unexpected(taken.error().text);
      }
    }
    UniqueFd fd(::open(source->path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
      return std::unexpected(io_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return std::unexpected(io_error_text(errno));
    fd.reset();
    source->size = static_cast<std::uint64_t>(st.st_size);
    if (source->size >= kLargeFileLimit)
      return std::unexpected(std::string("Large file option has not been set"));
    std::string name = file.name;
    source->on_done = [&progress, name] {
      if (!progress.reporter)
        return;
      std::lock_guard lock(progress.mutex);
      ++progress.done;
      progress.reporter->progress(
          {.label = kBackupProgressLabel,
           .percent = progress_percent(15, progress.done, progress.total, 65.0),
           .meta = name});
    };
    sources.push_back(std::move(source));
  }
  return sources;
}

// Compression: each worker deflates its share into a part archive of its own. The error is
// that of the earliest file whose part failed, else the first failed part's.
std::expected<std::vector<Part>, std::string> compress_in_parts(
    std::vector<std::unique_ptr<FileSource>>& sources,
    ScratchFiles& scratch) {
  const std::size_t total = sources.size();
  std::vector<std::uint64_t> sizes;
  for (const auto& source : sources)
    sizes.push_back(source->size);
  std::vector<Part> parts;
  for (auto& share : share_files(sizes, compression_workers(total))) {
    if (share.empty())
      continue;
    Part part;
    auto path = scratch.make(kBackupPartScratch, ".zip");
    if (!path)
      return std::unexpected(path.error());
    part.path = std::move(*path);
    part.files = std::move(share);
    parts.push_back(std::move(part));
  }
  {
    // Parts whose worker could not be started are compressed here, after the first.
    std::vector<std::thread> workers;
    std::size_t started = 1;
    for (; started < parts.size(); ++started) {
      try {
        workers.emplace_back([&, started] { compress_part(parts[started], sources); });
      } catch (const std::system_error&) {
        break;
      }
    }
    for (std::size_t w = 0; w < parts.size(); w = w == 0 ? started : w + 1)
      compress_part(parts[w], sources);
    for (auto& worker : workers)
      worker.join();
  }
  for (std::size_t i = 0; i < total; ++i) {
    if (!sources[i]->io_error.empty())
      return std::unexpected(sources[i]->io_error);
  }
  for (const auto& part : parts) {
    if (!part.error.empty())
      return std::unexpected(part.error);
  }
  return parts;
}

// The archive at `written`: every entry copied from its part as compressed bytes, then the
// manifest. The parts are closed when it is written or abandoned.
std::expected<void, std::string> assemble_archive(const fs::path& written,
                                                  std::vector<Part>& parts,
                                                  const std::vector<ConversationFileEntry>& files,
                                                  const Manifest& manifest,
                                                  const DosDateTime& modified) {
  const std::size_t total = files.size();
  auto close_parts = [&parts] {
    for (auto& part : parts)
      part.archive.discard();
  };
  std::vector<std::size_t> part_of(total, 0);
  std::vector<zip_uint64_t> index_in_part(total, 0);
  for (std::size_t w = 0; w < parts.size(); ++w) {
    for (std::size_t k = 0; k < parts[w].files.size(); ++k) {
      part_of[parts[w].files[k]] = w;
      index_in_part[parts[w].files[k]] = k;
    }
  }
  auto opened = ZipArchive::open(written, ZIP_CREATE | ZIP_TRUNCATE);
  if (!opened)
    return std::unexpected(std::move(opened.error()));
  zip_t* const archive = opened->get();
  // The archive's entries read from the parts: it is abandoned before they are.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    opened->discard();
    close_parts();
    return std::unexpected(std::move(text));
  };
  for (auto& part : parts) {
    auto reopened = ZipArchive::open(part.path, ZIP_RDONLY);
    if (!reopened)
      return fail(std::move(reopened.error()));
    part.archive = std::move(*reopened);
  }
  auto set_entry_fields = [&](zip_int64_t index) {
    auto entry = static_cast<zip_uint64_t>(index);
    return zip_file_set_external_attributes(archive, entry, 0, ZIP_OPSYS_UNIX, kEntryAttributes) ==
               0 &&
           zip_file_set_dostime(archive, entry, modified.time, modified.date, 0) == 0;
  };
  for (std::size_t i = 0; i < total; ++i) {
    zip_source_t* source = zip_source_zip(archive, parts[part_of[i]].archive.get(),
                                          index_in_part[i], ZIP_FL_COMPRESSED, 0, -1);
    if (!source)
      return fail(opened->error_text());
    zip_int64_t index = zip_file_add(archive, files[i].name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return fail(opened->error_text());
    }
    if (!set_entry_fields(index))
      return fail(opened->error_text());
  }
  const std::string manifest_text = render_manifest(manifest);
  zip_source_t* manifest_source =
      zip_source_buffer(archive, manifest_text.data(), manifest_text.size(), 0);
  if (!manifest_source)
    return fail(opened->error_text());
  zip_int64_t manifest_index =
      zip_file_add(archive, std::string(kManifestEntry).c_str(), manifest_source, ZIP_FL_ENC_UTF_8);
  if (manifest_index < 0) {
    zip_source_free(manifest_source);
    return fail(opened->error_text());
  }
  if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(manifest_index), ZIP_CM_DEFLATE,
                               6) != 0 ||
      !set_entry_fields(manifest_index))
    return fail(opened->error_text());
  if (auto closed = opened->close(); !closed)
    return fail(std::move(closed.error()));
  close_parts();
  return {};
}

}  // namespace

std::expected<WrittenArchive, std::string> write_backup_archive(
    const fs::path& /*codex_home*/,
    const fs::path& backup_dir,
    std::string_view prefix,
    const std::vector<ConversationFileEntry>& files,
    Reporter* progress) {
  if (auto made = ensure_backup_folder(backup_dir); !made)
    return std::unexpected(made.error());
  remove_stale_backup_scratch(backup_dir);
  ScratchFiles scratch(backup_dir);
  std::vector<std::string> notes;
  const DosDateTime modified = to_dos_date_time(std::chrono::system_clock::now());
  Manifest manifest;
  manifest.created_at_utc = format_manifest_time(std::chrono::system_clock::now());
  const std::size_t total = files.size();

  CompressionProgress compressed;
  compressed.reporter = progress;
  compressed.total = total;
  auto sources = open_file_sources(files, scratch, compressed, notes);
  if (!sources)
    return std::unexpected(std::move(sources.error()));
  auto parts = compress_in_parts(*sources, scratch);
  if (!parts)
    return std::unexpected(std::move(parts.error()));
  for (std::size_t i = 0; i < total; ++i) {
    manifest.files.push_back({files[i].name, (*sources)[i]->length, (*sources)[i]->sha256});
  }

  auto made = scratch.make(kBackupArchiveScratch, ".zip");
  if (!made)
    return std::unexpected(made.error());
  const fs::path written = std::move(*made);
  if (auto assembled = assemble_archive(written, *parts, files, manifest, modified); !assembled)
    return std::unexpected(std::move(assembled.error()));

  // The archive under its final name.
  std::string name = std::string(prefix) + "-" +
                     format_backup_stamp(std::chrono::system_clock::now()) + "-" + short_id() +
                     ".zip";
  fs::path target = backup_dir / name;
  std::error_code size_error;
  const std::uint64_t size = fs::file_size(written, size_error);
  if (size_error)
    return std::unexpected(io_error_text(size_error));
  if (auto committed = commit_file(written, target); !committed)
    return std::unexpected(committed.error());
  if (progress) {
    std::string shown = name;
    progress->progress(
        {.label = kBackupProgressLabel, .percent = 100, .meta = is_valid_utf8(shown) ? shown : ""});
  }
  return WrittenArchive{target, total, size, std::move(notes)};
}

std::expected<BackupResult, std::string> backup_conversations(const fs::path& codex_home,
                                                              const fs::path& backup_dir,
                                                              Reporter& reporter) {
  if (auto made = ensure_backup_folder(backup_dir); !made)
    return std::unexpected(made.error());
  auto files = collect_conversation_files(codex_home);
  if (files.empty())
    return std::unexpected(std::string(kNoConversationData));
  reporter.progress({.label = kBackupProgressLabel, .percent = 15, .meta = "正在扫描本地对话…"});
  auto archive = write_backup_archive(codex_home, backup_dir, kBackupPrefix, files, &reporter);
  if (!archive)
    return std::unexpected(archive.error());
  for (const auto& note : archive->notes)
    reporter.log(note, "error");
  // A conversation is one rollout file (".jsonl") in the rollout folders; the other files
  // (databases, the session index, the global state) belong to all of them.
  std::size_t conversations = 0;
  for (const auto& file : files) {
    if (is_in_codex_session_folder(file.name) && file.name.ends_with(kCodexRolloutExtension))
      ++conversations;
  }
  BackupResult result = BackupResult::object();
  result["conversationCount"] = conversations;
  result["fileCount"] = archive->file_count;
  result["path"] = to_utf8_lossy(archive->path.native());
  result["size"] = archive->size;
  return result;
}

}  // namespace velmora
