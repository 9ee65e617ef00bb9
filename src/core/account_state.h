// The signed-in relay session, kept in the keychain item "session-v2".
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

struct AccountState {
  bool loggedIn = false;
  std::string baseUrl;
  std::string username;
  std::string displayName;
  std::string userId;
  std::string cookieHeader;
  std::string accessToken;
  std::int64_t accessExpiresAt = 0;
  std::string authSessionId;
  double quota = 0;
  double usedQuota = 0;
  std::string balanceText = "$--";
  std::string usedText = "$--";
  std::string refreshedAt;

  bool operator==(const AccountState&) const = default;
};

inline AccountState make_default_account_state() {
  return AccountState{};
}

}  // namespace velmora
