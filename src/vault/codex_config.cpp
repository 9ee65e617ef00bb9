#include "vault/codex_config.h"

#include "util/file_helpers.h"
#include "util/regex.h"
#include "util/unicode_text.h"
#include "vault/endpoint.h"

#include <openssl/evp.h>
#include <nlohmann/json.hpp>


#include <fcntl.h>
#include <sys/stat.h>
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

std::optional<std::string> base64_decode(std::string_view text) {
  // Standard alphabet with padding: whole groups of four characters only.
  if (text.size() % 4 != 0)
    return std::nullopt;
  if (text.empty())
    return std::string();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alphabet = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alphabet && !padding)
      return std::nullopt;
  }
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0)
    return std::nullopt;
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string join_toml_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i)
      out.push_back('\n');
    out += lines[i];
  }
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  out.push_back('\n');
  return out;
}

std::string key_line_pattern(std::string_view key) {
  return R"(^\s*)" + escape_regex_literal(key) + R"(\s*=)";
}

std::string toml_string(std::string_view text) {
  return "\"" + escape_toml_string(text) + "\"";
}

std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/'))
    text.remove_suffix(1);
  return std::string(text);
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
  Regex value(R"(^\s*)" + escape_regex_literal(key) + R"(\s*=\s*["']([^"']*)["'])");
  for (const std::string& line : split_toml_lines(text)) {
    if (is_toml_table_header(line))
      break;
    if (auto group = value.first_group(line))
      return std::string(trim_white_space(*group));
  }
  return "";
}

