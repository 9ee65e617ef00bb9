#include "codex_data.h"

#include <openssl/sha.h>
#include <sqlite3.h>
#include <zip.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::test {

namespace fs = std::filesystem;

std::string sha256_of(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  char hex[3];
  for (unsigned char c : digest) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    out += hex;
  }
  return out;
}

nlohmann::ordered_json backup_manifest(
    const std::vector<std::pair<std::string, std::string>>& files,
    std::string_view created_at_utc) {
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  for (const auto& [path, bytes] : files)
    listed.push_back({{"path", path}, {"length", bytes.size()}, {"sha256", sha256_of(bytes)}});
  return {{"formatVersion", 1},
          {"excludesAuth", true},
          {"platform", "darwin"},
          {"createdAtUtc", std::string(created_at_utc)},
          {"files", listed}};
}

std::string make_thread_id(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "0199a1b2-c3d4-7e5f-8a9b-%012d", n);
  return id;
}

std::string session_index_line(const std::string& id,
                               std::string_view name,
                               std::string_view updated_at) {
  return "{\"id\":\"" + id + "\",\"thread_name\":\"" + std::string(name) + "\",\"updated_at\":\"" +
         std::string(updated_at) + "\"}";
}

CodexDataFolder::CodexDataFolder(fs::path codex_home) : home_(std::move(codex_home)) {
  fs::create_directories(home_);
  // Files that never belong to the conversation data set.
  write("config.toml", "model = \"gpt-5.1-codex\"\nmodel_provider = \"relay\"\n");
  write("auth.json", "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"sk-test-000\"\n}");
}

std::string CodexDataFolder::add_rollout(const std::string& thread_id,
                                         bool archived,
                                         std::string_view date) {
  std::string stamp = std::string(date.substr(0, 4)) + "-" + std::string(date.substr(5, 2)) + "-" +
                      std::string(date.substr(8, 2)) + "T09-15-04";
  std::string name = "rollout-" + stamp + "-" + thread_id + ".jsonl";
  std::string relative =
      archived ? "archived_sessions/" + name : "sessions/" + std::string(date) + "/" + name;
  std::string lines =
      "{\"timestamp\":\"2026-03-02T09:15:04.512Z\",\"type\":\"session_meta\",\"payload\":{\"id\":"
      "\"" +
      thread_id +
      "\",\"timestamp\":\"2026-03-02T09:15:04.501Z\",\"cwd\":\"/home/dev/proj\","
      "\"originator\":\"codex_cli_rs\",\"cli_version\":\"0.120.0\",\"source\":\"cli\","
      "\"model_provider\":\"openai\",\"base_instructions\":null}}\n"
      "{\"timestamp\":\"2026-03-02T09:15:05.022Z\",\"type\":\"response_item\",\"payload\":{"
      "\"type\":"
      "\"message\",\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":\"list the "
      "files\"}]}}\n"
      "{\"timestamp\":\"2026-03-02T09:15:09.874Z\",\"type\":\"event_msg\",\"payload\":{\"type\":"
      "\"token_count\",\"info\":{\"total_token_usage\":{\"input_tokens\":9120,\"cached_input_"
      "tokens\":6400,\"output_tokens\":310,\"reasoning_output_tokens\":128,\"total_tokens\":9430},"
      "\"last_token_usage\":{\"input_tokens\":9120,\"cached_input_tokens\":6400,\"output_tokens\":"
      "310,\"reasoning_output_tokens\":128,\"total_tokens\":9430},\"model_context_window\":258400},"
      "\"rate_limits\":null}}\n";
  write(relative, lines);
  return relative;
}

void run_sql(const fs::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK) {
    sqlite3_close(handle);
    throw std::runtime_error("cannot open " + db.string());
  }
  char* error = nullptr;
  int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
  std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(handle);
  if (rc != SQLITE_OK)
    throw std::runtime_error("SQL failed: " + message);
}

