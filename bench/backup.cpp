// The conversation backup, its validation and the restore on a Codex-shaped data set of about
// 2,000 files and 300 MB, side by side with the tools that do the same work: `zip -r -6 -q` plus
// `sha256sum` of every file for the backup, `unzip -t -q` for the validation and `unzip -q -o`
// into an empty folder for the restore. Prints medians, the peak memory of each routine and one
// ratio per routine; the backup's is the headline.
#include "conversations/backup_archive.h"
#include "conversations/backup_validation.h"
#include "conversations/restore.h"
#include "support/app_fixture.h"
#include "support/codex_data.h"
#include "support/peak_memory.h"
#include "support/temp_home.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace velmora;

namespace {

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

std::string json_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump();
}

// One rollout of about `bytes` bytes: a session_meta line, then user and assistant messages,
// tool calls with their output and token counts.
std::string make_rollout(TextMaker& text, const std::string& id, std::size_t bytes) {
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

DataSet make_data_set(const fs::path& codex_home) {
  TextMaker text(20260302);
  DataSet set;
  auto put = [&](const std::string& relative, const std::string& bytes) {
    test::write_file(codex_home / relative, bytes);
    ++set.files;
    set.bytes += bytes.size();
  };
  std::string index;
  const int kRollouts = 1940;
  for (int i = 0; i < kRollouts; ++i) {
    std::string id = test::make_thread_id(i);
    // Mostly small conversations, some long ones, three very long.
    std::size_t size = 20'000 + static_cast<std::size_t>(text.next() % 140'000);
    if (i % 50 == 0)
      size = 1'000'000;
    if (i == 7 || i == 700 || i == 1400)
      size = 25'000'000;
    std::string day = std::to_string(10 + i % 18);
    std::string relative =
        i % 32 == 5
            ? "archived_sessions/rollout-2026-02-11T18-02-44-" + id + ".jsonl"
            : "sessions/2026/03/" + day + "/rollout-2026-03-" + day + "T09-15-04-" + id + ".jsonl";
    put(relative, make_rollout(text, id, size));
    index += test::session_index_line(id, text.sentence(4)) + "\n";
  }
  // Compressed rollouts, carried as they are.
  for (int i = 0; i < 30; ++i) {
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
  for (int i = 0; i < 1500; ++i)
    rows.push_back({test::make_thread_id(i), i % 9 == 0, text.sentence(5)});
  test::CodexDataFolder(codex_home).create_state_db(rows);
  sqlite3* db = nullptr;
  sqlite3_open((codex_home / "state_5.sqlite").c_str(), &db);
  int off = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off);
  sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
  for (int i = 1500; i < kRollouts; ++i) {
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

double seconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

struct Figures {
  std::vector<double> times;
  void add(double t) { times.push_back(t); }
  double median() const {
    auto sorted = times;
    std::sort(sorted.begin(), sorted.end());
    std::size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  double min() const { return *std::min_element(times.begin(), times.end()); }
  double max() const { return *std::max_element(times.begin(), times.end()); }
};

void print(const char* what, const Figures& f) {
  std::printf("%-28s median %.3f s  min %.3f s  max %.3f s\n", what, f.median(), f.min(), f.max());
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// Runs this program again as `--peak WHAT ARGS...` and reads the peak it prints, in MB.
double peak_of(const std::vector<std::string>& what) {
  std::string command = "'" + fs::read_symlink("/proc/self/exe").string() + "' --peak";
  for (const auto& a : what)
    command += " '" + a + "'";
  FILE* out = ::popen(command.c_str(), "r");
  double mb = -1;
  if (out) {
    if (std::fscanf(out, "%lf", &mb) != 1)
      mb = -1;
    ::pclose(out);
  }
  return mb;
}

// The child of peak_of: one routine, then its process's peak resident memory in MB.
int measure_peak(int argc, char** argv) {
  std::string what = argc > 2 ? argv[2] : "";
  test::HeadlessApp app;
  bool ok = false;
  if (what == "backup" && argc > 4) {
    ok = backup_conversations(argv[3], argv[4], app.app).has_value();
  } else if (what == "validation" && argc > 3) {
    ok = validate_backup_archive(argv[3]).has_value();
  } else if (what == "restore" && argc > 4) {
    ok = restore_conversations(argv[3], argv[4], app.app).has_value();
  }
  std::printf("%.1f\n", ok ? static_cast<double>(test::peak_memory()) / 1e6 : -1.0);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--peak")
    return measure_peak(argc, argv);
  int rounds = 3;
  if (const char* v = std::getenv("BENCH_ROUNDS"))
    rounds = std::max(1, std::atoi(v));
  test::TempHome home;
  const fs::path codex_home = home.path() / ".codex";
  const fs::path backup_dir = codex_home / "backups" / "velmora-conversations";
  const DataSet set = make_data_set(codex_home);
  std::printf("data set: %zu files, %.1f MB; %u hardware threads\n", set.files,
              static_cast<double>(set.bytes) / 1e6, std::thread::hardware_concurrency());

  test::HeadlessApp app;
  const fs::path scratch = home.path() / "scratch";
  fs::create_directories(scratch);
  const std::string data_paths =
      ".codex/state_5.sqlite .codex/.codex-global-state.json .codex/session_index.jsonl "
      ".codex/sessions .codex/archived_sessions";

  Figures ours_backup, zip_backup, ours_validate, unzip_validate, ours_restore, unzip_restore;
  std::uint64_t archive_size = 0, zip_size = 0;
  for (int round = 0; round < rounds; ++round) {
    // Backup.
    fs::path archive;
    ours_backup.add(seconds_of([&] {
      auto result = backup_conversations(codex_home, backup_dir, app.app);
      if (!result) {
        std::fprintf(stderr, "backup failed: %s\n", result.error().c_str());
        std::exit(1);
      }
      archive = (*result)["path"].get<std::string>();
    }));
    app.shell.clear_events();
    archive_size = fs::file_size(archive);
    const fs::path reference = scratch / "reference.zip";
    zip_backup.add(seconds_of([&] {
      run_or_die("cd " + quoted(home.path()) + " && zip -r -6 -q " + quoted(reference) + " " +
                 data_paths + " && find " + data_paths +
                 " -type f -exec sha256sum {} + > /dev/null");
    }));
    zip_size = fs::file_size(reference);
    fs::remove(reference);

    // Validation.
    ours_validate.add(seconds_of([&] {
      auto validated = validate_backup_archive(archive);
      if (!validated) {
        std::fprintf(stderr, "validation failed: %s\n", validated.error().c_str());
        std::exit(1);
      }
    }));
    unzip_validate.add(
        seconds_of([&] { run_or_die("unzip -t -q " + quoted(archive) + " > /dev/null"); }));

    // Restore into an empty data folder.
    const fs::path target_home = scratch / "restored" / ".codex";
    const fs::path target_backups = scratch / "restored-backups";
    fs::create_directories(target_backups);
    fs::copy_file(archive, target_backups / archive.filename(),
                  fs::copy_options::overwrite_existing);
    ours_restore.add(seconds_of([&] {
      auto restored = restore_conversations(target_home, target_backups, app.app);
      if (!restored) {
        std::fprintf(stderr, "restore failed: %s\n", restored.error().c_str());
        std::exit(1);
      }
    }));
    app.shell.clear_events();
    fs::remove_all(scratch / "restored");
    const fs::path unzipped = scratch / "unzipped";
    unzip_restore.add(seconds_of(
        [&] { run_or_die("unzip -q -o " + quoted(archive) + " -d " + quoted(unzipped)); }));
    fs::remove_all(unzipped);
    fs::remove_all(target_backups);
    fs::remove(archive);
  }

  print("backup", ours_backup);
  print("zip -r -6 + sha256sum", zip_backup);
  print("validation", ours_validate);
  print("unzip -t", unzip_validate);
  print("restore (empty folder)", ours_restore);
  print("unzip -o", unzip_restore);
  std::printf("archive %.1f MB, zip's %.1f MB\n", static_cast<double>(archive_size) / 1e6,
              static_cast<double>(zip_size) / 1e6);

  // Peak memory: each routine once more in a fresh process of its own, whose whole peak
  // resident memory (VmHWM) is reported.
  auto backed_up = backup_conversations(codex_home, backup_dir, app.app);
  if (!backed_up)
    return 1;
  const fs::path archive = (*backed_up)["path"].get<std::string>();
  const fs::path peak_backups = scratch / "peak-backups";
  fs::create_directories(peak_backups);
  fs::copy_file(archive, peak_backups / archive.filename());
  const double peak_backup =
      peak_of({"backup", codex_home.string(), (scratch / "peak-out").string()});
  const double peak_validate = peak_of({"validation", archive.string()});
  const double peak_restore =
      peak_of({"restore", (scratch / "peak-restored" / ".codex").string(), peak_backups.string()});
  std::printf("peak memory (whole process): backup %.1f MB, validation %.1f MB, restore %.1f MB\n",
              peak_backup, peak_validate, peak_restore);
  std::printf("ratio.validation=%.3f\n", ours_validate.median() / unzip_validate.median());
  std::printf("ratio.restore=%.3f\n", ours_restore.median() / unzip_restore.median());
  std::printf("ratio.backup=%.3f\n", ours_backup.median() / zip_backup.median());
  std::printf("ratio=%.3f\n", ours_backup.median() / zip_backup.median());
  return 0;
}
