// Choosing the newest backup archive in a real folder and validating real zip archives against
// their manifests, including archives tampered with after the backup.
#include "conversations/backup_validation.h"
#include "conversations/backup_folder.h"

#include "support/codex_data.h"
#include "support/peak_memory.h"
#include "support/temp_home.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

void set_mtime(const fs::path& path, long seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A manifest listing `files` (path and bytes) with their true lengths and digests.
ordered_json manifest_for(const std::vector<std::pair<std::string, std::string>>& files) {
  return test::backup_manifest(files, "2026-03-02T09:15:04.501+00:00");
}

const std::string kIndex = test::session_index_line(test::make_thread_id(1), "Fix flaky test");
const std::string kRollout =
    "{\"timestamp\":\"2026-03-02T09:15:04.512Z\",\"type\":\"session_meta\"}\n";
const std::string kRolloutPath = "sessions/2026/03/02/rollout-2026-03-02T09-15-04-a.jsonl";

std::vector<test::ZipEntry> good_entries(const ordered_json& manifest) {
  return {{"session_index.jsonl", kIndex},
          {kRolloutPath, kRollout},
          {"manifest.json", manifest.dump(2)}};
}

TEST(BackupValidation, ArchivesAreCheckedCompletelyAgainstTheirManifest) {
  const ordered_json good =
      manifest_for({{"session_index.jsonl", kIndex}, {kRolloutPath, kRollout}});
  auto with = [&](auto change) {
    ordered_json m = good;
    change(m);
    return m;
  };
  struct Case {
    std::string name;
    std::vector<test::ZipEntry> entries;
    std::string error;  // empty: validates
    bool prefix = false;
  };
  const std::vector<Case> cases{
      {"valid", good_entries(good), ""},
      {"other_platform", good_entries(with([](ordered_json& m) { m["platform"] = "linux"; })), ""},
      {"array_form",
       {{"session_index.jsonl", kIndex},
        {"manifest.json", R"([1, true, "darwin", "x", [["session_index.jsonl", )" +
                              std::to_string(kIndex.size()) + ", \"" + test::sha256_of(kIndex) +
                              "\"]]]"}},
       ""},
      {"unlisted_entries_are_ignored",
       {{"auth.json", "{}"},
        {"session_index.jsonl", kIndex},
        {"manifest.json", manifest_for({{"session_index.jsonl", kIndex}}).dump(2)}},
       ""},
      {"backslash_path",
       {{"sessions\\..\\..\\evil_bs.txt", kRollout},
        {"manifest.json", manifest_for({{"sessions\\..\\..\\evil_bs.txt", kRollout}}).dump(2)}},
       "备份包含不允许的路径。"},
      {"no_manifest", {{"session_index.jsonl", kIndex}}, "备份缺少 manifest.json。"},
      {"format_version_2", good_entries(with([](ordered_json& m) { m["formatVersion"] = 2; })),
       "备份格式无效。"},
      {"includes_auth", good_entries(with([](ordered_json& m) { m["excludesAuth"] = false; })),
       "备份格式无效。"},
      {"auth_json",
       {{"auth.json", "{}"}, {"manifest.json", manifest_for({{"auth.json", "{}"}}).dump(2)}},
       "备份包含不允许的路径。"},
      {"parent_traversal",
       {{"../x", "x"}, {"manifest.json", manifest_for({{"../x", "x"}}).dump(2)}},
       "备份包含不允许的路径。"},
      {"absolute_name",
       {{"/etc/cron.d/x", "x"}, {"manifest.json", manifest_for({{"/etc/cron.d/x", "x"}}).dump(2)}},
       "备份包含不允许的路径。"},
      {"listed_file_missing",
       {{"session_index.jsonl", kIndex}, {"manifest.json", good.dump(2)}},
       "备份缺少文件：" + kRolloutPath},
      {"entry_changed_after_backup",
       {{"session_index.jsonl", kIndex},
        {kRolloutPath, "{\"type\":\"session_meta\"}\n"},
        {"manifest.json", good.dump(2)}},
       "备份校验失败：" + kRolloutPath},
      {"length_mismatch",
       good_entries(with([](ordered_json& m) { m["files"][0]["length"] = kIndex.size() + 1; })),
       "备份校验失败：session_index.jsonl"},
      {"upper_case_digest", good_entries(with([](ordered_json& m) {
         std::string d = m["files"][1]["sha256"];
         for (auto& c : d)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["files"][1]["sha256"] = d;
       })),
       "备份校验失败：" + kRolloutPath},
      {"manifest_not_utf8",
       {{"manifest.json", "{\"platform\":\"\xff\"}"}},
       "无法读取备份的 manifest.json：stream did not contain valid UTF-8"},
      {"manifest_not_json",
       {{"manifest.json", "{\n  \"formatVersion\": 1,\n}"}},
       "备份的 manifest.json 无法解析：parse error at line 3, column 1",
       true},
      {"manifest_missing_field", good_entries(with([](ordered_json& m) { m.erase("files"); })),
       "备份的 manifest.json 无法解析：missing field `files`"},
      {"manifest_duplicate_field",
       {{"manifest.json",
         R"({"formatVersion":1,"excludesAuth":true,"platform":"darwin","createdAtUtc":"x","files":[],"files":[]})"}},
       "备份的 manifest.json 无法解析：duplicate field `files`"},
      {"manifest_too_deep",
       {{"manifest.json", std::string(100000, '[') + std::string(100000, ']')}},
       "JSON 嵌套超过 256 层：manifest.json"},
      {"manifest_negative_length",
       good_entries(with([](ordered_json& m) { m["files"][0]["length"] = -1; })),
       "备份的 manifest.json 无法解析：invalid type for `length`", true},
  };
  test::TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path archive = home.path() / (c.name + ".zip");
    test::write_zip(archive, c.entries);
    auto result = validate_backup_archive(archive);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      // Only the files that a restore merges are held, with their verified bytes.
      std::map<std::string, std::string> merged;
      for (const auto& file : result->manifest.files) {
        auto entry = std::find_if(c.entries.begin(), c.entries.end(),
                                  [&](const auto& e) { return e.name == file.path; });
        ASSERT_NE(entry, c.entries.end());
        if (file.path == "session_index.jsonl")
          merged[file.path] = entry->bytes;
      }
      EXPECT_EQ(result->merged_files, merged);
    } else {
      ASSERT_FALSE(result) << "validated";
      if (c.prefix)
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
      else
        EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(BackupValidation, DamagedArchivesGiveTheZipLibrarysText) {
  test::TempHome home;
  // Not a zip archive at all.
  fs::path not_zip = home.path() / "not.zip";
  test::write_file(not_zip, "SQLite format 3\0 and more bytes than a zip end record needs......");
  auto result = validate_backup_archive(not_zip);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法读取备份压缩包：invalid Zip archive: Not a zip archive");

  // A stored entry whose bytes were changed inside the archive: its CRC-32 no longer matches.
  const ordered_json manifest = manifest_for({{kRolloutPath, kRollout}});
  fs::path damaged = home.path() / "damaged.zip";
  test::write_zip(damaged, {{kRolloutPath, kRollout, 0}, {"manifest.json", manifest.dump(2), 8}});
  std::string bytes = test::read_file(damaged);
  auto at = bytes.find("session_meta");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'S';
  test::write_file(damaged, bytes);
  result = validate_backup_archive(damaged);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法读取备份中的文件 " + kRolloutPath + "：Invalid checksum");

  // A missing archive file gives the system's text.
  result = validate_backup_archive(home.path() / "gone.zip");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法读取备份压缩包：No such file or directory (os error 2)");

  // An encrypted entry is there but cannot be opened: it is not reported missing.
  test::RawZipEntry rollout = test::deflated_entry(kRolloutPath, kRollout);
  rollout.flags = 1;
  fs::path encrypted = home.path() / "encrypted.zip";
  test::write_raw_zip(encrypted,
                      {rollout, test::deflated_entry("manifest.json", manifest.dump(2))});
  result = validate_backup_archive(encrypted);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法打开备份中的文件 " + kRolloutPath + "：No password provided");
}

// One path listed twice is refused in every spelling that names the same file.
TEST(BackupValidation, APathListedTwiceInAnySpellingIsRefused) {
  struct Case {
    std::string first, second;
  };
  const std::vector<Case> cases{
      {kRolloutPath, kRolloutPath},
      {"sessions/2026/x.jsonl", "sessions/2026/./x.jsonl"},
      {"sessions/2026/x.jsonl", "sessions//2026/x.jsonl"},
      {"sessions/./2026//./x.jsonl", "sessions/2026/x.jsonl"},
      {"archived_sessions/x.jsonl", "archived_sessions/x.jsonl/"},
  };
  test::TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " + " + c.second);
    std::vector<test::ZipEntry> entries{{c.first, kRollout}};
    if (c.second != c.first)
      entries.push_back({c.second, kRollout});
    entries.push_back(
        {"manifest.json", manifest_for({{c.first, kRollout}, {c.second, kRollout}}).dump(2)});
    fs::path archive = home.path() / "twice.zip";
    test::write_zip(archive, entries);
    auto result = validate_backup_archive(archive);
    ASSERT_FALSE(result) << "validated";
    EXPECT_EQ(result.error(), "备份重复列出同一文件：" + c.second);
  }
  // Different files in one folder are not the same path.
  fs::path archive = home.path() / "two.zip";
  test::write_zip(
      archive,
      {{"sessions/a.jsonl", kRollout},
       {"sessions/b.jsonl", kRollout},
       {"manifest.json",
        manifest_for({{"sessions/a.jsonl", kRollout}, {"sessions/b.jsonl", kRollout}}).dump(2)}});
  EXPECT_TRUE(validate_backup_archive(archive));
}