std::string escape_toml_string(std::string_view text) {
  std::string doubled;
  for (char c : text) {
    if (c == '\\')
      doubled.push_back('\\');
    doubled.push_back(c);
  }
  std::string out;
  for (char c : doubled) {
    if (c == '"')
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string set_top_level_toml_key(std::string_view text,
                                   std::string_view key,
                                   std::string_view value) {
  std::string new_line = std::string(key) + " = " + std::string(value);
  Regex key_line(key_line_pattern(key));
  std::vector<std::string> out;
  bool in_table = false;
  bool written = false;
  for (std::string& line : split_toml_lines(text)) {
    if (is_toml_table_header(line)) {
      if (!written) {
        out.push_back(new_line);
        written = true;
      }
      out.push_back(std::move(line));
      in_table = true;
    } else if (in_table) {
      out.push_back(std::move(line));
    } else if (key_line.matches(line)) {
      if (!written) {
        out.push_back(new_line);
        written = true;
      }
    } else {
      out.push_back(std::move(line));
    }
  }
  if (!written)
    out.insert(out.begin(), new_line);
  return join_toml_lines(out);
}

std::string remove_top_level_toml_key(std::string_view text, std::string_view key) {
  Regex key_line(key_line_pattern(key));
  std::vector<std::string> out;
  bool in_table = false;
  for (std::string& line : split_toml_lines(text)) {
    if (!in_table && is_toml_table_header(line))
      in_table = true;
    if (in_table || !key_line.matches(line))
      out.push_back(std::move(line));
  }
  return join_toml_lines(out);
}

std::string strip_stale_provider_keys(std::string_view text) {
  std::string out = remove_top_level_toml_key(text, "base_url");
  out = remove_top_level_toml_key(out, "wire_api");
  if (to_lower_full(read_top_level_toml_string(out, "service_tier")) == "default")
    out = remove_top_level_toml_key(out, "service_tier");
  return out;
}

std::string replace_custom_provider_table(std::string_view text,
                                          const std::vector<std::string>& lines) {
  Regex header(R"(^\s*\[([^\]]+)\]\s*(?:#.*)?$)");
  std::vector<std::string> kept;
  bool skipping = false;
  for (std::string& line : split_toml_lines(text)) {
    if (auto name = header.first_group(line)) {
      skipping = trim_white_space(*name) == "model_providers.custom";
      if (!skipping)
        kept.push_back(std::move(line));
    } else if (trim_white_space(line).starts_with("[[")) {
      // A header of an array of tables opens a table of its own: the custom table ends here.
      skipping = false;
      kept.push_back(std::move(line));
    } else if (!skipping) {
      kept.push_back(std::move(line));
    }
  }
  while (!kept.empty() && trim_white_space(kept.back()).empty())
    kept.pop_back();
  if (!lines.empty()) {
    if (!kept.empty())
      kept.emplace_back();
    kept.insert(kept.end(), lines.begin(), lines.end());
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i)
      out.push_back('\n');
    out += kept[i];
  }
  out.push_back('\n');
  return out;
}

std::expected<void, std::string> write_codex_files(const fs::path& auth_path,
                                                   const std::optional<std::string>& auth_bytes,
                                                   const fs::path& config_path,
                                                   std::string_view config_text) {
  std::optional<std::string> old_auth = read_file_bytes(auth_path);
  std::optional<std::string> old_config = read_file_bytes(config_path);

  auto put_back = [](const fs::path& path, const std::optional<std::string>& bytes) {
    if (bytes) {
      (void)write_file_atomically(path, *bytes, kOwnerOnlyFileMode);
    } else {
      ::unlink(path.c_str());
    }
  };

  FileResult result;
  if (auth_bytes) {
    result = write_file_atomically(auth_path, *auth_bytes, kOwnerOnlyFileMode);
  } else if (::unlink(auth_path.c_str()) != 0 && errno != ENOENT) {
    result = std::unexpected(io_error_text(errno));
  }
  if (result)
    result = write_file_atomically(config_path, config_text, kOwnerOnlyFileMode);
  if (!result) {
    put_back(auth_path, old_auth);
    put_back(config_path, old_config);
  }
  return result;
}

std::expected<void, std::string> write_codex_config_for_profile(const fs::path& codex_dir,
                                                                const Profile& profile) {
  if (auto valid = validate_endpoint_url(profile.endpointUrl); !valid)
    return std::unexpected(std::move(valid.error()));
  if (auto made = ensure_dir_all(codex_dir); !made)
    return made;

  std::string text = strip_stale_provider_keys(read_codex_config_text(codex_dir));
  text = set_top_level_toml_key(text, "model_provider", "\"custom\"");
  text = set_top_level_toml_key(text, "model", toml_string(profile.model));
  text =
      set_top_level_toml_key(text, "model_reasoning_effort", toml_string(profile.reasoningEffort));
  text = set_top_level_toml_key(text, "disable_response_storage", "true");
  const std::vector<std::string> table = {
      "[model_providers.custom]",
      "name = " + toml_string(profile.name),
      "base_url = " + toml_string(without_trailing_slashes(profile.endpointUrl)),
      "wire_api = \"responses\"",
      "requires_openai_auth = true",
      "experimental_bearer_token = " + toml_string(profile.apiKey),
  };
  text = replace_custom_provider_table(text, table);

  nlohmann::json auth = nlohmann::json::object();
  auth["OPENAI_API_KEY"] = profile.apiKey;
  auth["auth_mode"] = "apikey";
  std::string auth_bytes = auth.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  return write_codex_files(codex_dir / "auth.json", auth_bytes, codex_dir / "config.toml", text);
}

std::expected<void, std::string> apply_official_codex_config(const VaultState& vault,
                                                             bool restore) {
  fs::path codex_dir(vault.codex_dir);
  if (auto made = ensure_dir_all(codex_dir); !made)
    return made;

  std::string text = strip_stale_provider_keys(read_codex_config_text(codex_dir));
  text = set_top_level_toml_key(text, "model_provider", "\"openai\"");
  text = remove_top_level_toml_key(text, "experimental_bearer_token");
  text = replace_custom_provider_table(text, {});

  fs::path auth_path = codex_dir / "auth.json";
  std::optional<std::string> auth = read_file_bytes(auth_path);
  if (auth && !is_official_auth_json(*auth))
    auth.reset();
  if (!auth && restore && !vault.officialAuthBase64.empty()) {
    auth = base64_decode(vault.officialAuthBase64);
    if (auth && !is_official_auth_json(*auth))
      auth.reset();
  }
  return write_codex_files(auth_path, auth, codex_dir / "config.toml", text);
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
