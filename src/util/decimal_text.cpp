#include "util/decimal_text.h"

#include "util/unicode_text.h"

#include <charconv>
#include <limits>

namespace velmora {

namespace {

bool is_decimal_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<double> parse_decimal_float(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  auto sign = [&](double v) { return negative ? -v : v; };
  if (ascii_iequals(text, "inf") || ascii_iequals(text, "infinity")) {
    return sign(std::numeric_limits<double>::infinity());
  }
  if (ascii_iequals(text, "nan"))
    return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0, digits = 0;
  std::size_t first_nonzero = std::string_view::npos;
  while (i < text.size() && is_decimal_digit(text[i])) {
    if (text[i] != '0' && first_nonzero == std::string_view::npos)
      first_nonzero = digits;
    ++i, ++digits;
  }
  std::size_t integer_digits = digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_decimal_digit(text[i])) {
      if (text[i] != '0' && first_nonzero == std::string_view::npos)
        first_nonzero = digits;
      ++i, ++digits;
    }
  }
  if (digits == 0)
    return std::nullopt;
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
      exp_negative = text[i++] == '-';
    std::size_t start = i;
    while (i < text.size() && is_decimal_digit(text[i])) {
      if (exponent < 1'000'000)
        exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (i == start)
      return std::nullopt;
    if (exp_negative)
      exponent = -exponent;
  }
  if (i != text.size())
    return std::nullopt;

  double value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    if (first_nonzero == std::string_view::npos)
      return sign(0.0);
    // The decimal exponent of the leading digit tells overflow from underflow.
    long long magnitude =
        static_cast<long long>(integer_digits) - static_cast<long long>(first_nonzero) + exponent;
    return sign(magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0);
  }
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return sign(value);
}

}  // namespace velmora
