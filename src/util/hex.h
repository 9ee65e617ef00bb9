// Bytes as hexadecimal digits: lower-case for digests, upper-case for percent escapes.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

// The value of one hexadecimal digit in either case; -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Appends two lower-case digits per byte.
void append_hex(std::string& out, std::span<const unsigned char> bytes);

// Appends "%XX" with upper-case digits, the form of URL and form escapes.
inline void append_percent_escape(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(kUpperHexDigits[byte >> 4]);
  out.push_back(kUpperHexDigits[byte & 0x0F]);
}

// Lower-case hexadecimal SHA-256 of the bytes (64 digits).
std::string sha256_hex(std::string_view bytes);

}  // namespace velmora
