// The Codex-shaped conversation data sets of the benchmarks: rollouts of made-up conversation
// text that compresses the way real text does, the session index, the global state and a state
// database in WAL mode with its last commits still in the log.
#pragma once

#include "support/codex_data.h"

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace velmora::bench {

namespace fs = std::filesystem;

// Words of made-up text with a natural spread of frequencies, so that it compresses the way
// conversation text does.
class TextMaker {
 public:
  explicit TextMaker(std::uint64_t seed) : random_(seed) {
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
      // Zipf-like: small indexes far more often.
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

inline std::string json_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump();
}

// One rollout of about `bytes` bytes: a session_meta line, then user and assistant messages,
// tool calls with their output and token counts.
inline std::string make_rollout(TextMaker& text, const std::string& id, std::size_t bytes) {
  std::string out =
      "{\"timestamp\":\"2026-03-02T09:15:04.512Z\",\"type\":\"session_meta\","
      "\"payload\":{\"id\":\"" +
      id + "\",\"cwd\":\"/home/dev/proj\",\"originator\":\"codex_cli_rs\"}}\n";
  for (int turn = 0; out.size() < bytes; ++turn) {
    std::string stamp = "2026-03-02T09:" + std::to_string(10 + turn % 50) + ":05.022Z";
    out += "{\"timestamp\":\"" + stamp +
           "\",\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"user\","
           "\"content\":[{\"type\":\"input_text\",\"text\":" +
           json_text(text.sentence(12 + static_cast<int>(text.next() % 40))) + "}]}}\n";
    out += "{\"timestamp\":\"" + stamp +
           "\",\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\",\"name\":"
           "\"shell\",\"arguments\":" +
           json_text("{\"command\":[\"bash\",\"-lc\",\"rg -n " + text.sentence(2) + "\"]}") +
           ",\"call_id\":\"call_" + std::to_string(text.next() % 1000000) + "\"}}\n";
    out += "{\"timestamp\":\"" + stamp +
           "\",\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\","
           "\"output\":" +
           json_text(text.sentence(60 + static_cast<int>(text.next() % 200))) + "}}\n";
    out += "{\"timestamp\":\"" + stamp +
           "\",\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":"
           "\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":" +
           json_text(text.sentence(40 + static_cast<int>(text.next() % 150))) + "}]}}\n";
    out += "{\"timestamp\":\"" + stamp +
           "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{"
           "\"total_token_usage\":{\"input_tokens\":" +
           std::to_string(9000 + turn * 311) +
           ",\"cached_input_tokens\":6400,\"output_tokens\":310,\"reasoning_output_tokens\":128,"
           "\"total_tokens\":" +
           std::to_string(9310 + turn * 311) + "},\"model_context_window\":258400}}}\n";
  }
  return out;
}

struct DataSet {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

// The shape of a data set: how many rollouts, how big, how many very long ones.
struct DataSetShape {
  int rollouts = 1940;
  std::size_t small_min = 20'000;  // most rollouts: small_min + up to small_spread bytes
  std::size_t small_spread = 140'000;
  int very_long = 3;  // rollouts of very_long_bytes each, spread over the set
  std::size_t very_long_bytes = 25'000'000;
  int compressed = 30;  // .jsonl.zst rollouts of 400 KB of random bytes
};

// The bench's usual data set: about 2,000 files and 300 MB.
inline DataSetShape standard_shape() {
  return {};
}

// A heavy user's data set: about 8,000 files and 1.8 GB, twenty rollouts of 50 MB.
inline DataSetShape heavy_shape() {
  return {7967, 20'000, 120'000, 20, 50'000'000, 30};
}

inline DataSet make_data_set(const fs::path& codex_home, const DataSetShape& shape = {}) {
  TextMaker text(20260302);
  DataSet set;
  auto put = [&](const std::string& relative, const std::string& bytes) {
    test::write_file(codex_home / relative, bytes);
    ++set.files;
    set.bytes += bytes.size();
  };
  std::string index;
  const int kRollouts = shape.rollouts;
  const int long_every = shape.very_long ? std::max(1, kRollouts / shape.very_long) : 0;
  for (int i = 0; i < kRollouts; ++i) {
    std::string id = test::make_thread_id(i);
    // Mostly small conversations, some long ones, a few very long.
    std::size_t size = shape.small_min + static_cast<std::size_t>(text.next() % shape.small_spread);
    if (i % 50 == 0)
      size = 1'000'000;
    if (long_every && i % long_every == 7 && i / long_every < shape.very_long)
      size = shape.very_long_bytes;
    std::string day = std::to_string(10 + i % 18);
    std::string relative =
        i % 32 == 5
            ? "archived_sessions/rollout-2026-02-11T18-02-44-" + id + ".jsonl"
            : "sessions/2026/03/" + day + "/rollout-2026-03-" + day + "T09-15-04-" + id + ".jsonl";
    put(relative, make_rollout(text, id, size));
    index += test::session_index_line(id, text.sentence(4)) + "\n";
  }
  // Compressed rollouts, carried as they are.
  for (int i = 0; i < shape.compressed; ++i) {
    std::string bytes(400'000, '\0');
    for (auto& c : bytes)
      c = static_cast<char>(text.next());
    put("sessions/2026/02/01/rollout-2026-02-01T08-00-00-" + test::make_thread_id(5000 + i) +
            ".jsonl.zst",
        bytes);
  }
  put("session_index.jsonl", index);
  nlohmann::json state = {
      {"electron-persisted-atom-state", {{"pinned-thread-ids", nlohmann::json::array()}}}};
  for (int i = 0; i < 400; ++i)
    state["electron-persisted-atom-state"]["thread-project-assignments"][test::make_thread_id(i)] =
        "/home/dev/proj" + std::to_string(i % 7);
  put(".codex-global-state.json", state.dump());

  // The state database in WAL mode, its last commits still in the log.
  std::vector<test::ThreadRow> rows;
  const int committed = std::min(1500, kRollouts);
  for (int i = 0; i < committed; ++i)
    rows.push_back({test::make_thread_id(i), i % 9 == 0, text.sentence(5)});
  test::CodexDataFolder(codex_home).create_state_db(rows);
  sqlite3* db = nullptr;
  sqlite3_open((codex_home / "state_5.sqlite").c_str(), &db);
  int off = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off);
  sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
  for (int i = committed; i < kRollouts; ++i) {
    std::string sql =
        "INSERT INTO threads (id, rollout_path, created_at, updated_at, source, model_provider, "
        "cwd, title, sandbox_policy, approval_mode, first_user_message) VALUES ('" +
        test::make_thread_id(i) + "', 'r', 1, 1, 'cli', 'openai', '/p', 't', 'read-only', " +
        "'on-request', '" + text.sentence(80) + "')";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  set.files += 1;
  set.bytes += fs::file_size(codex_home / "state_5.sqlite") +
               fs::file_size(codex_home / "state_5.sqlite-wal");
  return set;
}

// A heavy data set kept beside the benchmark programs (bench/data/heavy-1 in the build folder):
// generated on the first run only, marked complete once it is whole.
struct CachedDataSet {
  fs::path root;        // holds ".codex"
  fs::path codex_home;  // root / ".codex"
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

inline CachedDataSet heavy_data_set() {
  CachedDataSet set;
  set.root = fs::read_symlink("/proc/self/exe").parent_path() / "data" / "heavy-1";
  set.codex_home = set.root / ".codex";
  const fs::path complete = set.root / "complete";
  if (!fs::exists(complete)) {
    fs::remove_all(set.root);
    std::printf("generating the heavy data set once under %s…\n", set.root.c_str());
    std::fflush(stdout);
    make_data_set(set.codex_home, heavy_shape());
    test::write_file(complete, "");
  }
  for (const auto& entry : fs::recursive_directory_iterator(set.codex_home)) {
    if (entry.is_regular_file()) {
      ++set.files;
      set.bytes += entry.file_size();
    }
  }
  return set;
}

}  // namespace velmora::bench
