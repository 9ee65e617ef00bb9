// The page request's wire forms and the thread id rules.
#include "conversations/session_files.h"
#include "devtools/page_requests.h"
#include "util/uuid_text.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::json;

TEST(PageResolveExpression, CarriesTheReplyAsOneStringLiteral) {
  json reply = {{"id", "3"},
                {"result", {{"ok", true}, {"text", "引号\" </script> \\ 行\n\u2028"}}}};
  std::string expression = build_page_resolve_expression(reply);
  const std::string prefix = "window.__corvaneResolve(";
  ASSERT_TRUE(expression.starts_with(prefix));
  ASSERT_TRUE(expression.ends_with(")"));
  json literal =
      json::parse(expression.substr(prefix.size(), expression.size() - prefix.size() - 1));
  ASSERT_TRUE(literal.is_string());
  EXPECT_EQ(literal.get<std::string>(), reply.dump());
  EXPECT_EQ(json::parse(literal.get<std::string>()), reply);
  EXPECT_EQ(expression.find('\n'), std::string::npos);
}

TEST(PageResult, ErrorTextBecomesFailure) {
  json ok = {{"ok", true}, {"removed", 1}};
  EXPECT_EQ(convert_page_result_to_json(ok), ok);
  json failed = {{"error", "No such file or directory (os error 2)"}, {"ok", false}};
  EXPECT_EQ(convert_page_result_to_json(std::unexpected("No such file or directory (os error 2)")),
            failed);
}

TEST(ThreadId, NormalisedAndChecked) {
  struct Case {
    std::string_view id;
    std::string_view normalized;
    bool whole;
  };
  const Case cases[] = {
      {"0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B", "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", true},
      {" {0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}\n", "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", true},
      {"../x", "", false},
      {"/etc/passwd", "ecad", false},
      {"*", "", false},
      {"thread:abc", "eadabc", false},
      {"0199a1b2c3d47e5f8a9b0c1d2e3f4a5b", "0199a1b2c3d47e5f8a9b0c1d2e3f4a5b", false},
      {"0199a1b2-c3d4-7e5f-8a9b0-c1d2e3f4a5b", "0199a1b2-c3d4-7e5f-8a9b0-c1d2e3f4a5b", false},
      {"ÄBC-é", "bc-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(normalize_thread_id(c.id), c.normalized);
    EXPECT_EQ(is_uuid_text(normalize_thread_id(c.id)), c.whole);
  }
}

}  // namespace
}  // namespace velmora
