// The text a user sees for an error: keys, user folders and web addresses hidden, at most 280
// characters, known English failures translated, other English-only text replaced.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

std::string format_user_message(std::string text);
std::string format_user_message_str(std::string_view text);

// The words for a failure that a full disk (or a used-up quota) caused. The text of such a
// failure starts with them, the system's or the database's own words follow in brackets.
inline constexpr std::string_view kDiskFullText = "磁盘空间已满，请清理空间后重试。";

}  // namespace velmora
