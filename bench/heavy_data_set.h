// A heavy user's Codex data folder for the conversation benchmarks: about 1.8 GB in 8,000
// files, twenty of them 50 MB rollouts, the rest conversations of 20 to 180 KB (some archived,
// some compressed), the session index, the global state and a state database in WAL mode with
// commits still in its log. It takes a minute or two to write, so it is made once and kept in a
// cache folder outside the source tree ($VELMORA_BENCH_CACHE, else ~/.cache/velmora-bench),
// never committed; a folder whose completion mark is missing is made again.
#pragma once

#include "support/codex_data.h"

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::bench {

// Words of made-up text with a natural spread of frequencies, so that it compresses the way
// conversation text does.
class HeavyText {
 public:
  explicit HeavyText(std::uint64_t seed) : random_(seed) {
    static const char* kSyllables[] = {"ka", "to",  "ri",  "men", "sa", "lo",  "ve", "dra", "pi",
                                       "qu", "ent", "ion", "al",  "or", "st",  "ne", "ba",  "cu",
                                       "fi", "ght", "tr",  "us",  "ex", "ple", "mo", "de",  "co"};
    for (int i = 0; i < 4000; ++i) {
      std::string word;
      int parts = 1 + static_cast<int>(random_() % 4);
      for (int p = 0; p < parts; ++p)
        word += kSyllables[random_() % std::size(kSyllables)];
      words_.push_back(std::move(word));
    }
  }

  std::string sentence(int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
      double u = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
      auto index = static_cast<std::size_t>(std::pow(u, 3.0) * static_cast<double>(words_.size()));
      if (i)
        out += ' ';
      out += words_[std::min(index, words_.size() - 1)];
    }
    return out;
  }

  std::uint64_t next() { return random_(); }

 private:
  std::mt19937_64 random_;
  std::vector<std::string> words_;
};

// One rollout of about `bytes` bytes: session_meta, then turns of messages, a tool call with its
// output and a token count.
inline std::string make_heavy_rollout(HeavyText& text, const std::string& id, std::size_t bytes) {
  auto quoted = [](std::string_view s) { return nlohmann::json(std::string(s)).dump(); };
  std::string out =
      "{\"timestamp\":\"2026-03-02T09:15:04.512Z\",\"type\":\"session_meta\","
      "\"payload\":{\"id\":\"" +
      id + "\",\"cwd\":\"/home/dev/proj\",\"originator\":\"codex_cli_rs\"}}\n";
  out.reserve(bytes + 4096);
  for (int turn = 0; out.size() < bytes; ++turn) {
    std::string stamp = "2026-03-02T09:" + std::to_string(10 + turn % 50) + ":05.022Z";
    out += "{\"timestamp\":\"" + stamp +
           "\",\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"user\","
           "\"content\":[{\"type\":\"input_text\",\"text\":" +
           quoted(text.sentence(12 + static_cast<int>(text.next() % 40))) + "}]}}\n";
    out += "{\"timestamp\":\"" + stamp +
           "\",\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\","
           "\"output\":" +
           quoted(text.sentence(60 + static_cast<int>(text.next() % 200))) + "}}\n";
    out += "{\"timestamp\":\"" + stamp +
           "\",\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":"
           "\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":" +
           quoted(text.sentence(40 + static_cast<int>(text.next() % 150))) + "}]}}\n";
    out += "{\"timestamp\":\"" + stamp +
           "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{"
           "\"total_token_usage\":{\"total_tokens\":" +
           std::to_string(9310 + turn * 311) + "},\"model_context_window\":258400}}}\n";
  }
  return out;
}

