// Ids of API profiles, derived from where the profile came from.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// "profile-" and the first 24 hexadecimal digits of SHA-256 over the lower-cased
// "<prefix>|<key trimmed of white space>". The prefixes in use are "account" (a relay
// token's name) and "cc-switch" (a CC Switch provider's row id).
std::string make_profile_id(std::string_view prefix, std::string_view key);

}  // namespace velmora
