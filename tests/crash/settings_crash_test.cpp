// settings.json under faults: whatever call of its write fails or is killed, the file is the
// old record or the new one, whole, and the write says so; the run again stores the new one
// and leaves none of its temporary files behind. The rename into place is followed by a sync
// of the folder, so that it lasts a power cut.
#include "core/records.h"
#include "crash/fault_points.h"
#include "support/fault_injection.h"
#include "support/temp_home.h"
#include "util/file_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <regex>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

const Settings kOldSettings{"https://old.example", "alice", 9230};
const Settings kNewSettings{"https://new.example", "bob", 9333};

std::vector<std::string> write_new_settings(const fs::path& file) {
  return {"settings-write", file.string(), kNewSettings.baseUrl, kNewSettings.username,
          std::to_string(kNewSettings.debugPort)};
}

// The stored record, or nothing when the file is missing or not a whole record.
std::optional<Settings> stored_settings(const fs::path& file) {
  auto text = read_whole_file(file);
  if (!text)
    return std::nullopt;
  return parse_settings_record(*text);
}

void store_old_settings(const fs::path& file) {
  auto text = render_settings_record(kOldSettings);
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(write_private_file_atomically(file, *text).has_value());
}

TEST(SettingsCrash, EveryFailedCallLeavesOneWholeRecordAndTheRetryStoresTheNew) {
  TempHome home;
  const fs::path file = home.config_dir() / "settings.json";
  store_old_settings(file);
  const StepTrace trace = trace_step(write_new_settings(file));
  ASSERT_TRUE(trace.outcome.succeeded()) << trace.outcome.describe();
  ASSERT_EQ(stored_settings(file), kNewSettings);
  // The write opens, writes, syncs and renames: each of them is failed.
  for (const char* call : {"openat", "write", "fsync", "rename"})
    EXPECT_TRUE(trace.calls.contains(call)) << call;

  const auto points = sample_fault_points(trace, 6, 20261217);
  PointChecks checks;
  checks.prepare = [&] { store_old_settings(file); };
  checks.after_fault = [&](const StepOutcome& faulted, std::size_t) {
    const auto after = stored_settings(file);
    ASSERT_TRUE(after == kOldSettings || after == kNewSettings) << faulted.describe();
    // A write that said it was done is done.
    if (faulted.succeeded()) {
      EXPECT_EQ(after, kNewSettings);
    }
  };
  checks.after_again = [&](const StepOutcome&, std::size_t) {
    EXPECT_EQ(stored_settings(file), kNewSettings);
    EXPECT_EQ(leftover_temp_files(home.config_dir().string()), std::vector<std::string>{});
  };
  const PointRuns runs = run_at_each_point(write_new_settings(file), points, checks);
  EXPECT_GT(runs.reported, 0u);
  std::cout << "settings write: " << runs.tried << " failure points tried\n";
}

// The folder that holds the new name is synced after the rename.
TEST(SettingsCrash, TheFolderIsSyncedAfterTheRename) {
  TempHome home;
  const fs::path file = home.config_dir() / "settings.json";
  store_old_settings(file);
  const StepTrace trace = trace_step(write_new_settings(file), {"openat", "rename", "fsync"});
  ASSERT_TRUE(trace.outcome.succeeded()) << trace.outcome.describe();
  const std::regex folder_open("openat\\(AT_FDCWD, \"" + home.config_dir().string() +
                               "\", [^)]*O_DIRECTORY[^)]*\\) = ([0-9]+)");
  bool renamed = false;
  std::string folder_fd;
  bool synced_after_rename = false;
  for (const std::string& line : trace.lines) {
    std::smatch m;
    if (line.find("rename(") != std::string::npos &&
        line.find("settings.json\") = 0") != std::string::npos) {
      renamed = true;
    } else if (renamed && std::regex_search(line, m, folder_open)) {
      folder_fd = m[1];
    } else if (renamed && !folder_fd.empty() &&
               std::regex_search(line, std::regex("fsync\\(" + folder_fd + "\\) +="))) {
      synced_after_rename = true;
    }
  }
  EXPECT_TRUE(renamed);
  EXPECT_TRUE(synced_after_rename) << "no fsync of the folder after the rename";
}

}  // namespace
}  // namespace velmora::test
