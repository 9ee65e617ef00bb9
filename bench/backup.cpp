// The conversation backup on a Codex-shaped data set of about 2,000 files and 300 MB, side by
// side with the tools that do the same work: `zip -r -6 -q` plus `sha256sum` of every file.
// Prints medians, the backup's peak memory and its ratio. The validation and the restore are
// measured by bench/restore.cpp.
#include "conversation_data.h"
#include "conversations/backup_archive.h"
#include "support/app_fixture.h"
#include "support/codex_data.h"
#include "support/peak_memory.h"
#include "support/temp_home.h"
#include "timing.h"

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
using velmora::bench::DataSet;
using velmora::bench::Figures;
using velmora::bench::make_data_set;
using velmora::bench::run_or_die;
using velmora::bench::seconds_of;

namespace {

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
    ok = backup_conversations(argv[3], argv[4], app.reporter).has_value();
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

  Figures ours_backup, zip_backup;
  std::uint64_t archive_size = 0, zip_size = 0;
  for (int round = 0; round < rounds; ++round) {
    // Backup.
    fs::path archive;
    ours_backup.add(seconds_of([&] {
      auto result = backup_conversations(codex_home, backup_dir, app.reporter);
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

    fs::remove(archive);
  }

  print("backup", ours_backup);
  print("zip -r -6 + sha256sum", zip_backup);
  std::printf("archive %.1f MB, zip's %.1f MB\n", static_cast<double>(archive_size) / 1e6,
              static_cast<double>(zip_size) / 1e6);

  // Peak memory: the backup once more in a fresh process of its own, whose whole peak resident
  // memory (VmHWM) is reported.
  const double peak_backup =
      peak_of({"backup", codex_home.string(), (scratch / "peak-out").string()});
  std::printf("peak memory (whole process): backup %.1f MB\n", peak_backup);
  std::printf("ratio.backup=%.3f\n", ours_backup.median() / zip_backup.median());
  std::printf("ratio=%.3f\n", ours_backup.median() / zip_backup.median());
  return 0;
}
