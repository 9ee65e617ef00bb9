#include "devtools/websocket_handshake.h"

#include "util/base64.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <random>

namespace velmora {

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Bytes from OpenSSL's generator; should it fail, from the system's (getrandom).
void fill_unpredictable(unsigned char* bytes, std::size_t size) {
  if (RAND_bytes(bytes, static_cast<int>(size)) == 1)
    return;
  std::random_device device;
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<unsigned char>(device());
}

}  // namespace

std::string make_websocket_key() {
  std::array<unsigned char, 16> nonce{};
  fill_unpredictable(nonce.data(), nonce.size());
  return base64_encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
}

std::array<char, 4> make_frame_mask() {
  std::array<unsigned char, 4> bytes{};
  fill_unpredictable(bytes.data(), bytes.size());
  std::array<char, 4> mask{};
  for (std::size_t i = 0; i < mask.size(); ++i)
    mask[i] = static_cast<char>(bytes[i]);
  return mask;
}

std::string make_websocket_accept(std::string_view key) {
  std::string joined = std::string(key) + std::string(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha1(), nullptr);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace velmora
