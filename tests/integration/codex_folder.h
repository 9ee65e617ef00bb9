// A Codex data folder in a temporary HOME, shaped like Codex writes it: rollout files under
// sessions/YYYY/MM/DD, archived rollouts side by side in archived_sessions, and the
// session_index.jsonl of thread names.
#pragma once

#include "support/files.h"
#include "support/temp_home.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

namespace fs = std::filesystem;

// The first line of every rollout.
inline std::string session_meta_line(std::string_view thread_id) {
  nlohmann::json payload = {{"id", thread_id},
                            {"timestamp", "2026-03-02T09:15:04.501Z"},
                            {"cwd", "/home/dev/proj"},
                            {"originator", "codex_cli_rs"},
                            {"cli_version", "0.120.0"},
                            {"source", "cli"},
                            {"model_provider", "openai"},
                            {"base_instructions", nullptr}};
  nlohmann::json line = {
      {"timestamp", "2026-03-02T09:15:04.512Z"}, {"type", "session_meta"}, {"payload", payload}};
  return line.dump();
}

// A token-count event as Codex writes it ("info" null when `window` is negative).
inline std::string token_count_line(long long used, long long window) {
  nlohmann::json usage = {{"input_tokens", used},
                          {"cached_input_tokens", 0},
                          {"output_tokens", 0},
                          {"reasoning_output_tokens", 0},
                          {"total_tokens", used}};
  nlohmann::json info = nullptr;
  if (window >= 0) {
    info = {{"total_token_usage", usage},
            {"last_token_usage", usage},
            {"model_context_window", window}};
  }
  nlohmann::json payload = {{"type", "token_count"}, {"info", info}, {"rate_limits", nullptr}};
  nlohmann::json line = {
      {"timestamp", "2026-03-02T09:15:09.874Z"}, {"type", "event_msg"}, {"payload", payload}};
  return line.dump();
}

inline std::string user_message_line(std::string_view text) {
  nlohmann::json content = nlohmann::json::array();
  content.push_back({{"type", "input_text"}, {"text", text}});
  nlohmann::json payload = {{"type", "message"}, {"role", "user"}, {"content", content}};
  nlohmann::json line = {
      {"timestamp", "2026-03-02T09:15:05.022Z"}, {"type", "response_item"}, {"payload", payload}};
  return line.dump();
}

inline std::string index_line(std::string_view thread_id, std::string_view name) {
  nlohmann::json line = {
      {"id", thread_id}, {"thread_name", name}, {"updated_at", "2026-03-02T09:20:11.483Z"}};
  return line.dump();
}

class CodexFolder {
 public:
  const fs::path& root() const { return root_; }
  const fs::path& home() const { return home_.path(); }

  // sessions/2026/03/<day>/rollout-2026-03-<day>T09-15-04-<id>.jsonl with the lines, its
  // modification time `age` before now.
  fs::path add_session(std::string_view thread_id,
                       const std::vector<std::string>& lines,
                       std::chrono::minutes age = std::chrono::minutes(0),
                       std::string day = "02") {
    fs::path file = root_ / "sessions" / "2026" / "03" / day /
                    ("rollout-2026-03-" + day + "T09-15-04-" + std::string(thread_id) + ".jsonl");
    write_lines(file, lines, age);
    return file;
  }

  fs::path add_archived(std::string_view thread_id,
                        const std::vector<std::string>& lines,
                        std::chrono::minutes age = std::chrono::minutes(0)) {
    fs::path file = root_ / "archived_sessions" /
                    ("rollout-2026-02-11T18-02-44-" + std::string(thread_id) + ".jsonl");
    write_lines(file, lines, age);
    return file;
  }

  fs::path index() const { return root_ / "session_index.jsonl"; }

  void write_lines(const fs::path& file,
                   const std::vector<std::string>& lines,
                   std::chrono::minutes age = std::chrono::minutes(0)) {
    std::string text;
    for (const auto& line : lines)
      text += line + "\n";
    write_file(file, text);
    set_age(file, age);
  }

  static void set_age(const fs::path& file, std::chrono::minutes age) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - age);
  }

  // Every regular file and link under HOME with its content (links by target).
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(home_.path());
         it != fs::recursive_directory_iterator(); ++it) {
      auto rel = fs::relative(it->path(), home_.path()).string();
      if (it->is_symlink()) {
        out[rel] = "-> " + fs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        out[rel] = read_file(it->path());
      }
    }
    return out;
  }

 private:
  TempHome home_;
  fs::path root_ = home_.path() / ".codex";
};

}  // namespace velmora::test
