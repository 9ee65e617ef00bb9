#include "vault/profile_id.h"

#include "util/unicode_text.h"

#include <openssl/evp.h>

namespace velmora {

std::string make_profile_id(std::string_view prefix, std::string_view key) {
  std::string text = std::string(prefix) + "|" + std::string(trim_white_space(key));
  std::string lowered = to_lower_full(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(lowered.data(), lowered.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "profile-";
  for (unsigned int i = 0; i < 12 && i < length; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 0xf]);
  }
  return id;
}

}  // namespace velmora
