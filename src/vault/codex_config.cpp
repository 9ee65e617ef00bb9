#include "vault/codex_config.h"

#include "util/unicode_text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <openssl/evp.h>
#include <pcre2.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <cctype>
#include <optional>

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_file_bytes(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0)
      break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// The key as a literal for the pattern engine: every ASCII character other than a letter, a
// digit or "_" gets a backslash.
std::string escape_pattern_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u) && c != '_')
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A compiled pattern (UTF, Unicode properties) with its match data.
class Pattern {
 public:
  explicit Pattern(const std::string& pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (code_)
      match_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Pattern() {
    if (match_)
      pcre2_match_data_free(match_);
    if (code_)
      pcre2_code_free(code_);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The first group of a match at the start of `subject`, when it matches.
  std::optional<std::string_view> first_group(std::string_view subject) {
    if (!code_ || !match_)
      return std::nullopt;
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                         match_, nullptr);
    if (rc < 2)
      return std::nullopt;
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match_);
    if (ovector[2] == PCRE2_UNSET)
      return std::nullopt;
    return subject.substr(ovector[2], ovector[3] - ovector[2]);
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* match_ = nullptr;
};

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty())
    return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

}  // namespace

std::string read_codex_config_text(const fs::path& codex_dir) {
  auto bytes = read_file_bytes(codex_dir / "config.toml");
  if (!bytes || !is_valid_utf8(*bytes))
    return "";
  return std::move(*bytes);
}

std::vector<std::string> split_toml_lines(std::string_view text) {
  std::string unified;
  unified.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      continue;
    unified.push_back(text[i]);
  }
  while (!unified.empty() && (unified.back() == '\n' || unified.back() == '\r')) {
    unified.pop_back();
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = unified.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(unified.substr(start));
      break;
    }
    lines.push_back(unified.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool is_toml_table_header(std::string_view line) {
  std::string_view trimmed = trim_white_space(line);
  return trimmed.starts_with('[') && trimmed.find(']') != std::string_view::npos;
}

std::string read_top_level_toml_string(std::string_view text, std::string_view key) {
  Pattern value(R"(^\s*)" + escape_pattern_literal(key) + R"(\s*=\s*["']([^"']*)["'])");
  for (const std::string& line : split_toml_lines(text)) {
    if (is_toml_table_header(line))
      break;
    if (auto group = value.first_group(line))
      return std::string(trim_white_space(*group));
  }
  return "";
}

bool is_official_auth_json(std::string_view bytes) {
  // The library takes a NUL byte for the end of the text; in JSON it can only be an error.
  if (bytes.find('\0') != std::string_view::npos)
    return false;
  nlohmann::json doc = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return false;
  if (auto it = doc.find("auth_mode");
      it != doc.end() && it->is_string() &&
      ascii_iequals(it->get_ref<const std::string&>(), "chatgpt")) {
    return true;
  }
  if (auto it = doc.find("tokens"); it != doc.end() && it->is_object() && !it->empty())
    return true;
  return false;
}

bool capture_official_auth(VaultState& vault) {
  auto bytes = read_file_bytes(fs::path(vault.codex_dir) / "auth.json");
  if (!bytes || !is_official_auth_json(*bytes))
    return false;
  std::string encoded = base64_encode(*bytes);
  bool changed = encoded != vault.officialAuthBase64;
  vault.officialAuthBase64 = std::move(encoded);
  return changed;
}

}  // namespace velmora
