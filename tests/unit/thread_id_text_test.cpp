// A thread id as Codex writes it and as the program reads it, and the parts of a rollout's file
// name.
#include "core/codex_paths.h"
#include "util/uuid_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmora {
namespace {

constexpr std::string_view kId = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

TEST(ThreadIdText, EachReaderTakesItsSpellingsAndGivesCodexsForm) {
  struct Case {
    std::string_view text;
    bool codex_form;                          // is_uuid_text
    std::optional<std::string> any_case;      // read_uuid_text_any_case
    std::optional<std::string> any_spelling;  // read_uuid_text_any_spelling
  };
  const std::string id(kId);
  const Case cases[] = {
      {kId, true, id, id},
      {"0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B", false, id, id},
      {"0199a1b2-C3D4-7e5f-8A9B-0c1d2e3f4a5b", false, id, id},
      {"{0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}", false, std::nullopt, id},
      {"{0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B}", false, std::nullopt, id},
      {"urn:uuid:0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", false, std::nullopt, id},
      {"URN:UUID:0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B", false, std::nullopt, id},
      {"0199a1b2c3d47e5f8a9b0c1d2e3f4a5b", false, std::nullopt, id},
      {"0199A1B2C3D47E5F8A9B0C1D2E3F4A5B", false, std::nullopt, id},
      // Near misses: no reader takes them.
      {"", false, std::nullopt, std::nullopt},
      {"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5", false, std::nullopt, std::nullopt},
      {"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b0", false, std::nullopt, std::nullopt},
      {"0199a1b2c-3d4-7e5f-8a9b-0c1d2e3f4a5b", false, std::nullopt, std::nullopt},
      {"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5g", false, std::nullopt, std::nullopt},
      {"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5 ", false, std::nullopt, std::nullopt},
      {"{0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b)", false, std::nullopt, std::nullopt},
      {"{0199a1b2c3d47e5f8a9b0c1d2e3f4a5b}", false, std::nullopt, std::nullopt},
      {"urn:uuid:0199a1b2c3d47e5f8a9b0c1d2e3f4a5b", false, std::nullopt, std::nullopt},
      {"urn:uuid:{0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f}", false, std::nullopt, std::nullopt},
      {"urn:uuix:0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", false, std::nullopt, std::nullopt},
      {"0199a1b2c3d47e5f8a9b0c1d2e3f4a5g", false, std::nullopt, std::nullopt},
      {"0199a1b2-c3d47e5f8a9b0c1d2e3f4a5b", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(is_uuid_text(c.text), c.codex_form);
    EXPECT_EQ(read_uuid_text_any_case(c.text), c.any_case);
    EXPECT_EQ(read_uuid_text_any_spelling(c.text), c.any_spelling);
  }
}

TEST(RolloutFileName, TheDateAlwaysAndTheIdWhereCodexPutsIt) {
  struct Case {
    std::string_view name;
    bool parsed;
    std::string_view year, month, day;
    std::optional<std::string_view> thread_id;
  };
  const Case cases[] = {
      {"rollout-2026-03-02T09-15-04-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl", true, "2026", "03",
       "02", kId},
      {"rollout-2025-12-31T23-59-59-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl.zst", true, "2025",
       "12", "31", kId},
      // The date without an id in Codex's form: the date stands, the id does not.
      {"rollout-2026-01-31T23-59-59-b.jsonl", true, "2026", "01", "31", std::nullopt},
      {"rollout-2026-01-31T", true, "2026", "01", "31", std::nullopt},
      {"rollout-2026-03-02T09-15-04-0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B.jsonl", true, "2026", "03",
       "02", std::nullopt},
      {"rollout-2026-03-02T09-15-04-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.json", true, "2026", "03",
       "02", std::nullopt},
      {"rollout-2026-03-02T09-15-04-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", true, "2026", "03", "02",
       std::nullopt},
      {"rollout-2026-03-02T09-15-04_0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl", true, "2026", "03",
       "02", std::nullopt},
      {"rollout-2026-03-02T09-15-0-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl", true, "2026", "03",
       "02", std::nullopt},
      // No date: nothing.
      {"rollout-d.jsonl", false, {}, {}, {}, std::nullopt},
      {"rollout-2026-03-02", false, {}, {}, {}, std::nullopt},
      {"rollout-2026-03-02t09-15-04-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl",
       false,
       {},
       {},
       {},
       std::nullopt},
      {"rollout-2026/03/02T09-15-04-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl",
       false,
       {},
       {},
       {},
       std::nullopt},
      {"rollout-2026-13-02T09-15-04-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl",
       false,
       {},
       {},
       {},
       std::nullopt},
      {"rollout-2026-00-02T09-15-04-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl",
       false,
       {},
       {},
       {},
       std::nullopt},
      {"rollout-2026-03-32T09-15-04-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl",
       false,
       {},
       {},
       {},
       std::nullopt},
      {"rollout-2026-03-00T09-15-04-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl",
       false,
       {},
       {},
       {},
       std::nullopt},
      {"rollout-20x6-03-02T09-15-04-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl",
       false,
       {},
       {},
       {},
       std::nullopt},
      {"Rollout-2026-03-02T09-15-04-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl",
       false,
       {},
       {},
       {},
       std::nullopt},
      {"session_index.jsonl", false, {}, {}, {}, std::nullopt},
      {"", false, {}, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto parts = parse_rollout_file_name(c.name);
    ASSERT_EQ(parts.has_value(), c.parsed);
    if (!parts)
      continue;
    EXPECT_EQ(parts->year, c.year);
    EXPECT_EQ(parts->month, c.month);
    EXPECT_EQ(parts->day, c.day);
    EXPECT_EQ(parts->thread_id, c.thread_id);
  }
}

}  // namespace
}  // namespace velmora