struct HeavyDataSet {
  std::filesystem::path root;        // holds ".codex"
  std::filesystem::path codex_home;  // root / ".codex"
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

inline constexpr std::string_view kHeavyDataSetVersion = "heavy-v1";

inline std::filesystem::path heavy_cache_folder() {
  if (const char* dir = std::getenv("VELMORA_BENCH_CACHE"); dir && *dir)
    return std::filesystem::path(dir) / kHeavyDataSetVersion;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / ".cache" / "velmora-bench" /
         kHeavyDataSetVersion;
}

// The heavy data set, made when the cache does not hold a complete one.
inline HeavyDataSet heavy_data_set() {
  namespace fs = std::filesystem;
  HeavyDataSet set;
  set.root = heavy_cache_folder();
  set.codex_home = set.root / ".codex";
  const fs::path mark = set.root / "complete";
  auto count = [&] {
    set.files = 0;
    set.bytes = 0;
    for (const char* name : {"state_5.sqlite", ".codex-global-state.json", "session_index.jsonl"}) {
      std::error_code ec;
      if (auto size = fs::file_size(set.codex_home / name, ec); !ec) {
        ++set.files;
        set.bytes += size;
      }
    }
    for (const char* folder : {"sessions", "archived_sessions"}) {
      for (const auto& e : fs::recursive_directory_iterator(set.codex_home / folder)) {
        if (e.is_regular_file()) {
          ++set.files;
          set.bytes += e.file_size();
        }
      }
    }
  };
  if (fs::exists(mark)) {
    count();
    return set;
  }
  std::error_code ignored;
  fs::remove_all(set.root, ignored);
  fs::create_directories(set.codex_home);

  HeavyText text(20260415);
  std::string index;
  constexpr int kRollouts = 7960;
  for (int i = 0; i < kRollouts; ++i) {
    std::string id = test::make_thread_id(i);
    std::size_t size = 20'000 + static_cast<std::size_t>(text.next() % 160'000);
    if (i % 398 == 17)  // twenty of them
      size = 50'000'000;
    std::string month = i < kRollouts / 2 ? "02" : "03";
    std::string day = std::to_string(10 + i % 18);
    std::string relative = i % 32 == 5 ? "archived_sessions/rollout-2026-" + month + "-" + day +
                                             "T18-02-44-" + id + ".jsonl"
                                       : "sessions/2026/" + month + "/" + day + "/rollout-2026-" +
                                             month + "-" + day + "T09-15-04-" + id + ".jsonl";
    test::write_file(set.codex_home / relative, make_heavy_rollout(text, id, size));
    index += test::session_index_line(id, text.sentence(4)) + "\n";
  }
  // Compressed rollouts, carried as they are.
  for (int i = 0; i < 37; ++i) {
    std::string bytes(400'000, '\0');
    for (auto& c : bytes)
      c = static_cast<char>(text.next());
    test::write_file(set.codex_home / ("sessions/2026/01/20/rollout-2026-01-20T08-00-00-" +
                                       test::make_thread_id(20000 + i) + ".jsonl.zst"),
                     bytes);
  }
  test::write_file(set.codex_home / "session_index.jsonl", index);
  nlohmann::json state = {
      {"electron-persisted-atom-state", {{"pinned-thread-ids", nlohmann::json::array()}}}};
  for (int i = 0; i < 1200; ++i)
    state["electron-persisted-atom-state"]["thread-project-assignments"][test::make_thread_id(i)] =
        "/home/dev/proj" + std::to_string(i % 7);
  test::write_file(set.codex_home / ".codex-global-state.json", state.dump());

  // The state database in WAL mode, its last commits still in the log.
  std::vector<test::ThreadRow> rows;
  for (int i = 0; i < 6000; ++i)
    rows.push_back({test::make_thread_id(i), i % 9 == 0, text.sentence(5)});
  test::CodexDataFolder(set.codex_home).create_state_db(rows);
  sqlite3* db = nullptr;
  sqlite3_open((set.codex_home / "state_5.sqlite").c_str(), &db);
  int off = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off);
  sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
  for (int i = 6000; i < kRollouts; ++i) {
    std::string sql =
        "INSERT INTO threads (id, rollout_path, created_at, updated_at, source, model_provider, "
        "cwd, title, sandbox_policy, approval_mode, first_user_message) VALUES ('" +
        test::make_thread_id(i) + "', 'r', 1, 1, 'cli', 'openai', '/p', 't', 'read-only', " +
        "'on-request', '" + text.sentence(80) + "')";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  std::ofstream(mark) << kHeavyDataSetVersion << "\n";
  count();
  return set;
}

}  // namespace velmora::bench
