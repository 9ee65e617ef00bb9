// The wire form of host messages: one event name, compact JSON, members in ascending order.
#include "core/host_messages.h"

#include "support/app_fixture.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(HostMessages, BuildersWriteMembersInAscendingOrder) {
  test::HeadlessApp h;
  emit_toast(h.app, "已保存", ToastKind::info);
  emit_log(h.app, "完成", "ok");
  emit_status(h.app, "");
  emit_progress(h.app, {.label = "备份", .percent = 100, .meta = "3/3", .done = true});
  auto events = h.shell.events();
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events)
    EXPECT_EQ(e.name, "velmora:host-message");
  EXPECT_EQ(events[0].payload_json, R"({"error":false,"message":"已保存","type":"toast"})");
  EXPECT_EQ(events[1].payload_json, R"({"level":"ok","message":"完成","type":"log"})");
  EXPECT_EQ(events[2].payload_json, R"({"text":"","type":"status"})");
  EXPECT_EQ(
      events[3].payload_json,
      R"({"done":true,"error":false,"indeterminate":false,"label":"备份","meta":"3/3","percent":100,"type":"progress"})");
}

TEST(HostMessages, ToastsAndLogsAreUserFacingTextStatusLinesAreNot) {
  test::HeadlessApp h;
  const std::string key_text = "key sk-abcdefgh12345678 failed";
  emit_toast(h.app, key_text, ToastKind::error);
  emit_log(h.app, "", "error");
  emit_status(h.app, key_text);
  auto m = h.messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0]["message"].get<std::string>().find("sk-abcdefgh"), std::string::npos);
  EXPECT_EQ(m[1]["message"], "操作失败，请稍后重试。");
  EXPECT_EQ(m[2]["text"], key_text);
}

// Each flag lands in its own member, whichever others are set, and an unnamed flag is false.
TEST(HostMessages, AppReporterSendsEachProgressFlagInItsOwnMember) {
  struct Case {
    Progress progress;
    std::string_view json;
  };
  const Case cases[] = {
      {{.label = "备份", .percent = 15, .meta = "a.jsonl"},
       R"({"done":false,"error":false,"indeterminate":false,"label":"备份","meta":"a.jsonl","percent":15,"type":"progress"})"},
      {{.label = "导入", .percent = 10, .indeterminate = true},
       R"({"done":false,"error":false,"indeterminate":true,"label":"导入","meta":"","percent":10,"type":"progress"})"},
      {{.label = "完成", .percent = 100, .done = true},
       R"({"done":true,"error":false,"indeterminate":false,"label":"完成","meta":"","percent":100,"type":"progress"})"},
      {{.label = "失败", .percent = 100, .meta = "x", .done = true, .error = true},
       R"({"done":true,"error":true,"indeterminate":false,"label":"失败","meta":"x","percent":100,"type":"progress"})"},
      {{.error = true},
       R"({"done":false,"error":true,"indeterminate":false,"label":"","meta":"","percent":0,"type":"progress"})"},
  };
  test::HeadlessApp h;
  AppReporter reporter(h.app);
  for (const Case& c : cases)
    reporter.progress(c.progress);
  auto sent = h.shell.host_messages();
  ASSERT_EQ(sent.size(), std::size(cases));
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(sent[i], cases[i].json) << "case " << i;
}

// The reporter's toasts and log lines are user-facing text like the emitters'; a message the
// subsystem built is sent as it is.
TEST(HostMessages, AppReporterSendsWhatTheEmittersSend) {
  test::HeadlessApp h;
  AppReporter reporter(h.app);
  reporter.toast("key sk-abcdefgh12345678", ToastKind::error);
  reporter.log("完成", "ok");
  reporter.status("就绪");
  reporter.message({{"type", "log"}, {"level", "info"}, {"message", "GPT-PLUS-1:created"}});
  auto sent = h.shell.host_messages();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], R"({"error":true,"message":"key [已隐藏令牌]","type":"toast"})");
  EXPECT_EQ(sent[1], R"({"level":"ok","message":"完成","type":"log"})");
  EXPECT_EQ(sent[2], R"({"text":"就绪","type":"status"})");
  EXPECT_EQ(sent[3], R"({"level":"info","message":"GPT-PLUS-1:created","type":"log"})");
}

}  // namespace
}  // namespace velmora