void CodexDataFolder::create_state_db(const std::vector<ThreadRow>& rows,
                                      std::string_view file_name) {
  fs::path db = home_ / std::string(file_name);
  // Codex's threads table (base migration plus later columns) and sqlx's bookkeeping.
  std::string sql =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE _sqlx_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL,"
      " installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL,"
      " checksum BLOB NOT NULL, execution_time BIGINT NOT NULL);"
      "INSERT OR IGNORE INTO _sqlx_migrations VALUES (1,'threads','2026-03-01 00:00:00',1,x'00',1);"
      "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL,"
      " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, source TEXT NOT NULL,"
      " model_provider TEXT NOT NULL, cwd TEXT NOT NULL, title TEXT NOT NULL,"
      " sandbox_policy TEXT NOT NULL, approval_mode TEXT NOT NULL,"
      " tokens_used INTEGER NOT NULL DEFAULT 0, has_user_event INTEGER NOT NULL DEFAULT 0,"
      " archived INTEGER NOT NULL DEFAULT 0, archived_at INTEGER, git_sha TEXT, git_branch TEXT,"
      " git_origin_url TEXT, cli_version TEXT NOT NULL DEFAULT '',"
      " first_user_message TEXT NOT NULL DEFAULT '', model TEXT, reasoning_effort TEXT);"
      "CREATE INDEX idx_threads_created_at ON threads(created_at DESC, id DESC);"
      "CREATE INDEX idx_threads_archived ON threads(archived);";
  for (const auto& row : rows) {
    sql +=
        "INSERT INTO threads (id, rollout_path, created_at, updated_at, source, model_provider,"
        " cwd, title, sandbox_policy, approval_mode, archived, archived_at) VALUES ('" +
        row.id + "', '/home/dev/.codex/sessions/2026/03/02/rollout-" + row.id +
        ".jsonl', 1772442904, 1772442909, 'cli', 'openai', '/home/dev/proj', '" + row.title +
        "', 'read-only', 'on-request', " + std::to_string(row.archived) + ", " +
        (row.archived ? "1772443000" : "NULL") + ");";
  }
  run_sql(db, sql);
}

void CodexDataFolder::write(const std::string& relative, std::string_view bytes) {
  write_file(home_ / relative, bytes);
}

std::string CodexDataFolder::read(const std::string& relative) const {
  return read_file(home_ / relative);
}

std::map<std::string, int> read_threads(const fs::path& db, std::string_view flag_column) {
  std::map<std::string, int> out;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return out;
  }
  std::string quoted = "\"";
  for (char c : flag_column)
    quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += "\"";
  sqlite3_stmt* stmt = nullptr;
  std::string sql = "SELECT id, " + quoted + " FROM threads";
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
          sqlite3_column_type(stmt, 1) == SQLITE_NULL ? -1 : sqlite3_column_int(stmt, 1);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return out;
}

std::vector<std::string> query_rows(const fs::path& db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    throw std::runtime_error("cannot open " + db.string());
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::string message = sqlite3_errmsg(handle);
    sqlite3_close(handle);
    throw std::runtime_error("SQL failed: " + message);
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i)
        row += "|";
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    out.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return out;
}

std::vector<ZipEntry> read_zip(const fs::path& archive) {
  std::vector<ZipEntry> out;
  int error = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (!za)
    return out;
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    ZipEntry entry;
    zip_stat_t st;
    zip_stat_index(za, index, 0, &st);
    entry.name = st.name;
    entry.method = st.comp_method;
    entry.encrypted = st.encryption_method != ZIP_EM_NONE;
    zip_file_get_external_attributes(za, index, 0, &entry.opsys, &entry.external_attributes);
    // The raw date and time fields, from the central directory.
    zip_file_t* file = zip_fopen_index(za, index, 0);
    if (file) {
      std::string bytes(static_cast<std::size_t>(st.size), '\0');
      zip_int64_t n = zip_fread(file, bytes.data(), bytes.size());
      if (n >= 0)
        bytes.resize(static_cast<std::size_t>(n));
      entry.bytes = std::move(bytes);
      zip_fclose(file);
    }
    out.push_back(std::move(entry));
  }
  zip_discard(za);
  // The raw fields of the central directory, read without libzip's interpretation.
  auto raw = read_central_directory(archive);
  for (std::size_t i = 0; i < out.size() && i < raw.size(); ++i) {
    out[i].dos_time = raw[i].dos_time;
    out[i].dos_date = raw[i].dos_date;
  }
  return out;
}

std::vector<CentralEntry> read_central_directory(const fs::path& archive) {
  std::vector<CentralEntry> out;
  std::string bytes = read_file(archive);
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(u16(at)) | (static_cast<std::uint32_t>(u16(at + 2)) << 16);
  };
  std::size_t eocd = bytes.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos || eocd + 22 > bytes.size())
    return out;
  std::size_t count = u16(eocd + 10);
  std::size_t at = u32(eocd + 16);
  for (std::size_t i = 0; i < count && at + 46 <= bytes.size(); ++i) {
    if (bytes.compare(at, 4, std::string("PK\x01\x02", 4)) != 0)
      break;
    CentralEntry entry;
    entry.made_by = u16(at + 4);
    entry.flags = u16(at + 8);
    entry.method = u16(at + 10);
    entry.dos_time = u16(at + 12);
    entry.dos_date = u16(at + 14);
    std::size_t name_length = u16(at + 28);
    entry.extra_length = u16(at + 30);
    std::size_t comment_length = u16(at + 32);
    entry.external_attributes = u32(at + 38);
    std::size_t local = u32(at + 42);
    if (local + 30 <= bytes.size() && bytes.compare(local, 4, std::string("PK\x03\x04", 4)) == 0)
      entry.local_extra_length = u16(local + 28);
    else
      entry.local_extra_length = 0xFFFF;
    entry.name = bytes.substr(at + 46, name_length);
    at += 46 + name_length + entry.extra_length + comment_length;
    out.push_back(std::move(entry));
  }
  return out;
}

