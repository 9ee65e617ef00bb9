#include "util/uuid_text.h"

#include "util/hex.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace velmora {

std::string new_uuid_text() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

namespace {

constexpr std::size_t kUuidTextLength = 36;
constexpr std::size_t kUuidDigits = 32;

constexpr bool is_hyphen_place(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

constexpr char small_letter(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The 32 digits of a hyphenated UUID in either letter case, small; none for another text.
std::optional<std::string> hyphenated_digits(std::string_view text) {
  if (text.size() != kUuidTextLength)
    return std::nullopt;
  std::string digits;
  digits.reserve(kUuidDigits);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_place(i) ? text[i] != '-' : hex_digit_value(text[i]) < 0)
      return std::nullopt;
    if (!is_hyphen_place(i))
      digits += small_letter(text[i]);
  }
  return digits;
}

// 32 small digits in the hyphenated form.
std::string with_hyphens(std::string digits) {
  for (std::size_t at : {8, 13, 18, 23})
    digits.insert(at, 1, '-');
  return digits;
}

}  // namespace

bool is_uuid_text(std::string_view text) {
  if (text.size() != kUuidTextLength)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool small_hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (is_hyphen_place(i) ? c != '-' : !small_hex)
      return false;
  }
  return true;
}

std::optional<std::string> read_uuid_text_any_case(std::string_view text) {
  auto digits = hyphenated_digits(text);
  if (!digits)
    return std::nullopt;
  return with_hyphens(std::move(*digits));
}

std::optional<std::string> read_uuid_text_any_spelling(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == kUrn.size() + kUuidTextLength) {
    for (std::size_t i = 0; i < kUrn.size(); ++i) {
      if (small_letter(text[i]) != kUrn[i])
        return std::nullopt;
    }
    return read_uuid_text_any_case(text.substr(kUrn.size()));
  }
  if (text.size() == kUuidTextLength + 2) {
    if (text.front() != '{' || text.back() != '}')
      return std::nullopt;
    return read_uuid_text_any_case(text.substr(1, kUuidTextLength));
  }
  if (text.size() == kUuidDigits) {
    std::string digits;
    digits.reserve(kUuidDigits);
    for (char c : text) {
      if (hex_digit_value(c) < 0)
        return std::nullopt;
      digits += small_letter(c);
    }
    return with_hyphens(std::move(digits));
  }
  return read_uuid_text_any_case(text);
}

}  // namespace velmora
