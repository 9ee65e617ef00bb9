// Absolute URLs parsed the way web browsers do (the WHATWG URL Standard) for the schemes this
// program talks to, on top of libcurl's URL API: scheme and host lower-cased, international
// domain names in their ASCII form, IPv4 shorthands (127.1, 0x7f.1, 2130706433) and IPv6
// spellings brought to their canonical form, default ports dropped, an empty path of a
// special URL written as "/".
#pragma once

#include "util/unicode_text.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct ParsedUrl {
  std::string scheme;  // lower case, without ":"
  // True for http, https, ws, wss and ftp, whose authority, host and path are parsed. Other
  // schemes keep everything after "scheme:" as `opaque`.
  bool special = false;
  std::string opaque;
  std::string username;
  std::string password;
  // The serialised host: a domain in lower-case ASCII (a trailing dot kept), an IPv4 address
  // in dotted decimal, an IPv6 address in brackets in its shortest form.
  std::string host;
  std::optional<std::uint16_t> port;    // absent when not given or equal to the scheme's default
  std::string path;                     // percent-encoded, dot segments removed, at least "/"
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The URL's serialisation.
  std::string href() const;
};

// Parses an absolute URL. Leading and trailing C0 controls and spaces are ignored, tabs and
// line breaks inside are removed. The error is a short English description.
[[nodiscard]] std::expected<ParsedUrl, std::string> parse_url(std::string_view input);

inline constexpr std::string_view kBaseUrlInvalid = "服务地址格式无效。";
inline constexpr std::string_view kBaseUrlNotHttp = "服务地址必须是 HTTP 或 HTTPS。";
inline constexpr std::string_view kBaseUrlUserInfo = "服务地址不能包含用户名或密码。";

// True when the address carries user information before its host: "user:pass@", "user@",
// ":pass@", even a bare "@". Read from the text as the parser splits it, so an address that
// does not parse is caught too.
bool has_url_user_info(std::string_view text);

// The relay service's base address in one form: trimmed, parsed, http or https only, without
// user information, query and fragment and without "/" at its end; a form that would not
// parse again the same (an international name whose ASCII form is no valid host) is refused.
[[nodiscard]] std::expected<std::string, std::string> normalize_base_url(std::string_view text);

// `text` without the slashes it ends with.
std::string_view without_trailing_slashes(std::string_view text);

}  // namespace velmora
