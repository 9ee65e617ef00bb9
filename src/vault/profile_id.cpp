#include "vault/profile_id.h"

#include "util/hex.h"
#include "util/unicode_text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace velmora {

namespace {

// SHA-256, looked up in the library's providers once rather than on every id.
const EVP_MD* sha256() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

std::string make_profile_id(std::string_view prefix, std::string_view key) {
  std::string_view trimmed = trim_white_space(key);
  std::string text;
  text.reserve(prefix.size() + 1 + trimmed.size());
  text.append(prefix).append(1, '|').append(trimmed);
  // Full lower-casing leaves ASCII text as ASCII lower-casing does.
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
  }
  const std::string lowered = ascii ? std::move(text) : to_lower_full(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // One digest context per thread, reset for every id.
  static thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
      EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex2(context.get(), sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), lowered.data(), lowered.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
    EVP_Digest(lowered.data(), lowered.size(), digest, &length, sha256(), nullptr);
  std::string id = "profile-";
  append_hex(id, std::span(digest, std::min(length, 12u)));
  return id;
}

}  // namespace velmora
