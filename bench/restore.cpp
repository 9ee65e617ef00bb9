// The validation of a backup and the restore into an empty data folder, at two sizes: the usual
// data set (about 2,000 files, 300 MB) and a heavy user's (about 8,000 files, 1.8 GB, twenty
// rollouts of 50 MB), side by side with the floors of the same work done by the standard tools:
// `unzip -p | sha256sum` for the validation, `unzip` + `sha256sum` of every file + `sync` for
// the restore. Prints medians, each routine's peak memory (a fresh process each) and one ratio
// per routine and size. The heavy data set is generated once and kept under the build folder.
#include "conversations/restore.h"
#include "conversation_data.h"
#include "conversations/backup_archive.h"
#include "conversations/backup_validation.h"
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
  std::printf("  %-34s median %.3f s  min %.3f s  max %.3f s\n", what, f.median(), f.min(),
              f.max());
}

std::string shell_quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// Runs this program again as `--peak WHAT ARGS...` and reads the peak it prints, in MB.
double peak_of(const std::vector<std::string>& what) {
  std::string command = shell_quoted(fs::read_symlink("/proc/self/exe")) + " --peak";
  for (const auto& a : what)
    command += " " + shell_quoted(a);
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
  if (what == "validation" && argc > 3) {
    ok = validate_backup_archive(argv[3]).has_value();
  } else if (what == "restore" && argc > 4) {
    ok = restore_conversations(argv[3], argv[4], app.reporter).has_value();
  }
  std::printf("%.1f\n", ok ? static_cast<double>(test::peak_memory()) / 1e6 : -1.0);
  return ok ? 0 : 1;
}

struct SizeFigures {
  std::string name;
  double validation = 0, restore = 0;
};

// Backs the data set up once, then times validation and restore against their floors.
SizeFigures measure(const std::string& name,
                    const fs::path& home,
                    const fs::path& scratch,
                    int rounds) {
  const fs::path codex_home = home / ".codex";
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  for (const char* top : {"sessions", "archived_sessions"}) {
    for (auto& e : fs::recursive_directory_iterator(codex_home / top)) {
      if (e.is_regular_file()) {
        ++files;
        bytes += e.file_size();
      }
    }
  }
  test::HeadlessApp app;
  fs::create_directories(scratch);
  const fs::path backups = scratch / "backups";
  auto backed_up = backup_conversations(codex_home, backups, app.reporter);
  if (!backed_up) {
    std::fprintf(stderr, "backup failed: %s\n", backed_up.error().c_str());
    std::exit(1);
  }
  app.shell.clear_events();
  const fs::path archive = (*backed_up)["path"].get<std::string>();
  std::printf("%s: %zu rollout files, %.1f MB of rollouts; archive %.1f MB; %u hardware threads\n",
              name.c_str(), files, static_cast<double>(bytes) / 1e6,
              static_cast<double>(fs::file_size(archive)) / 1e6,
              std::thread::hardware_concurrency());
  std::fflush(stdout);

  Figures ours_validate, floor_validate, ours_restore, floor_restore;
  const fs::path target_home = scratch / "restored" / ".codex";
  const fs::path unzipped = scratch / "unzipped";
  for (int round = 0; round < rounds; ++round) {
    ours_validate.add(seconds_of([&] {
      auto validated = validate_backup_archive(archive);
      if (!validated) {
        std::fprintf(stderr, "validation failed: %s\n", validated.error().c_str());
        std::exit(1);
      }
    }));
    floor_validate.add(seconds_of(
        [&] { run_or_die("unzip -p " + shell_quoted(archive) + " | sha256sum > /dev/null"); }));

    ours_restore.add(seconds_of([&] {
      auto restored = restore_conversations(target_home, backups, app.reporter);
      if (!restored) {
        std::fprintf(stderr, "restore failed: %s\n", restored.error().c_str());
        std::exit(1);
      }
    }));
    app.shell.clear_events();
    fs::remove_all(target_home.parent_path());
    floor_restore.add(seconds_of([&] {
      run_or_die("unzip -q -o " + shell_quoted(archive) + " -d " + shell_quoted(unzipped) +
                 " && cd " + shell_quoted(unzipped) +
                 " && find . -type f -exec sha256sum {} + > /dev/null && sync");
    }));
    fs::remove_all(unzipped);
  }
  print("validation", ours_validate);
  print("unzip -p | sha256sum", floor_validate);
  print("restore (empty folder)", ours_restore);
  print("unzip + sha256sum + sync", floor_restore);

  const double peak_validate = peak_of({"validation", archive.string()});
  const double peak_restore = peak_of({"restore", target_home.string(), backups.string()});
  fs::remove_all(target_home.parent_path());
  std::printf("  peak memory (whole process): validation %.1f MB, restore %.1f MB\n", peak_validate,
              peak_restore);
  fs::remove_all(scratch);
  return {name, ours_validate.median() / floor_validate.median(),
          ours_restore.median() / floor_restore.median()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--peak")
    return measure_peak(argc, argv);
  int rounds = 3;
  if (const char* v = std::getenv("BENCH_ROUNDS"))
    rounds = std::max(1, std::atoi(v));
  std::vector<SizeFigures> figures;
  {
    test::TempHome home;
    bench::make_data_set(home.path() / ".codex", bench::standard_shape());
    figures.push_back(measure("standard", home.path(), home.path() / "scratch", rounds));
  }
  {
    test::TempHome scratch;
    figures.push_back(
        measure("heavy", bench::heavy_data_set().root, scratch.path() / "scratch", rounds));
  }
  for (const auto& f : figures) {
    std::printf("ratio.validation.%s=%.3f\n", f.name.c_str(), f.validation);
    std::printf("ratio.restore.%s=%.3f\n", f.name.c_str(), f.restore);
  }
  std::printf("ratio=%.3f\n", figures.back().restore);
  return 0;
}
