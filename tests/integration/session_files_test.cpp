// Reading a thread's context use from Codex's rollout files and deleting a thread's files, on
// a real Codex folder in a temporary HOME.
#include "conversations/session_files.h"

#include "conversations/backup_archive.h"

#include "integration/codex_folder.h"
#include "support/small_disk.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <fstream>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::CodexFolder;
using test::index_line;
using test::read_file;
using test::session_meta_line;
using test::token_count_line;
using test::user_message_line;
using test::write_file;
using namespace std::chrono_literals;

constexpr std::string_view kThread = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kOther = "0199a1b3-0000-7aaa-8bbb-123456789abc";

json figure(std::string_view thread_id, long long used, long long window) {
  json j = json::object();
  j["available"] = true;
  j["contextWindow"] = window;
  j["ok"] = true;
  j["threadId"] = thread_id;
  j["usedTokens"] = used;
  return j;
}

json unavailable() {
  json j = json::object();
  j["available"] = false;
  j["ok"] = true;
  return j;
}

// --- Context use ---------------------------------------------------------------------------

struct LinesCase {
  const char* name;
  std::vector<std::string> lines;
  json expected;  // null: nothing found
};

class ContextLines : public testing::TestWithParam<LinesCase> {};

TEST_P(ContextLines, LastFigureOfTheFileWins) {
  CodexFolder codex;
  std::vector<std::string> lines{session_meta_line(kThread), user_message_line("hi")};
  lines.insert(lines.end(), GetParam().lines.begin(), GetParam().lines.end());
  codex.add_session(kThread, lines);
  json expected = GetParam().expected;
  if (expected.is_null()) {
    expected = unavailable();
  } else {
    expected = figure(kThread, expected[0].get<long long>(), expected[1].get<long long>());
  }
  EXPECT_EQ(read_thread_context(codex.root(), kThread), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rollouts,
    ContextLines,
    testing::Values(
        LinesCase{"LastEventWins",
                  {token_count_line(100, 258400), token_count_line(9430, 258400)},
                  {9430, 258400}},
        LinesCase{"NullInfoAfterFigureKeepsFigure",
                  {token_count_line(9430, 258400), token_count_line(0, -1)},
                  {9430, 258400}},
        LinesCase{
            "MalformedAndCutLinesSkipped",
            {token_count_line(512, 128000), "{not json", "", "[1,2",
             R"({"timestamp":"x","type":"event_msg","payload":{"type":"token_count","info":{"last_)"},
            {512, 128000}},
        LinesCase{
            "ZeroWindowThenUsageObject",
            {token_count_line(700, 0), R"({"usage":{"total":"+42","context_window":"1000"}})"},
            {42, 1000}},
        LinesCase{
            "TokenUsageInPayload",
            {R"({"type":"event_msg","payload":{"token_usage":{"total_tokens":7,"model_context_window":64000}}})"},
            {7, 64000}},
        LinesCase{
            "TotalTokenUsageWhenNoLast",
            {R"({"payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":33},"context_window":200000}}})"},
            {33, 200000}},
        LinesCase{
            "UnusableNumbersReadAsZero",
            {R"({"payload":{"type":"token_count","info":{"last_token_usage":{"total_tokens":-3},"model_context_window":5000}}})",
             R"({"token_usage":{"total_tokens":1.5,"model_context_window":6000}})"},
            {0, 6000}},
        LinesCase{"WindowOverflowGivesNoFigure",
                  {R"({"usage":{"total_tokens":1,"context_window":"18446744073709551616"}})"},
                  nullptr},
        LinesCase{"CarriageReturnsTolerated", {token_count_line(64, 32000) + "\r"}, {64, 32000}},
        LinesCase{"NoFigureAtAll",
                  {R"({"type":"turn_context","payload":{"model":"gpt-5"}})"},
                  nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ThreadContext, NewestFileFirstThenOlder) {
  CodexFolder codex;
  codex.add_session(kThread, {session_meta_line(kThread), token_count_line(1000, 200000)}, 60min,
                    "01");
  auto newer = codex.add_session(
      kThread, {session_meta_line(kThread), token_count_line(2000, 272000)}, 1min, "02");
  EXPECT_EQ(read_thread_context(codex.root(), kThread), figure(kThread, 2000, 272000));

  // The newer file without a figure passes on to the older one.
  codex.write_lines(newer, {session_meta_line(kThread), token_count_line(0, -1)}, 1min);
  EXPECT_EQ(read_thread_context(codex.root(), kThread), figure(kThread, 1000, 200000));
}

TEST(ThreadContext, ArchivedSessionsAreRead) {
  CodexFolder codex;
  codex.add_archived(kThread, {session_meta_line(kThread), token_count_line(55, 128000)});
  EXPECT_EQ(read_thread_context(codex.root(), kThread), figure(kThread, 55, 128000));
}

TEST(ThreadContext, IdInCapitalsAndWithOtherCharactersFindsTheFile) {
  CodexFolder codex;
  codex.add_session(kThread, {session_meta_line(kThread), token_count_line(9, 400000)});
  codex.add_session(kOther, {session_meta_line(kOther), token_count_line(1, 1000)}, 0min, "03");
  const std::string upper = " {0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B} ";
  EXPECT_EQ(read_thread_context(codex.root(), upper), figure(upper, 9, 400000));
}

TEST(ThreadContext, UnknownThreadFallsBackToNewestFileOfAnyThread) {
  CodexFolder codex;
  codex.add_session(kThread, {session_meta_line(kThread), token_count_line(10, 1000)}, 30min);
  codex.add_session(kOther, {session_meta_line(kOther), token_count_line(20, 2000)}, 1min, "03");
  EXPECT_EQ(read_thread_context(codex.root(), "ffffffff-ffff-ffff-ffff-ffffffffffff"),
            figure("", 20, 2000));
}

TEST(ThreadContext, NothingToReadIsUnavailable) {
  CodexFolder codex;
  EXPECT_EQ(read_thread_context(codex.root(), kThread), unavailable());
  // A file named as a compressed rollout that is no zstd data, and a file of another
  // extension: nothing to read.
  write_file(codex.root() / "sessions" / "2026" / "03" / "02" /
                 ("rollout-2026-03-02T09-15-04-" + std::string(kThread) + ".jsonl.zst"),
             token_count_line(1, 2) + "\n");
  write_file(codex.root() / "sessions" / (std::string(kThread) + ".json"),
             token_count_line(1, 2) + "\n");
  EXPECT_EQ(read_thread_context(codex.root(), kThread), unavailable());
}

TEST(ThreadContext, SymbolicLinksAreNotFollowed) {
  CodexFolder codex;
  // A rollout outside the Codex folder, linked into it, and a linked folder.
  auto outside = codex.home() / "elsewhere" / ("rollout-" + std::string(kThread) + ".jsonl");
  write_file(outside, token_count_line(777, 7777) + "\n");
  fs::create_directories(codex.root() / "sessions" / "2026");
  fs::create_symlink(outside, codex.root() / "sessions" / "2026" /
                                  ("rollout-link-" + std::string(kThread) + ".jsonl"));
  fs::create_directory_symlink(outside.parent_path(), codex.root() / "sessions" / "linked");
  EXPECT_EQ(read_thread_context(codex.root(), kThread), unavailable());
}

// A rollout larger than the read limit: only its last MiB counts, and a cut inside a
// multi-byte character only costs the first (cut) line.
TEST(ThreadContext, LargeFileReadsOnlyItsTail) {
  CodexFolder codex;
  std::string head = session_meta_line(kThread) + "\n" + token_count_line(1, 111) + "\n";
  std::string filler;
  const std::string chinese_line =
      user_message_line(std::string(300, 'x') + "中文内容的对话") + "\n";
  while (filler.size() < 3 * kSessionTailBytes)
    filler += user_message_line("继续写代码，继续写代码") + "\n";
  std::string tail = token_count_line(123456, 258400) + "\n" + chinese_line;
  std::string text = head + filler + tail;
  // Move the cut onto a continuation byte of a three-byte character.
  auto cut_byte = [&] { return static_cast<unsigned char>(text[text.size() - kSessionTailBytes]); };
  for (int pad = 0; pad < 400 && !(cut_byte() >= 0x80 && cut_byte() < 0xC0); ++pad)
    text.insert(text.size() - tail.size(), "\n");
  ASSERT_TRUE(cut_byte() >= 0x80 && cut_byte() < 0xC0);
  auto file = codex.add_session(kThread, {});
  write_file(file, text);
  EXPECT_EQ(read_thread_context(codex.root(), kThread), figure(kThread, 123456, 258400));

  // The only figure lies before the last MiB: it is not seen.
  write_file(file, head + filler + chinese_line);
  EXPECT_EQ(read_thread_context(codex.root(), kThread), unavailable());
}

TEST(ThreadContext, InvalidUtf8FilePassesToTheNextCandidate) {
  CodexFolder codex;
  codex.add_session(kThread, {session_meta_line(kThread), token_count_line(5, 50)}, 20min, "01");
  auto newer = codex.add_session(kThread, {}, 0min, "02");
  write_file(newer, token_count_line(6, 60) + "\n{\"bad\":\"\xff\xfe\"}\n");
  EXPECT_EQ(read_thread_context(codex.root(), kThread), figure(kThread, 5, 50));
}

// Codex keeps conversations older than a week as "<name>.jsonl.zst".
std::string zstd(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

fs::path add_compressed(CodexFolder& codex,
                        std::string_view thread_id,
                        std::string_view text,
                        std::chrono::minutes age,
                        std::string day = "02") {
  fs::path file = codex.root() / "sessions" / "2026" / "03" / day /
                  ("rollout-2026-03-" + day + "T09-15-04-" + std::string(thread_id) + ".jsonl.zst");
  write_file(file, zstd(text));
  CodexFolder::set_age(file, age);
  return file;
}

TEST(ThreadContext, CompressedRolloutsAreReadAndThePlainFormWins) {
  CodexFolder codex;
  const std::string text = session_meta_line(kThread) + "\n" + token_count_line(700, 9000) + "\n";
  auto compressed = add_compressed(codex, kThread, text, 10min);
  EXPECT_EQ(read_thread_context(codex.root(), kThread), figure(kThread, 700, 9000));
  // Also when only the empty id asks.
  EXPECT_EQ(read_thread_context(codex.root(), ""), figure("", 700, 9000));

  // The same conversation in both forms: the plain file is read, however new the other is.
  auto plain = fs::path(compressed).replace_extension();
  codex.write_lines(plain, {session_meta_line(kThread), token_count_line(800, 9000)}, 60min);
  CodexFolder::set_age(compressed, 0min);
  EXPECT_EQ(read_thread_context(codex.root(), kThread), figure(kThread, 800, 9000));

  // A compressed file of another, older thread does not hide the newer plain one; a cut-off
  // compressed file passes on to the next candidate.
  fs::remove(plain);
  std::string whole = zstd(text);
  write_file(compressed, whole.substr(0, whole.size() - 4));
  codex.add_session(kThread, {session_meta_line(kThread), token_count_line(3, 30)}, 30min, "01");
  EXPECT_EQ(read_thread_context(codex.root(), kThread), figure(kThread, 3, 30));
}

TEST(ThreadContext, LargeCompressedRolloutReadsOnlyItsDecodedTail) {
  CodexFolder codex;
  std::string filler;
  while (filler.size() < 3 * kSessionTailBytes)
    filler += user_message_line("继续写代码，继续写代码") + "\n";
  std::string head = session_meta_line(kThread) + "\n" + token_count_line(1, 111) + "\n";
  auto file =
      add_compressed(codex, kThread, head + filler + token_count_line(42, 420) + "\n", 0min);
  EXPECT_EQ(read_thread_context(codex.root(), kThread), figure(kThread, 42, 420));
  write_file(file, zstd(head + filler));
  EXPECT_EQ(read_thread_context(codex.root(), kThread), unavailable());
}

// Repeated requests are answered from what the last walk found until something below the
// session folders changes; every kind of change is seen at once.
TEST(ThreadContext, RepeatedRequestsSeeEveryChange) {
  CodexFolder codex;
  auto file =
      codex.add_session(kThread, {session_meta_line(kThread), token_count_line(10, 100)}, 5min);
  EXPECT_EQ(read_thread_context(codex.root(), kThread), figure(kThread, 10, 100));
  EXPECT_EQ(read_thread_context(codex.root(), kThread), figure(kThread, 10, 100));
  EXPECT_EQ(read_thread_context(codex.root(), ""), figure("", 10, 100));

  // Codex appends a line to the open conversation.
  {
    std::ofstream out(file, std::ios::app);
    out << token_count_line(20, 100) << "\n";
  }
  EXPECT_EQ(read_thread_context(codex.root(), kThread), figure(kThread, 20, 100));

  // A new conversation in a new day folder becomes the newest of all.
  auto other =
      codex.add_session(kOther, {session_meta_line(kOther), token_count_line(30, 300)}, 0min, "09");
  EXPECT_EQ(read_thread_context(codex.root(), ""), figure("", 30, 300));
  EXPECT_EQ(read_thread_context(codex.root(), kOther), figure(kOther, 30, 300));

  // A file made older by its time alone.
  CodexFolder::set_age(other, 90min);
  EXPECT_EQ(read_thread_context(codex.root(), ""), figure("", 20, 100));
  // Newest again, then removed by someone else.
  CodexFolder::set_age(other, 0min);
  EXPECT_EQ(read_thread_context(codex.root(), ""), figure("", 30, 300));
  EXPECT_EQ(read_thread_context(codex.root(), kOther), figure(kOther, 30, 300));
  fs::remove(other);
  EXPECT_EQ(read_thread_context(codex.root(), ""), figure("", 20, 100));
  EXPECT_EQ(read_thread_context(codex.root(), kOther), figure("", 20, 100));
  other =
      codex.add_session(kOther, {session_meta_line(kOther), token_count_line(30, 300)}, 0min, "09");
  EXPECT_EQ(read_thread_context(codex.root(), kOther), figure(kOther, 30, 300));

  // Moved to the archive, then deleted.
  fs::create_directories(codex.root() / "archived_sessions");
  fs::rename(file, codex.root() / "archived_sessions" / file.filename());
  EXPECT_EQ(read_thread_context(codex.root(), kThread), figure(kThread, 20, 100));
  ASSERT_TRUE(delete_thread_files(codex.root(), kThread).has_value());
  // Nothing of the thread is left: the newest file of any thread answers.
  EXPECT_EQ(read_thread_context(codex.root(), kThread), figure("", 30, 300));
}

// The backup takes both forms of a conversation as they are.
TEST(ThreadContext, BothFormsGoIntoTheBackupUnchanged) {
  CodexFolder codex;
  auto plain = codex.add_session(kThread, {session_meta_line(kThread)});
  auto compressed = add_compressed(codex, kThread, session_meta_line(kThread) + "\n", 0min);
  std::vector<std::string> names;
  for (const auto& entry : collect_conversation_files(codex.root()))
    names.push_back(entry.name);
  std::ranges::sort(names);
  const std::string day = "sessions/2026/03/02/";
  EXPECT_EQ(names, (std::vector<std::string>{day + plain.filename().string(),
                                             day + compressed.filename().string()}));
}

// --- Thread delete -------------------------------------------------------------------------

TEST(ThreadDelete, BothFormsOfAConversationGo) {
  CodexFolder codex;
  auto plain = codex.add_session(kThread, {session_meta_line(kThread)});
  auto compressed = add_compressed(codex, kThread, session_meta_line(kThread) + "\n", 0min, "01");
  auto archived = codex.root() / "archived_sessions" /
                  ("rollout-2026-02-11T18-02-44-" + std::string(kThread) + ".jsonl.zst");
  write_file(archived, zstd(session_meta_line(kThread) + "\n"));
  auto other = add_compressed(codex, kOther, session_meta_line(kOther) + "\n", 0min, "01");
  auto r = delete_thread_files(codex.root(), kThread);
  ASSERT_TRUE(r.has_value()) << r.error();
  json expected = {{"ok", true}, {"removed", 3}};
  EXPECT_EQ(*r, expected);
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_FALSE(fs::exists(compressed));
  EXPECT_FALSE(fs::exists(archived));
  EXPECT_TRUE(fs::exists(other));
}

TEST(ThreadDelete, RemovesEveryFileAndIndexLineOfTheThreadOnly) {
  CodexFolder codex;
  auto live = codex.add_session(kThread, {session_meta_line(kThread)});
  auto reverted = codex.add_session(std::string(kThread) + "_0199a1c0-aaaa-7bbb-8ccc-000000000001",
                                    {session_meta_line(kThread)}, 0min, "03");
  auto archived = codex.add_archived(kThread, {session_meta_line(kThread)});
  auto other = codex.add_session(kOther, {session_meta_line(kOther)});
  const std::string other_lines =
      index_line(kOther, "Keep me") + "\n" + index_line(kOther, "Kept") + "\n";
  write_file(codex.index(), index_line(kThread, "Fix flaky test") + "\n" +
                                index_line(kOther, "Keep me") + "\n" +
                                index_line(kThread, "Fix flaky CI test") + "\n" +
                                index_line(kOther, "Kept") + "\n");
  auto before = codex.snapshot();

  auto r = delete_thread_files(codex.root(), kThread);
  ASSERT_TRUE(r.has_value()) << r.error();
  json expected = {{"ok", true}, {"removed", 5}};
  EXPECT_EQ(*r, expected);
  EXPECT_FALSE(fs::exists(live));
  EXPECT_FALSE(fs::exists(reverted));
  EXPECT_FALSE(fs::exists(archived));
  EXPECT_EQ(read_file(codex.index()), other_lines);

  // Nothing else changed.
  auto after = codex.snapshot();
  for (const auto& gone : {live, reverted, archived})
    before.erase(fs::relative(gone, codex.home()).string());
  before[".codex/session_index.jsonl"] = other_lines;
  EXPECT_EQ(after, before);
  EXPECT_TRUE(fs::exists(other));

  // Again: nothing left to remove, the index stays as it is.
  r = delete_thread_files(codex.root(), kThread);
  ASSERT_TRUE(r.has_value()) << r.error();
  json nothing = {{"ok", false}, {"removed", 0}};
  EXPECT_EQ(*r, nothing);
  EXPECT_EQ(read_file(codex.index()), other_lines);
}

TEST(ThreadDelete, OneFileAndTwoIndexLinesAndAFinalLineFeedAdded) {
  CodexFolder codex;
  codex.add_session(kThread, {session_meta_line(kThread)});
  write_file(codex.index(), index_line(kOther, "A") + "\r\n" + index_line(kThread, "B") + "\n" +
                                index_line(kThread, "C") + "\n" + index_line(kOther, "D"));
  auto r =
      delete_thread_files(codex.root(), std::string("  ") + "0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B");
  ASSERT_TRUE(r.has_value()) << r.error();
  json expected = {{"ok", true}, {"removed", 3}};
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(read_file(codex.index()),
            index_line(kOther, "A") + "\n" + index_line(kOther, "D") + "\n");
}

TEST(ThreadDelete, LinkedFilesAndFoldersAreNotTouched) {
  CodexFolder codex;
  auto outside = codex.home() / "elsewhere" / ("rollout-" + std::string(kThread) + ".jsonl");
  write_file(outside, session_meta_line(kThread) + "\n");
  fs::create_directories(codex.root() / "sessions");
  auto link = codex.root() / "sessions" / ("rollout-link-" + std::string(kThread) + ".jsonl");
  fs::create_symlink(outside, link);
  fs::create_directory_symlink(outside.parent_path(), codex.root() / "sessions" / "linked");
  auto r = delete_thread_files(codex.root(), kThread);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["removed"], 0);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(link));
}

// Ids from the page that name no whole thread are refused before anything is touched.
TEST(ThreadDelete, HostileIdsAreRefused) {
  CodexFolder codex;
  codex.add_session(kThread, {session_meta_line(kThread)});
  codex.add_session(kOther, {session_meta_line(kOther)});
  write_file(codex.home() / "secret-passwd-ecad.jsonl", "keep\n");
  write_file(codex.home() / "x", "keep\n");
  write_file(codex.index(), index_line(kThread, "A") + "\n");
  const auto before = codex.snapshot();
  struct Case {
    std::string id;
    std::string_view error;
  };
  const Case cases[] = {
      {"", kThreadMissing},
      {"../x", kThreadMissing},
      {"*", kThreadMissing},
      {"?*[]", kThreadMissing},
      {"/etc/passwd", kThreadInvalid},  // normalises to "ecad"
      {codex.home().string() + "/x", kThreadInvalid},
      {"../../secret-passwd-ecad", kThreadInvalid},
      {"0199a1b2", kThreadInvalid},
      {"-", kThreadInvalid},
      {"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b-0c1d", kThreadInvalid},
      {"0199a1b2c3d47e5f8a9b0c1d2e3f4a5b", kThreadInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = delete_thread_files(codex.root(), c.id);
    ASSERT_TRUE(r.has_value()) << r.error();
    json expected = {{"error", c.error}, {"ok", false}};
    EXPECT_EQ(*r, expected);
  }
  EXPECT_EQ(codex.snapshot(), before);
}

TEST(ThreadDelete, UnreadableIndexFailsAfterTheFilesWentAway) {
  CodexFolder codex;
  auto live = codex.add_session(kThread, {session_meta_line(kThread)});
  const std::string bad =
      R"({"id":")" + std::string(kThread) + "\",\"thread_name\":\"bad \xff\"}\n";
  write_file(codex.index(), bad);
  auto r = delete_thread_files(codex.root(), kThread);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
  EXPECT_FALSE(fs::exists(live));
  EXPECT_EQ(read_file(codex.index()), bad);
}

// A folder that cannot be listed may hold the thread's files: the delete fails with the
// system's reason and removes nothing, where a skipped folder made it answer success while a
// rollout stayed. The folder is unreadable to the user who deletes (run as another user).
TEST(ThreadDelete, AFolderThatCannotBeListedFailsTheDelete) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "looking as another user needs root";
  CodexFolder codex;
  auto live = codex.add_session(kThread, {session_meta_line(kThread)});
  auto archived = codex.add_archived(kThread, {session_meta_line(kThread)});
  auto hidden = codex.add_session(kThread, {session_meta_line(kThread)}, 0min, "05");
  const std::string index = index_line(kThread, "Fix flaky test") + "\n";
  write_file(codex.index(), index);
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod(codex.home().c_str(), 0755), 0);
  for (const auto& entry : fs::recursive_directory_iterator(codex.home()))
    ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  ASSERT_EQ(::chown(codex.home().c_str(), kNobody, kNobody), 0);
  fs::permissions(hidden.parent_path(), fs::perms::none);

  auto run = test::run_in_child([&](std::string& text) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      text = "could not become another user";
      return false;
    }
    auto r = delete_thread_files(codex.root(), kThread);
    text = r ? r->dump() : r.error();
    return r.has_value();
  });
  fs::permissions(hidden.parent_path(), fs::perms::owner_all);
  EXPECT_EQ(run.exit_code, 1) << run.describe();
  EXPECT_EQ(run.text, "Permission denied (os error 13)");
  for (const auto& file : {live, archived, hidden})
    EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(read_file(codex.index()), index);

  // Readable again, the delete goes through.
  auto r = delete_thread_files(codex.root(), kThread);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, json({{"ok", true}, {"removed", 4}}));
}

TEST(ThreadDelete, IndexThatIsAFolderIsLeftAlone) {
  CodexFolder codex;
  codex.add_session(kThread, {session_meta_line(kThread)});
  fs::create_directories(codex.index());
  auto r = delete_thread_files(codex.root(), kThread);
  ASSERT_TRUE(r.has_value()) << r.error();
  json expected = {{"ok", true}, {"removed", 1}};
  EXPECT_EQ(*r, expected);
}

}  // namespace
}  // namespace velmora
