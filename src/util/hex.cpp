#include "util/hex.h"

#include <openssl/evp.h>

namespace velmora {

void append_hex(std::string& out, std::span<const unsigned char> bytes) {
  out.reserve(out.size() + bytes.size() * 2);
  for (unsigned char byte : bytes) {
    out.push_back(kLowerHexDigits[byte >> 4]);
    out.push_back(kLowerHexDigits[byte & 0x0F]);
  }
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  append_hex(out, std::span(digest, length));
  return out;
}

}  // namespace velmora
