#include "vault/endpoint.h"

#include "platform/host_address.h"
#include "util/unicode_text.h"
#include "util/url.h"

#include <algorithm>
#include <optional>

namespace velmora {

namespace {

// Whether the URL's serialisation parses back to the same host without being parsed again: no
// user name or password, and a host of lower-case ASCII letters, digits, "-" and "." only
// (dotted-decimal IPv4 addresses among them) that holds no "xn--" label. Such a host is what
// both the address parser and the domain mapping leave as it is. Any other URL is parsed a
// second time from its serialisation, as the address is stored.
bool reads_back_unchanged(const ParsedUrl& url) {
  if (!url.username.empty() || !url.password.empty())
    return false;
  if (url.host.find("xn--") != std::string::npos)
    return false;
  return !url.host.empty() && std::all_of(url.host.begin(), url.host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

bool is_small_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The normalised form of the plain addresses that nearly every profile has, worked out without
// the address parser: "http" or "https" in any case, "://", a domain of ASCII letters, digits
// and "-" in labels of 1 to 63 characters and 253 in all (none beginning with "xn--", the last
// not beginning with a digit, so that it is neither an IPv4 address nor an international name), an
// optional port of digits without a leading zero, and a path of letters, digits, "-", "_", "~" and
// "." in segments that are neither "." nor "..", nor empty but for a trailing "/". For those the
// parser lower-cases the scheme and the domain, drops the default port and keeps the path as
// it is, and the form read back names the same host. Anything else gives none and goes to the
// parser.
std::optional<std::string> plain_endpoint(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto starts_with_icase = [&](std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
  };
  std::string_view default_port;
  if (starts_with_icase("https://")) {
    out = "https://";
    default_port = "443";
  } else if (starts_with_icase("http://")) {
    out = "http://";
    default_port = "80";
  } else {
    return std::nullopt;
  }
  std::size_t i = out.size();

  // The domain, label by label.
  std::size_t label_start = i;
  for (;; ++i) {
    char c = i < text.size() ? text[i] : '/';
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (is_small_letter_or_digit(c) || c == '-') {
      out.push_back(c);
      continue;
    }
    std::string_view label = std::string_view(out).substr(out.size() - (i - label_start));
    if (label.empty() || label.size() > 63 || label.starts_with("xn--"))
      return std::nullopt;
    if (c == '.') {
      out.push_back('.');
      label_start = i + 1;
      continue;
    }
    if (c != ':' && c != '/')
      return std::nullopt;
    if (label[0] >= '0' && label[0] <= '9')
      return std::nullopt;
    if (i - (out.find("//") + 2) > 253)
      return std::nullopt;
    break;
  }

  if (i < text.size() && text[i] == ':') {
    std::size_t port_start = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
      ++i;
    std::string_view port = text.substr(port_start, i - port_start);
    if (port.empty() || port.size() > 5 || port[0] == '0' || (port.size() == 5 && port > "65535"))
      return std::nullopt;
    if (i < text.size() && text[i] != '/')
      return std::nullopt;
    if (port != default_port) {
      out.push_back(':');
      out.append(port);
    }
  }

  // The path, segment by segment; a segment starts after each "/".
  while (i < text.size()) {
    // text[i] is "/"
    std::size_t segment_start = ++i;
    while (i < text.size() && text[i] != '/') {
      char c = text[i];
      if (!(is_small_letter_or_digit(c) || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
            c == '~' || c == '.'))
        return std::nullopt;
      ++i;
    }
    std::string_view segment = text.substr(segment_start, i - segment_start);
    if (segment == "." || segment == "..")
      return std::nullopt;
    if (segment.empty()) {
      // Only the trailing slashes of the address may follow one another.
      if (text.find_first_not_of('/', segment_start) != std::string_view::npos)
        return std::nullopt;
      break;
    }
    out.push_back('/');
    out.append(segment);
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> validate_endpoint_url(std::string_view text) {
  if (std::optional<std::string> plain = plain_endpoint(text)) {
    std::string_view host = std::string_view(*plain).substr(plain->find("//") + 2);
    host = host.substr(0, host.find_first_of(":/"));
    // No literal address takes this path: only the localhost names are this machine's here.
    if (host == "localhost" || host.ends_with(".localhost"))
      return std::unexpected(std::string(kEndpointLocal));
    return std::move(*plain);
  }
  // normalize_base_url, keeping the parsed address for the host check.
  auto parsed = parse_url(trim_white_space(text));
  if (!parsed)
    return std::unexpected(std::string(kBaseUrlInvalid));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return std::unexpected(std::string(kBaseUrlNotHttp));
  parsed->query.reset();
  parsed->fragment.reset();
  std::string normalized = parsed->href();
  while (!normalized.empty() && normalized.back() == '/')
    normalized.pop_back();

  std::string host;
  if (reads_back_unchanged(*parsed)) {
    host = std::move(parsed->host);
  } else {
    auto again = parse_url(normalized);
    if (!again)
      return std::unexpected(std::string(kEndpointInvalid));
    host = std::move(again->host);
  }
  // The parser has already lower-cased the host and written IPv4 and IPv6 addresses in their
  // canonical forms. A domain with one trailing dot names the same host as without it.
  std::string_view name = host;
  if (name.size() > 1 && name.back() == '.' && name.front() != '[')
    name.remove_suffix(1);
  if (name == "localhost" || name.ends_with(".localhost") ||
      literal_address_is_this_machine(name).value_or(false)) {
    return std::unexpected(std::string(kEndpointLocal));
  }
  return normalized;
}

std::expected<void, std::string> check_endpoint_host_resolves_elsewhere(
    std::string_view normalized) {
  auto parsed = parse_url(normalized);
  if (!parsed)
    return std::unexpected(std::string(kEndpointInvalid));
  if (host_is_this_machine(parsed->host))
    return std::unexpected(std::string(kEndpointLocal));
  return {};
}

}  // namespace velmora
