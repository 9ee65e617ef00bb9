// Codex's configuration files in its data folder: config.toml, read line by line as text
// (never parsed as a whole, so that everything else in it survives), and auth.json with the
// official sign-in that the vault keeps a copy of.
#pragma once

#include "vault/vault_state.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The text of config.toml in `codex_dir`; a missing, unreadable or non-UTF-8 file reads as "".
std::string read_codex_config_text(const std::filesystem::path& codex_dir);
// CR LF pairs become LF, line breaks at the end are dropped, then the text is split at every
// LF. The empty text gives one empty line.
std::vector<std::string> split_toml_lines(std::string_view text);
// A line that, trimmed of white space, begins with "[" and holds a "]".
bool is_toml_table_header(std::string_view line);
// The string value of `key` in the lines before the first table header, trimmed; "" when
// there is none. Either quotation mark may open or close the value.
std::string read_top_level_toml_string(std::string_view text, std::string_view key);

// auth.json bytes holding OpenAI's own sign-in: a JSON object whose "auth_mode" is the string
// "chatgpt" in any ASCII case, or whose "tokens" is an object with at least one member.
bool is_official_auth_json(std::string_view bytes);
// When auth.json in the vault's codex_dir holds an official sign-in, keeps its bytes in
// officialAuthBase64 (standard base64 with padding). True when that text changed.
bool capture_official_auth(VaultState& vault);

}  // namespace velmora
