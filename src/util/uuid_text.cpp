#include "util/uuid_text.h"

#include "util/hex.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <iterator>

namespace velmora {

std::string new_uuid_text() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

namespace {

constexpr std::size_t kUuidTextLength = 36;
constexpr std::size_t kUuidDigits = 32;
constexpr std::size_t kHyphenPlaces[] = {8, 13, 18, 23};

constexpr char small_letter(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `text` is 36 characters, hexadecimal digits with hyphens at the hyphen places; with
// `small_only`, its letters small ones only.
bool is_hyphenated_uuid(std::string_view text, bool small_only) {
  if (text.size() != kUuidTextLength)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen_place = std::ranges::find(kHyphenPlaces, i) != std::end(kHyphenPlaces);
    const bool digit = hex_digit_value(c) >= 0 && !(small_only && c >= 'A' && c <= 'F');
    if (hyphen_place ? c != '-' : !digit)
      return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> read_uuid_text_any_case(std::string_view text) {
  if (!is_hyphenated_uuid(text, false))
    return std::nullopt;
  std::string out(text);
  std::ranges::transform(out, out.begin(), small_letter);
  return out;
}

bool is_uuid_text(std::string_view text) {
  return is_hyphenated_uuid(text, true);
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
    // The digits alone: read as the hyphenated form once the hyphens are in their places
    // (a hyphen among them then stands where a digit must be, and the text is refused).
    std::string hyphenated(text);
    for (std::size_t at : kHyphenPlaces)
      hyphenated.insert(at, 1, '-');
    return read_uuid_text_any_case(hyphenated);
  }
  return read_uuid_text_any_case(text);
}

}  // namespace velmora
