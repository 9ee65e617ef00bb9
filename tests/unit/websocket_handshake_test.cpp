// The opening-handshake values of the WebSocket client and of the hostile test peer.
#include "devtools/websocket_handshake.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <string>

namespace velmora {
namespace {

TEST(WebSocketHandshake, AcceptIsTheBase64OfTheSha1OfKeyAndGuid) {
  struct Case {
    const char* key;
    const char* accept;
  };
  const Case cases[] = {
      // The worked example of RFC 6455, section 1.3.
      {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      // The bytes 1..16 as a key.
      {"AQIDBAUGBwgJCgsMDQ4PEA==", "C/0nmHhBztSRGR1CwL6Tf4ZjwpY="},
      // No key at all still gives the digest of the GUID alone.
      {"", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(make_websocket_accept(c.key), c.accept);
  }
}

TEST(WebSocketHandshake, KeyIsTheBase64OfSixteenFreshBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    std::string key = make_websocket_key();
    ASSERT_EQ(key.size(), 24u) << key;
    unsigned char decoded[24] = {};
    // EVP_DecodeBlock counts the two padding characters as zero bytes: 18 = 16 + 2.
    ASSERT_EQ(EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()), 24), 18)
        << key;
    EXPECT_EQ(key.substr(22), "==") << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 32u) << "every key is a fresh nonce";
}

}  // namespace
}  // namespace velmora