// An entry whose zip64 fields declare 2^40 bytes, and a manifest that says the same: nothing is
// set aside for what an entry only declares.
TEST(BackupValidation, AnEntryDeclaringATerabyteIsReadForWhatItHolds) {
  constexpr std::uint64_t kTerabyte = 1ull << 40;
  const std::string small = "{\"type\":\"session_meta\"}\n";
  test::TempHome home;
  for (const std::string& lying_path : {kRolloutPath, std::string("state_5.sqlite")}) {
    SCOPED_TRACE(lying_path);
    ordered_json manifest = manifest_for({{"session_index.jsonl", kIndex}});
    manifest["files"].push_back(
        {{"path", lying_path}, {"length", kTerabyte}, {"sha256", test::sha256_of(small)}});
    test::RawZipEntry lie = test::deflated_entry(lying_path, small);
    lie.size = kTerabyte;
    lie.zip64 = true;
    fs::path archive = home.path() / "lying.zip";
    test::write_raw_zip(archive, {test::deflated_entry("session_index.jsonl", kIndex), lie,
                                  test::deflated_entry("manifest.json", manifest.dump(2))});
    ASSERT_EQ(test::read_central_directory(archive).size(), 3u);
    auto result = validate_backup_archive(archive);
    ASSERT_FALSE(result) << "validated";
    if (lying_path == kRolloutPath)
      EXPECT_NE(result.error().find(kRolloutPath), std::string::npos) << result.error();
    else
      EXPECT_EQ(result.error(), "备份中的 state_5.sqlite 过大（超过 256 MiB）。");
  }
}

