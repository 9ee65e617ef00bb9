// The pure routines of the conversation backup and restore: time stamps and zip times, progress
// arithmetic, the manifest's text, archive names and paths, the line and key merges.
#include "conversations/backup_archive.h"
#include "conversations/backup_folder.h"
#include "conversations/backup_validation.h"
#include "conversations/conversation_text.h"
#include "conversations/restore.h"
#include "conversations/sidebar_repair.h"
#include "util/hex.h"
#include "util/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono;

system_clock::time_point
at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds ns = nanoseconds(0)) {
  return sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi) + seconds(s) +
         duration_cast<system_clock::duration>(ns);
}

TEST(ConversationTimes, StampsManifestTimesAndZipFields) {
  EXPECT_EQ(format_backup_stamp(at(2025, 1, 2, 3, 4, 5, milliseconds(999))), "20250102T030405Z");

  struct Case {
    nanoseconds fraction;
    std::string text;
  };
  const std::vector<Case> cases{
      {nanoseconds(0), "2025-01-02T03:04:05+00:00"},
      {milliseconds(120), "2025-01-02T03:04:05.120+00:00"},
      {microseconds(123456), "2025-01-02T03:04:05.123456+00:00"},
      {nanoseconds(123456789), "2025-01-02T03:04:05.123456789+00:00"},
      {nanoseconds(1000), "2025-01-02T03:04:05.000001+00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_manifest_time(at(2025, 1, 2, 3, 4, 5, c.fraction)), c.text);

  // Two-second resolution; years the format cannot hold become 1980-01-01 00:00:00.
  DosDateTime t = to_dos_date_time(at(2025, 1, 2, 3, 4, 5));
  EXPECT_EQ(t.time, (3 << 11) | (4 << 5) | 2);
  EXPECT_EQ(t.date, ((2025 - 1980) << 9) | (1 << 5) | 2);
  for (auto outside : {at(1979, 12, 31, 23, 59, 59), at(2108, 1, 1, 0, 0, 0)}) {
    DosDateTime earliest = to_dos_date_time(outside);
    EXPECT_EQ(earliest.time, 0);
    EXPECT_EQ(earliest.date, (1 << 5) | 1);
  }
}

TEST(ConversationProgress, RoundsHalvesAwayFromZeroAfterDividing) {
  struct Case {
    std::uint32_t base;
    std::size_t done, total;
    double span;
    std::uint32_t percent;
  };
  const std::vector<Case> cases{
      {15, 1, 1, 65, 80}, {15, 1, 3, 65, 37},   {15, 2, 3, 65, 58},
      {15, 3, 3, 65, 80}, {10, 1, 2, 85, 53},    // 42.5 rounds up
      {10, 1, 6, 85, 24}, {15, 1, 130, 65, 16},  // 0.5 rounds up
  };
  for (const auto& c : cases)
    EXPECT_EQ(progress_percent(c.base, c.done, c.total, c.span), c.percent)
        << c.done << "/" << c.total;
}

TEST(ConversationManifest, IsWrittenPrettyInFieldOrderAndReadBackInBothForms) {
  Manifest manifest;
  manifest.created_at_utc = "2025-01-02T03:04:05+00:00";
  manifest.files = {{"session_index.jsonl", 0, sha256_hex("")}};
  const std::string text = render_manifest(manifest);
  EXPECT_EQ(text,
            "{\n  \"formatVersion\": 1,\n  \"excludesAuth\": true,\n  \"platform\": \"darwin\",\n"
            "  \"createdAtUtc\": \"2025-01-02T03:04:05+00:00\",\n  \"files\": [\n    {\n"
            "      \"path\": \"session_index.jsonl\",\n      \"length\": 0,\n      \"sha256\": "
            "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"\n    }\n  ]\n}");
  auto parsed = parse_manifest(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->files.at(0).sha256, manifest.files[0].sha256);

  struct Case {
    std::string text;
    std::string error;  // empty: parses; else the start of the error text
  };
  const std::vector<Case> cases{
      {R"([1,true,"darwin","t",[["a",2,"d"]]])", ""},
      {R"( {"files":[{"sha256":"d","length":1,"path":"p","more":1}],"extra":{"files":1},)"
       R"("formatVersion":1,"excludesAuth":false,"platform":"x","createdAtUtc":"t"} )",
       ""},
      {"\xEF\xBB\xBF{}", "parse error at line 1, column 1"},
      {R"({"formatVersion":1} x)", "parse error at line 1, column 21"},
      {R"({"formatVersion":1.0,"excludesAuth":true,"platform":"","createdAtUtc":"","files":[]})",
       "invalid type for `formatVersion`"},
      {R"({"formatVersion":4294967296,"excludesAuth":true,"platform":"","createdAtUtc":"","files":[]})",
       "invalid type for `formatVersion`"},
      {R"({"formatVersion":1,"excludesAuth":1,"platform":"","createdAtUtc":"","files":[]})",
       "invalid type for `excludesAuth`"},
      {R"([1,true,"darwin","t"])", "invalid length 4"},
      {R"({"formatVersion":1,"excludesAuth":true,"platform":"","createdAtUtc":"","files":[{"path":"p","path":"q","length":1,"sha256":"d"}]})",
       "duplicate field `path`"},
      {R"({"formatVersion":1,"excludesAuth":true,"platform":"","createdAtUtc":"","files":[],"x":[{"path":1,"path":2}]})",
       ""},
      {"\"manifest\"", "invalid type, expected struct Manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    }
  }
}

TEST(BackupNames, PatternAndAllowedPaths) {
  BackupNamePattern pattern;
  struct NameCase {
    std::string name;
    bool matches;
  };
  const std::vector<NameCase> names{
      {"velmora-conversations-20250102T030405Z-0a1b2c3d.zip", true},
      {"VELMORA-CONVERSATIONS-20250102T030405Z-0A1B2C3D.ZIP", true},
      {"velmora-conversations-20250102T030405Z-0a1b2c3d-00ff.zip", true},
      {"velmora-safety-before-restore-20250102T030405Z-0a1b2c3d.zip", false},
      {"velmora-conversations-20250102T030405Z-0a1b2c3g.zip", false},
      {"velmora-conversations-20250102T030405Z-0a1b2c3d.zip\n", false},
      {"x-velmora-conversations-20250102T030405Z-0a1b2c3d.zip", false},
      {"velmora-conversations-2025012T030405Z-0a1b2c3d.zip", false},
  };
  for (const auto& c : names)
    EXPECT_EQ(pattern.matches(c.name), c.matches) << c.name;

  struct PathCase {
    std::string path;
    bool allowed;
  };
  const std::vector<PathCase> paths{
      {"state_5.sqlite", true},
      {".codex-global-state.json", true},
      {"session_index.jsonl", true},
      {"sessions/2025/01/a.jsonl", true},
      {"archived_sessions/a.jsonl", true},
      {"sessions\\a.jsonl", false},
      {"sessions\\..\\..\\evil_bs.txt", false},
      {"sessions/2025/a\\b.jsonl", false},
      {"auth.json", false},
      {"config.toml", false},
      {"sessions", false},
      {"./state_5.sqlite", false},
      {"../x", false},
      {"/etc/passwd", false},
      {"State_5.sqlite", false},
      {"logs_2.sqlite", false},
      {"thread_history_1.sqlite", true},
      {"goals_1.sqlite", true},
      {"queue_1.sqlite", true},
      {"memories_1.sqlite", false},
      {"thread_history_1.sqlite-wal", false},
  };
  for (const auto& c : paths)
    EXPECT_EQ(is_allowed_backup_entry(c.path), c.allowed) << c.path;

  // Spellings of one path share one form; ".." is left as it is (the restore refuses it).
  const std::vector<std::pair<std::string, std::string>> forms{
      {"sessions/a.jsonl", "sessions/a.jsonl"},
      {"sessions/./a.jsonl", "sessions/a.jsonl"},
      {"sessions//a.jsonl", "sessions/a.jsonl"},
      {"sessions/././/a.jsonl/", "sessions/a.jsonl"},
      {"sessions/x/../a.jsonl", "sessions/x/../a.jsonl"},
      {"sessions/.a.jsonl", "sessions/.a.jsonl"},
  };
  for (const auto& [path, form] : forms)
    EXPECT_EQ(canonical_backup_path(path), form) << path;
}

TEST(RestoreMerges, SessionIndexLines) {
  struct Case {
    std::string live, backup, text;
    std::size_t added;
  };
  const std::vector<Case> cases{
      {"A\nB\n", "B\nC\n", "A\nB\nC\n", 1},
      {"A\r\nB", "B\r\nC\r\n", "A\r\nB\nC\n", 1},
      {"A\nB\n", "B\n\nA\n", "", 0},
      {"", "C\n", "\nC\n", 1},
      {" \n\t", "C", "\nC\n", 1},
      {"A\n", "C\nC\n A\n", "A\nC\nC\n A\n", 3},  // kept twice; compared without trimming
      {"A\n\n\n", "B", "A\nB\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.live + " + " + c.backup);
    auto merge = merge_session_index(c.live, c.backup);
    EXPECT_EQ(merge.added, c.added);
    EXPECT_EQ(merge.text, c.text);
  }
}

TEST(RestoreMerges, SessionIndexEntriesNewestPerThreadWins) {
  auto line = [](const char* id, const char* name, const char* at) {
    return std::string(R"({"id":")") + id + R"(","thread_name":")" + name + R"(","updated_at":")" +
           at + "\"}";
  };
  const std::string x_old = line("x", "old", "2026-03-02T09:20:11.483Z");
  const std::string x_new = line("x", "new", "2026-03-02T10:02:37Z");
  const std::string x_same_second = line("x", "same", "2026-03-02T09:20:11Z");
  const std::string x_offset = line("x", "offset", "2026-03-02T17:20:11.483+08:00");
  const std::string x_bad_time = line("x", "bad", "yesterday");
  const std::string y = line("y", "y", "2026-03-01T00:00:00Z");
  const char* older = "2026-03-02T09:20:11.483Z";
  const char* newer = "2026-03-02T10:02:37Z";
  auto uuid_line = line;
  struct Case {
    std::string name, live, backup;
    std::size_t added;
  };
  const std::vector<Case> cases{
      {"live_renamed_later", x_new + "\n", x_old + "\n", 0},
      {"backup_later_by_a_fraction", x_same_second + "\n", x_old + "\n", 1},
      {"same_instant_other_offset", x_offset + "\n", x_old + "\n", 0},
      {"live_time_unreadable", x_bad_time + "\n", x_old + "\n", 0},
      {"backup_time_unreadable", x_old + "\n", x_bad_time + "\n", 0},
      {"unknown_thread_with_its_history", y + "\n", x_old + "\n" + x_new + "\n", 2},
      {"newest_live_line_counts", x_new + "\n" + x_same_second + "\n", x_old + "\n", 0},
      {"too_deep_is_a_plain_line", y + "\n", std::string(300, '[') + "\n", 1},
      // Codex reads ids as UUIDs: one thread in any letter case or spelling.
      {"id_in_capitals", uuid_line("0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B", "new", newer) + "\n",
       uuid_line("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "old", older) + "\n", 0},
      {"id_braced", uuid_line("{0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}", "new", newer) + "\n",
       uuid_line("0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B", "old", older) + "\n", 0},
      {"id_plain_digits", uuid_line("0199a1b2c3d47e5f8a9b0c1d2e3f4a5b", "new", newer) + "\n",
       uuid_line("urn:uuid:0199A1B2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "old", older) + "\n", 0},
      {"other_id_in_capitals", uuid_line("0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5C", "new", newer),
       uuid_line("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "old", older) + "\n", 1},
      {"not_a_uuid_compares_as_written", line("X", "new", "2026-03-02T10:02:37Z") + "\n",
       x_old + "\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merge = merge_session_index(c.live, c.backup);
    EXPECT_EQ(merge.added, c.added);
  }
}

TEST(RestoreMerges, JsonDepthIsCountedWithoutParsing) {
  EXPECT_EQ(json_nesting_depth(R"({"a":[1,{"b":"[[[{{{"}]})"), 3u);
  EXPECT_EQ(json_nesting_depth(R"("\"[")"), 0u);
  EXPECT_EQ(json_nesting_depth(std::string(100000, '[')), kMaxJsonDepth + 1);
  EXPECT_TRUE(parse_bounded_json(std::string(256, '[') + std::string(256, ']'), "x"));
  auto deep = parse_bounded_json(std::string(257, '[') + std::string(257, ']'), "x");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "JSON 嵌套超过 256 层：x");
  auto deep_merge =
      merge_global_state("{}", "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}");
  ASSERT_FALSE(deep_merge);
  EXPECT_EQ(deep_merge.error(), "JSON 嵌套超过 256 层：.codex-global-state.json");
}

TEST(RestoreMerges, GlobalStateKeysOneLevelDeep) {
  struct Case {
    std::string live, backup, text;
    std::size_t added;
  };
  const std::vector<Case> cases{
      {R"({"a":1,"b":{"x":1}})", R"({"b":{"x":2,"y":3},"c":4})",
       "{\"a\":1,\"b\":{\"x\":1,\"y\":3},\"c\":4}\n", 2},
      {R"({"b":{"x":{"p":1}}})", R"({"b":{"x":{"q":2}}})", "", 0},
      {R"({"a":1})", R"({"a":{"x":1}})", "", 0},
      {R"({"a":1})", R"([1])", "", 0},
      {R"(not json)", R"({"c":4})", "", 0},
      {R"({"z":1, "a" : [1,2]})", R"({"m":null})", "{\"a\":[1,2],\"m\":null,\"z\":1}\n", 1},
      // Values the merge does not add are written back exactly as they were.
      {R"({"big":123456789012345678901234567890,"neg":-0,"f":1.10,"e":1E2,"s":"\u00e9\/"})",
       R"({"c":4.50})",
       R"({"big":123456789012345678901234567890,"c":4.50,"e":1E2,"f":1.10,"neg":-0,"s":"\u00e9\/"})"
       "\n",
       1},
      {"\xEF\xBB\xBF{ \"b\" : { \"x\" : -0.0 , \"deep\" : {\"k\": [ 1 , 2 ] } } }",
       R"({"b":{"y":-0,"x":5}})",
       R"({"b":{"deep":{"k": [ 1 , 2 ] },"x":-0.0,"y":-0}})"
       "\n",
       1},
      {R"({"a":1,"a":2})", R"({"b":3})",
       R"({"a":2,"b":3})"
       "\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.live + " + " + c.backup);
    auto merge = merge_global_state(c.live, c.backup);
    ASSERT_TRUE(merge) << merge.error();
    EXPECT_EQ(merge->added, c.added);
    EXPECT_EQ(merge->text, c.text);
  }
}

TEST(SqlNames, QuotingColumnsAndTheArchiveFlag) {
  EXPECT_EQ(quote_sql_identifier("threads"), "\"threads\"");
  EXPECT_EQ(quote_sql_identifier("we\"ird\""), "\"we\"\"ird\"\"\"");
  EXPECT_EQ(quote_sql_identifiers({"a", "b\""}), (std::vector<std::string>{"\"a\"", "\"b\"\"\""}));
  EXPECT_EQ(retain_shared_columns({"id", "Title", "added", "rollout_path"},
                                  {"rollout_path", "id", "title"}),
            (std::vector<std::string>{"id", "rollout_path"}));

  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> flag;
  };
  const std::vector<Case> cases{
      {{"id", "archived", "archived_at"}, "archived"},
      {{"id", "Is_Archived"}, "Is_Archived"},
      {{"is_archived", "archived"}, "is_archived"},
      {{"archived_at", "is_pinned"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_archive_flag_column(c.names), c.flag);
}

TEST(ConversationText, LossyUtf8AndDigests) {
  EXPECT_EQ(to_utf8_lossy("sessions/a\xff"
                          "b"),
            "sessions/a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(to_utf8_lossy("\xE6\x97\xA5\xE6"), "\xE6\x97\xA5\xEF\xBF\xBD");
  EXPECT_EQ(to_utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");  // one maximal subpart
  EXPECT_EQ(to_utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velmora
