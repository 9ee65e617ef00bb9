// The conversation backup on a heavy user's data set (conversation_data.h: about 1.8 GB in 8,000
// files, twenty of them 50 MB), side by side with `zip -r -6 -q` plus `sha256sum` of every file,
// and the backup's peak memory in a process of its own. The data set is made once and cached;
// the archives go to a temporary folder that is removed at the end.
#include "conversation_data.h"
#include "conversations/backup_archive.h"
#include "support/app_fixture.h"
#include "support/peak_memory.h"
#include "support/temp_home.h"
#include "timing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace velmora;
using velmora::bench::Figures;
using velmora::bench::run_or_die;
using velmora::bench::seconds_of;

namespace {

void print(const char* what, const Figures& f) {
  std::printf("%-28s median %.3f s  min %.3f s  max %.3f s\n", what, f.median(), f.min(), f.max());
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// The child: one backup, then the process's peak resident memory in MB.
int measure_peak(const char* codex_home, const char* backup_dir) {
  test::HeadlessApp app;
  bool ok = backup_conversations(codex_home, backup_dir, app.reporter).has_value();
  std::printf("%.1f\n", ok ? static_cast<double>(test::peak_memory()) / 1e6 : -1.0);
  return ok ? 0 : 1;
}

double peak_of(const fs::path& codex_home, const fs::path& backup_dir) {
  std::string command = quoted(fs::read_symlink("/proc/self/exe")) + " --peak " +
                        quoted(codex_home) + " " + quoted(backup_dir);
  FILE* out = ::popen(command.c_str(), "r");
  double mb = -1;
  if (out) {
    if (std::fscanf(out, "%lf", &mb) != 1)
      mb = -1;
    ::pclose(out);
  }
  return mb;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--peak")
    return measure_peak(argv[2], argv[3]);
  int rounds = 2;
  if (const char* v = std::getenv("BENCH_ROUNDS"))
    rounds = std::max(1, std::atoi(v));
  auto made = std::chrono::steady_clock::now();
  const bench::CachedDataSet set = bench::heavy_data_set();
  std::printf("data set: %zu files, %.1f MB in %s (ready in %.1f s); %u hardware threads\n",
              set.files, static_cast<double>(set.bytes) / 1e6, set.root.c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count(),
              std::thread::hardware_concurrency());

  test::TempHome scratch;
  const fs::path backup_dir = scratch.path() / "backups";
  const std::string data_paths =
      ".codex/state_5.sqlite .codex/.codex-global-state.json .codex/session_index.jsonl "
      ".codex/sessions .codex/archived_sessions";
  test::HeadlessApp app;
  Figures ours, reference;
  std::uint64_t archive_size = 0, zip_size = 0;
  for (int round = 0; round < rounds; ++round) {
    fs::path archive;
    ours.times.push_back(seconds_of([&] {
      auto result = backup_conversations(set.codex_home, backup_dir, app.reporter);
      if (!result) {
        std::fprintf(stderr, "backup failed: %s\n", result.error().c_str());
        std::exit(1);
      }
      archive = (*result)["path"].get<std::string>();
    }));
    app.shell.clear_events();
    archive_size = fs::file_size(archive);
    fs::remove(archive);
    const fs::path zip = scratch.path() / "reference.zip";
    reference.times.push_back(seconds_of([&] {
      run_or_die("cd " + quoted(set.root) + " && zip -r -6 -q " + quoted(zip) + " " + data_paths +
                 " && find " + data_paths + " -type f -exec sha256sum {} + > /dev/null");
    }));
    zip_size = fs::file_size(zip);
    fs::remove(zip);
  }
  print("backup", ours);
  print("zip -r -6 + sha256sum", reference);
  std::printf("archive %.1f MB, zip's %.1f MB\n", static_cast<double>(archive_size) / 1e6,
              static_cast<double>(zip_size) / 1e6);
  const double peak = peak_of(set.codex_home, scratch.path() / "peak-backups");
  std::printf("peak memory (whole process): backup %.1f MB\n", peak);
  std::printf("ratio=%.3f\n", ours.median() / reference.median());
  return 0;
}
