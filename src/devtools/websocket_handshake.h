// The two header values of the WebSocket opening handshake (RFC 6455, section 4): the
// client's Sec-WebSocket-Key and the Sec-WebSocket-Accept a server answers it with; and the
// masking key of each frame the client sends (section 5.3).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace velmora {

// A fresh Sec-WebSocket-Key: the base64 form of 16 random bytes.
std::string make_websocket_key();

// A fresh masking key for one client frame, from a strong source of random bytes (OpenSSL's),
// so that a peer cannot foresee it.
std::array<char, 4> make_frame_mask();

// The Sec-WebSocket-Accept for `key`: base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).
std::string make_websocket_accept(std::string_view key);

}  // namespace velmora
