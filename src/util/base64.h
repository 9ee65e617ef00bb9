// Base64 in the standard alphabet with padding (RFC 4648, section 4), through OpenSSL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The base64 form of `bytes`; "" for no bytes.
std::string base64_encode(std::string_view bytes);

// The bytes of a base64 text: whole groups of four characters of the standard alphabet, "="
// only as the last one or two; nullopt for any other text. "" gives no bytes.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velmora
