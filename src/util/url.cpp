#include "util/url.h"

#include "util/hex.h"
#include "util/unicode_text.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

namespace velmora {

namespace {

using Result = std::expected<ParsedUrl, std::string>;

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

std::optional<std::string> curl_part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || !raw)
    return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower_ascii_char(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws")
    return 80;
  if (scheme == "https" || scheme == "wss")
    return 443;
  if (scheme == "ftp")
    return 21;
  return std::nullopt;
}

enum class EncodeSet { Path, Query, Fragment };

// Percent-encodes the bytes that a browser encodes in that component; existing escapes stay.
std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool encode = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>';
    switch (set) {
      case EncodeSet::Path:
        encode = encode || c == '#' || c == '?' || c == '`' || c == '{' || c == '}';
        break;
      case EncodeSet::Query:
        encode = encode || c == '#' || c == '\'';
        break;
      case EncodeSet::Fragment:
        encode = encode || c == '`';
        break;
    }
    if (encode) {
      append_percent_escape(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hexadecimal after 0x.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty())
    return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  if (part.empty())
    return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (is_ascii_digit(c)) {
      digit = c - '0';
    } else if (base == 16 && is_ascii_hex(c)) {
      digit = lower_ascii_char(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base)
      return std::nullopt;
    value = value * base + static_cast<std::uint64_t>(digit);
    if (value > 0xffffffffull * 256)
      return value;  // large enough to fail later, no overflow
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(host.substr(start));
      break;
    }
    parts.push_back(host.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Whether a domain's last label is a number, which makes the whole host an IPv4 address.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1)
      return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit))
    return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), is_ascii_hex);
  }
  return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1)
    parts.pop_back();
  if (parts.size() > 4)
    return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n)
      return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255)
      return std::nullopt;
  }
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit)
    return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) +
         "." + std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// The shortest form: lower-case hexadecimal, the longest run of two or more zero pieces
// written as "::", no embedded IPv4 notation.
std::optional<std::string> canonical_ipv6(std::string_view inner) {
  std::string text(inner);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1)
    return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i)
    pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0)
      ++j;
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, pieces[i], 16);
    out.append(buf, end);
    if (i != 7)
      out += ':';
  }
  out += ']';
  return out;
}

bool has_forbidden_domain_code_point(std::string_view domain) {
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  for (char ch : domain) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x1f || c == 0x7f || kForbidden.find(ch) != std::string_view::npos)
      return true;
  }
  return false;
}

// Domain to ASCII with the options browsers use: non-transitional UTS #46 processing, bidi
// and joiner checks, no hyphen or DNS length checks.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status),
      &uidna_close);
  if (U_FAILURE(status))
    return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int round = 0; round < 2; ++round) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    int32_t length =
        uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status))
      return std::nullopt;
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~kIgnored) != 0)
      return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// Whether a domain in its ASCII form is a host name: labels of ASCII letters, digits and "-",
// each of 1 to 63 characters, at most 253 characters in all; one dot at the end (the root) is
// allowed. The domain mapping turns some characters into ones that no host name holds (U+3220
// "㈠" into "(一)", U+2474 "⑴" into "(1)", U+FF01 "！" into "!"); such a name would be written
// out in a form that this parser, like libcurl's, refuses when it is read back.
bool is_host_name(std::string_view domain) {
  if (domain.size() > 1 && domain.back() == '.')
    domain.remove_suffix(1);
  if (domain.empty() || domain.size() > 253)
    return false;
  for (std::string_view label : split_dots(domain)) {
    if (label.empty() || label.size() > 63)
      return false;
    for (char c : label) {
      if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '-')
        return false;
    }
  }
  return true;
}

std::expected<std::string, std::string> parse_host(std::string_view raw) {
  if (raw.empty())
    return std::unexpected("empty host");
  if (raw.front() == '[') {
    if (raw.size() < 2 || raw.back() != ']')
      return std::unexpected("invalid IPv6 address");
    auto v6 = canonical_ipv6(raw.substr(1, raw.size() - 2));
    if (!v6)
      return std::unexpected("invalid IPv6 address");
    return *v6;
  }
  auto ascii = domain_to_ascii(raw);
  if (!ascii || ascii->empty())
    return std::unexpected("invalid international domain name");
  if (has_forbidden_domain_code_point(*ascii))
    return std::unexpected("invalid domain character");
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4)
      return std::unexpected("invalid IPv4 address");
    return *v4;
  }
  if (!is_host_name(*ascii))
    return std::unexpected("invalid host name");
  return *ascii;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

// The input as the parser reads it: outer C0 controls and spaces dropped, tabs and line
// breaks removed.
std::string cleaned_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
    input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r')
      text += c;
  }
  return text;
}

}  // namespace

bool has_url_user_info(std::string_view input) {
  std::string text = cleaned_input(input);
  std::string_view rest = text;
  auto colon = rest.find(':');
  if (colon == std::string_view::npos)
    return false;
  // Only the schemes with an authority have user information ("mailto:a@b" has none).
  std::string scheme;
  for (char c : rest.substr(0, colon))
    scheme += lower_ascii_char(c);
  if (!is_special_scheme(scheme))
    return false;
  rest.remove_prefix(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
    rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  return authority.find('@') != std::string_view::npos;
}

std::string ParsedUrl::href() const {
  std::string out = scheme + ":";
  if (!special)
    return out + opaque;
  out += "//";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty())
      out += ":" + password;
    out += "@";
  }
  out += host;
  if (port)
    out += ":" + std::to_string(*port);
  out += path;
  if (query)
    out += "?" + *query;
  if (fragment)
    out += "#" + *fragment;
  return out;
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view input) {
  std::string text = cleaned_input(input);

  std::size_t colon = 0;
  if (text.empty() || !is_ascii_alpha(text[0]))
    return std::unexpected("relative URL without a base");
  while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) ||
                                 text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon >= text.size() || text[colon] != ':')
    return std::unexpected("relative URL without a base");

  ParsedUrl url;
  for (std::size_t i = 0; i < colon; ++i)
    url.scheme += lower_ascii_char(text[i]);
  std::string_view rest = std::string_view(text).substr(colon + 1);
  if (!is_special_scheme(url.scheme)) {
    url.opaque = std::string(rest);
    return url;
  }
  url.special = true;

  // Any run of slashes or backslashes after the scheme introduces the authority.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
    rest.remove_prefix(1);
  std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.empty())
    return std::unexpected("empty host");

  if (auto hash = tail.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(tail.substr(hash + 1), EncodeSet::Fragment);
    tail = tail.substr(0, hash);
  }
  if (auto mark = tail.find('?'); mark != std::string_view::npos) {
    url.query = percent_encode(tail.substr(mark + 1), EncodeSet::Query);
    tail = tail.substr(0, mark);
  }
  std::string raw_path(tail);
  for (char& c : raw_path) {
    if (c == '\\')
      c = '/';
  }

  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle)
    return std::unexpected("out of memory");
  std::string assembled =
      url.scheme + "://" + std::string(authority) + percent_encode(raw_path, EncodeSet::Path);
  CURLUcode rc =
      curl_url_set(handle.get(), CURLUPART_URL, assembled.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  if (curl_part(handle.get(), CURLUPART_ZONEID))
    return std::unexpected("invalid IPv6 address");

  auto host = curl_part(handle.get(), CURLUPART_HOST);
  if (!host)
    return std::unexpected("empty host");
  auto parsed_host = parse_host(*host);
  if (!parsed_host)
    return std::unexpected(parsed_host.error());
  url.host = std::move(*parsed_host);

  url.username = curl_part(handle.get(), CURLUPART_USER).value_or("");
  url.password = curl_part(handle.get(), CURLUPART_PASSWORD).value_or("");
  if (auto port = curl_part(handle.get(), CURLUPART_PORT)) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (ec != std::errc() || end != port->data() + port->size() || value > 65535) {
      return std::unexpected("invalid port number");
    }
    if (default_port(url.scheme) != value)
      url.port = static_cast<std::uint16_t>(value);
  }
  url.path = curl_part(handle.get(), CURLUPART_PATH).value_or("/");
  if (url.path.empty())
    url.path = "/";
  return url;
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/'))
    text.remove_suffix(1);
  return text;
}

std::expected<std::string, std::string> normalize_base_url(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  // The credentials would go out in the Origin and Referer of every request and stay in the
  // settings file in plain text.
  if (has_url_user_info(trimmed))
    return std::unexpected(std::string(kBaseUrlUserInfo));
  auto parsed = parse_url(trimmed);
  if (!parsed)
    return std::unexpected(std::string(kBaseUrlInvalid));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return std::unexpected(std::string(kBaseUrlNotHttp));
  }
  parsed->query.reset();
  parsed->fragment.reset();
  // The normalised form is what is kept and sent. It reads back as itself: the parser writes
  // out only hosts that it reads again unchanged (see is_host_name).
  return std::string(without_trailing_slashes(parsed->href()));
}

}  // namespace velmora