void write_zip(const fs::path& archive, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!za)
    throw std::runtime_error("cannot create " + archive.string());
  for (const auto& entry : entries) {
    zip_source_t* source = zip_source_buffer(za, entry.bytes.data(), entry.bytes.size(), 0);
    zip_int64_t index = zip_file_add(za, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      zip_discard(za);
      throw std::runtime_error("cannot add " + entry.name);
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(index),
                             entry.method == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    throw std::runtime_error("cannot write " + archive.string());
  }
}

}  // namespace velmora::test

namespace velmora::test {

namespace {

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

void write_raw_zip(const fs::path& archive, const std::vector<RawZipEntry>& entries) {
  std::string out;
  std::string central;
  std::size_t records = 0;
  for (const auto& e : entries) {
    const std::uint64_t offset = out.size();
    const std::uint64_t compressed = e.data.size();
    std::string local_extra;
    if (e.zip64) {
      put16(local_extra, 0x0001);
      put16(local_extra, 16);
      put64(local_extra, e.size);
      put64(local_extra, compressed);
    }
    auto fixed = [&](std::string& to, bool central_record, const std::string& name,
                     const std::string& extra) {
      put32(to, central_record ? 0x02014b50 : 0x04034b50);
      if (central_record)
        put16(to, (3 << 8) | 45);  // made by: Unix, 4.5
      put16(to, e.zip64 ? 45 : 20);
      put16(to, e.flags);
      put16(to, e.method);
      put16(to, 0);             // time
      put16(to, (1 << 5) | 1);  // 1980-01-01
      put32(to, e.crc);
      put32(to, e.zip64 ? 0xffffffffu : static_cast<std::uint32_t>(compressed));
      put32(to, e.zip64 ? 0xffffffffu : static_cast<std::uint32_t>(e.size));
      put16(to, static_cast<std::uint32_t>(name.size()));
      put16(to, static_cast<std::uint32_t>(extra.size()));
      if (central_record) {
        put16(to, 0);  // comment
        put16(to, 0);  // disk
        put16(to, 0);  // internal attributes
        put32(to, 0100600u << 16);
        put32(to, static_cast<std::uint32_t>(offset));
      }
      to += name;
      to += extra;
    };
    fixed(out, false, e.name, local_extra);
    out += e.data;
    std::vector<std::string> names{e.name};
    names.insert(names.end(), e.aliases.begin(), e.aliases.end());
    for (const auto& name : names) {
      fixed(central, true, name, local_extra);
      ++records;
    }
  }
  const std::uint64_t central_offset = out.size();
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(records));
  put16(out, static_cast<std::uint32_t>(records));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, static_cast<std::uint32_t>(central_offset));
  put16(out, 0);
  write_file(archive, out);
}

Deflated deflate_bytes(std::string_view bytes) {
  const fs::path scratch =
      fs::temp_directory_path() / ("deflate-" + std::to_string(::getpid()) + ".zip");
  write_zip(scratch, {{"x", std::string(bytes), 8}});
  const std::string zip = read_file(scratch);
  fs::remove(scratch);
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at]) |
                                      (static_cast<unsigned char>(zip[at + 1]) << 8));
  };
  auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
  // The central record holds the sizes whatever the local header says.
  const std::size_t central = u32(zip.size() - 22 + 16);
  Deflated out;
  out.crc = u32(central + 16);
  const std::uint32_t compressed = u32(central + 20);
  const std::size_t data = 30 + u16(26) + u16(28);
  out.data = zip.substr(data, compressed);
  return out;
}

RawZipEntry deflated_entry(std::string name, std::string_view bytes) {
  Deflated deflated = deflate_bytes(bytes);
  RawZipEntry entry;
  entry.name = std::move(name);
  entry.data = std::move(deflated.data);
  entry.method = 8;
  entry.crc = deflated.crc;
  entry.size = bytes.size();
  return entry;
}

}  // namespace velmora::test