TEST(BackupValidation, TheNewestMatchingRegularFileIsChosen) {
  test::TempHome home;
  fs::path dir = home.path() / ".codex" / "backups" / "velmora-conversations";

  // A missing folder is created; an empty one, or one with only safety archives and other
  // names, has nothing to restore.
  auto chosen = choose_backup_archive(dir);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), "没有找到可恢复的对话备份。");
  EXPECT_TRUE(fs::is_directory(dir));
  test::write_file(dir / "velmora-safety-before-restore-20260302T091504Z-0a1b2c3d.zip", "x");
  test::write_file(dir / "velmora-conversations-20260302T091504Z-0a1b2c3d.zip.part", "x");
  test::write_file(dir / "velmora-conversations-2026030T091504Z-0a1b2c3d.zip", "x");
  test::write_file(dir / "notes.txt", "x");
  fs::create_directory(dir / "velmora-conversations-20260302T091504Z-00000000.zip");
  chosen = choose_backup_archive(dir);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), "没有找到可恢复的对话备份。");

  // The later modification time wins whatever the names say; an upper-case name matches; a
  // link that matches is never chosen, even when its target is newest.
  fs::path older = dir / "velmora-conversations-20301231T235959Z-ffffffff.zip";
  fs::path newer = dir / "VELMORA-CONVERSATIONS-20200101T000000Z-ABCDEF01.ZIP";
  fs::path target = home.path() / "newest.zip";
  test::write_file(older, "a");
  test::write_file(newer, "b");
  test::write_file(target, "c");
  fs::path link = dir / "velmora-conversations-20260101T000000Z-11111111.zip";
  fs::create_symlink(target, link);
  set_mtime(older, 1'700'000'000);
  set_mtime(newer, 1'700'000'100);
  set_mtime(target, 1'800'000'000);
  set_mtime(dir / "velmora-safety-before-restore-20260302T091504Z-0a1b2c3d.zip", 1'900'000'000);
  chosen = choose_backup_archive(dir);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, newer);

  set_mtime(older, 1'700'000'200);
  chosen = choose_backup_archive(dir);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, older);
}

// An archive whose entries come from files on the disk (sparse files stand for big ones), so
// that building it holds none of them in memory.
void write_zip_of_files(const fs::path& archive,
                        const std::vector<std::pair<std::string, fs::path>>& entries) {
  int error = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, file] : entries) {
    zip_source_t* source = zip_source_file(za, file.c_str(), 0, -1);
    ASSERT_NE(source, nullptr);
    ASSERT_GE(zip_file_add(za, name.c_str(), source, 0), 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

fs::path sparse_file(const fs::path& path, std::uintmax_t bytes) {
  std::ofstream(path).close();
  fs::resize_file(path, bytes);
  return path;
}

// Entries are never read past what the manifest and the archive declare: a big entry listed
// with a small length, and a manifest bigger than any manifest may be, fail before they are
// inflated; listed files are checked as streams, never held. Measured in a child process of its
// own.
TEST(BackupValidation, EntriesAreStreamedAndReadNoFurtherThanDeclared) {
  test::TempHome home;
  constexpr std::uintmax_t kBig = 128u << 20;
  fs::path big = sparse_file(home.path() / "big", kBig);
  fs::path small = home.path() / "manifest";
  test::write_file(small, manifest_for({{kRolloutPath, "0123456789"}}).dump(2));
  write_zip_of_files(home.path() / "lying-entry.zip",
                     {{kRolloutPath, big}, {"manifest.json", small}});
  write_zip_of_files(home.path() / "huge-manifest.zip",
                     {{"manifest.json", sparse_file(home.path() / "huge", 100u << 20)}});

  // A 64 MiB entry of a few KB listed 48 times under spellings of one path, and an archive
  // that validates holding a 96 MiB file: neither is held in memory.
  const std::string zeros(64u << 20, '\0');
  const std::string alias_base = "sessions/2026/03/02/rollout-big.jsonl";
  test::RawZipEntry repeated = test::deflated_entry(alias_base, zeros);
  // The manifest lists each spelling with the one entry's length and digest, computed once.
  ordered_json listing = manifest_for({});
  const ordered_json big_entry = {{"length", zeros.size()}, {"sha256", test::sha256_of(zeros)}};
  auto list = [&](const std::string& path) {
    ordered_json file = {{"path", path}};
    file.update(big_entry);
    listing["files"].push_back(std::move(file));
  };
  list(alias_base);
  for (int i = 1; i < 48; ++i) {
    std::string spelling = "sessions/";
    for (int k = 0; k < i; ++k)
      spelling += "./";
    spelling += "2026/03/02/rollout-big.jsonl";
    repeated.aliases.push_back(spelling);
    list(spelling);
  }
  test::write_raw_zip(home.path() / "repeated.zip",
                      {repeated, test::deflated_entry("manifest.json", listing.dump(2))});
  EXPECT_LT(fs::file_size(home.path() / "repeated.zip"), 200u << 10);
  constexpr std::uintmax_t kLarge = 96u << 20;
  test::write_file(small, manifest_for({{kRolloutPath, std::string(kLarge, '\0')},
                                        {"session_index.jsonl", kIndex}})
                              .dump(2));
  fs::path index = home.path() / "index";
  test::write_file(index, kIndex);
  write_zip_of_files(home.path() / "large.zip",
                     {{kRolloutPath, sparse_file(home.path() / "large", kLarge)},
                      {"session_index.jsonl", index},
                      {"manifest.json", small}});

  EXPECT_EXIT(
      {
        bool ok = true;
        for (const auto& [name, error] : std::vector<std::pair<std::string, std::string>>{
                 {"lying-entry.zip", "备份校验失败：" + kRolloutPath},
                 {"huge-manifest.zip", "备份的 manifest.json 过大（超过 64 MiB）。"},
                 {"repeated.zip", "备份重复列出同一文件：sessions/./2026/03/02/rollout-big.jsonl"},
                 {"large.zip", ""}}) {
          test::reset_peak_memory();
          const std::size_t before = test::resident_memory();
          auto result = validate_backup_archive(home.path() / name);
          const std::size_t grown = test::peak_memory() - before;
          std::fprintf(stderr, "%s: %s, grown %zu\n", name.c_str(),
                       result ? "validated" : result.error().c_str(), grown);
          const bool as_expected = error.empty() ? result && result->merged_files.size() == 1
                                                 : !result && result.error() == error;
          ok = ok && as_expected && grown < (16u << 20);
        }
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora
