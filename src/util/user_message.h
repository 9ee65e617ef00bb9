// The text a user sees for an error: keys, user folders and web addresses hidden, at most 280
// characters, known English failures translated, other English-only text replaced.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

std::string format_user_message(std::string text);
std::string format_user_message_str(std::string_view text);

}  // namespace velmora
