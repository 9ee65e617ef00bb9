// The two header values of the WebSocket opening handshake (RFC 6455, section 4): the
// client's Sec-WebSocket-Key and the Sec-WebSocket-Accept a server answers it with.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// A fresh Sec-WebSocket-Key: the base64 form of 16 random bytes.
std::string make_websocket_key();

// The Sec-WebSocket-Accept for `key`: base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).
std::string make_websocket_accept(std::string_view key);

}  // namespace velmora
