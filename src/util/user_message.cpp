// Interim: passes texts through; the full redaction and translation replace this.
#include "util/user_message.h"

namespace velmora {

std::string format_user_message(std::string text) {
  if (text.empty()) return "操作失败，请稍后重试。";
  return text;
}

std::string format_user_message_str(std::string_view text) {
  return format_user_message(std::string(text));
}

}  // namespace velmora
