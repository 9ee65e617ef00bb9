// The wire form of host messages: one event name, compact JSON, members in ascending order.
#include "core/host_messages.h"

#include "support/app_fixture.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(HostMessages, BuildersWriteMembersInAscendingOrder) {
  test::HeadlessApp h;
  emit_toast(h.app, "已保存", false);
  emit_log(h.app, "完成", "ok");
  emit_status(h.app, "");
  emit_progress(h.app, {.label = "备份", .percent = 100, .meta = "3/3", .done = true});
  auto events = h.shell.events();
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events) EXPECT_EQ(e.name, "velmora:host-message");
  EXPECT_EQ(events[0].payload_json, R"({"error":false,"message":"已保存","type":"toast"})");
  EXPECT_EQ(events[1].payload_json, R"({"level":"ok","message":"完成","type":"log"})");
  EXPECT_EQ(events[2].payload_json, R"({"text":"","type":"status"})");
  EXPECT_EQ(events[3].payload_json,
            R"({"done":true,"error":false,"indeterminate":false,"label":"备份","meta":"3/3","percent":100,"type":"progress"})");
}

TEST(HostMessages, ToastsAndLogsAreUserFacingTextStatusLinesAreNot) {
  test::HeadlessApp h;
  const std::string key_text = "key sk-abcdefgh12345678 failed";
  emit_toast(h.app, key_text, true);
  emit_log(h.app, "", "error");
  emit_status(h.app, key_text);
  auto m = h.messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0]["message"].get<std::string>().find("sk-abcdefgh"), std::string::npos);
  EXPECT_EQ(m[1]["message"], "操作失败，请稍后重试。");
  EXPECT_EQ(m[2]["text"], key_text);
}

}  // namespace
}  // namespace velmora
