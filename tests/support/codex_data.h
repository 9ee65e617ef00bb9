// Builds a Codex data folder (~/.codex) shaped like the one Codex writes: rollout files under
// sessions/YYYY/MM/DD and archived_sessions, session_index.jsonl, .codex-global-state.json and a
// state_5.sqlite with Codex's threads table (WAL journal). Also reads and writes zip archives
// directly with libzip, for checking and for tampering with backups.
#pragma once

#include "support/files.h"
#include "support/temp_home.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::test {

// A temporary home with Codex's data folder in it and the folder the conversation backups go
// to (neither made yet). Its members bind by name: `const auto& [home, codex_home, backup_dir]`.
struct CodexHomeFolders {
  TempHome home;
  std::filesystem::path codex_home = home.path() / ".codex";
  std::filesystem::path backup_dir = codex_home / "backups" / "velmora-conversations";
};

struct ThreadRow {
  std::string id;
  int archived = 0;
  std::string title = "Fix flaky test";
};

class CodexDataFolder {
 public:
  explicit CodexDataFolder(std::filesystem::path codex_home);

  const std::filesystem::path& path() const { return home_; }

  // A rollout file for a thread in sessions/YYYY/MM/DD (or archived_sessions, flat). Returns
  // the path relative to the data folder, "/"-separated.
  std::string add_rollout(const std::string& thread_id,
                          bool archived = false,
                          std::string_view date = "2026/03/02");
  // state_5.sqlite with the threads table (and _sqlx_migrations) holding `rows`.
  void create_state_db(const std::vector<ThreadRow>& rows,
                       std::string_view file_name = "state_5.sqlite");
  void write(const std::string& relative, std::string_view bytes);
  std::string read(const std::string& relative) const;

 private:
  std::filesystem::path home_;
};

// A thread id as Codex writes it (UUID text).
std::string make_thread_id(int n);
// One session_index.jsonl line for a thread.
std::string session_index_line(const std::string& id,
                               std::string_view name,
                               std::string_view updated_at = "2026-03-02T09:20:11.483Z");

// The ids of `threads` in a database, sorted, with their archive marks.
std::map<std::string, int> read_threads(const std::filesystem::path& db,
                                        std::string_view flag_column = "archived");
// Every row of a query, its columns joined by "|" (NULL as "NULL").
std::vector<std::string> query_rows(const std::filesystem::path& db, const std::string& sql);
// Runs SQL on a database file (test set-up only).
void run_sql(const std::filesystem::path& db, const std::string& sql);

struct ZipEntry {
  std::string name;
  std::string bytes;
  int method = 8;  // 0 stored, 8 deflate
  std::uint32_t external_attributes = 0;
  std::uint8_t opsys = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  bool encrypted = false;
};

struct CentralEntry {
  std::string name;
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint16_t extra_length = 0;
  std::uint16_t local_extra_length = 0;  // of the entry's local header
  std::uint32_t external_attributes = 0;
};
// The central directory's records, parsed from the archive's bytes.
std::vector<CentralEntry> read_central_directory(const std::filesystem::path& archive);

// Every entry of an archive in archive order, read through libzip (empty on failure).
std::vector<ZipEntry> read_zip(const std::filesystem::path& archive);
// Writes an archive of `entries` (name, bytes, method) with libzip.
void write_zip(const std::filesystem::path& archive, const std::vector<ZipEntry>& entries);

// One entry of an archive written byte by byte, for archives that libzip will not write: sizes
// that lie, sizes in zip64 fields, several central records for one stored entry.
struct RawZipEntry {
  std::string name;
  std::string data;  // the bytes as stored: deflated already when method is 8
  std::uint16_t method = 0;
  std::uint16_t flags = 0;  // general purpose flags (bit 0: encrypted)
  std::uint32_t crc = 0;
  std::uint64_t size = 0;  // the uncompressed size declared in the headers
  bool zip64 = false;      // sizes in a zip64 extra field, 0xFFFFFFFF in the fixed fields
  // Further names in the central directory for this same local entry and its data.
  std::vector<std::string> aliases;
};
void write_raw_zip(const std::filesystem::path& archive, const std::vector<RawZipEntry>& entries);
// The raw Deflate stream of `bytes` (libzip's, read back out of an archive) and its CRC-32.
struct Deflated {
  std::string data;
  std::uint32_t crc = 0;
};
Deflated deflate_bytes(std::string_view bytes);
// An honest Deflate entry of `bytes`, for a test to make lie.
RawZipEntry deflated_entry(std::string name, std::string_view bytes);
// Lower-case SHA-256 of the bytes, computed independently of the code under test.
std::string sha256_of(std::string_view bytes);
// A backup's manifest listing `files` (path and bytes) with their true lengths and digests, for
// archives built by hand; made on a Mac at `created_at_utc`.
nlohmann::ordered_json backup_manifest(
    const std::vector<std::pair<std::string, std::string>>& files,
    std::string_view created_at_utc);

}  // namespace velmora::test
