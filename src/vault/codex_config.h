// Codex's configuration files in its data folder: config.toml and auth.json with the official
// sign-in that the vault keeps a copy of. config.toml is the user's own file: it is understood
// with a TOML parser, but edited as text, so that everything we do not own keeps its bytes,
// comments, blank lines, order and line endings. A file that cannot be read, is not UTF-8 or
// does not parse is never overwritten, and an edited text is written only when it parses and
// holds what we meant.
#pragma once

#include "core/codex_paths.h"
#include "core/vault_state.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class Keychain;

// The text of config.toml in `codex_home`; a missing, unreadable or non-UTF-8 file reads as "".
// A lenient reading for the vault upkeep; the writers below read the file strictly.
std::string read_codex_config_text(const std::filesystem::path& codex_home);
// CR LF pairs become LF, line breaks at the end are dropped, then the text is split at every
// LF. The empty text gives one empty line.
std::vector<std::string> split_toml_lines(std::string_view text);
// A line that, trimmed of white space, begins with "[" and holds a "]".
bool is_toml_table_header(std::string_view line);
// The string value of `key` in the lines before the first table header, trimmed; "" when
// there is none. Either quotation mark may open or close the value.
std::string read_top_level_toml_string(std::string_view text, std::string_view key);

// `text` as the inside of a TOML basic string: backslashes and quotation marks escaped, every
// other control character but the tab written as \uXXXX.
std::string escape_toml_string(std::string_view text);

// The editing routines take a config.toml text without a byte-order mark and give the new
// text, or a ready-to-show error when the text (or the edit) does not parse. Lines they do
// not own keep their bytes; new lines take the line ending of the file's first line.
using TomlEdit = std::expected<std::string, std::string>;
// Sets the top-level `key` to `value` (already in TOML form): its key/value lines (a
// multi-line value included) are replaced in place; a missing key goes just before the
// first table header, or to the very top when there is none.
[[nodiscard]] TomlEdit set_top_level_toml_key(std::string_view text,
                                              std::string_view key,
                                              std::string_view value);
// Drops the top-level `key` with every line of its value.
[[nodiscard]] TomlEdit remove_top_level_toml_key(std::string_view text, std::string_view key);
// Drops the top-level base_url and wire_api, and service_tier when it says "default" in any
// case.
[[nodiscard]] TomlEdit strip_stale_provider_keys(std::string_view text);
// Removes the table model_providers.custom whole (however its header is written, with its
// sub-tables and dotted keys) and, when `lines` is not empty, appends them at the end after
// one empty line.
[[nodiscard]] TomlEdit replace_custom_provider_table(std::string_view text,
                                                     const std::vector<std::string>& lines);

// Replaces auth.json (with `auth_bytes`, or removes it when there are none) and config.toml.
// Both are written owner-only; a symbolic link is written through (its target is replaced in
// its own folder, the link stays). A file that exists but cannot be read stops everything
// before anything is written. When either step fails both files are put back as they were
// and the first error's text is returned.
[[nodiscard]] std::expected<void, std::string> write_codex_files(
    const std::filesystem::path& auth_path,
    const std::optional<std::string>& auth_bytes,
    const std::filesystem::path& config_path,
    std::string_view config_text);
// What a write found worth telling besides success.
struct CodexWriteNotes {
  // Set when config.toml selects a profile at its top level that names another model
  // provider: nothing was written. The text says why and what the user can do.
  std::string not_applied;
  // Set when the files were written but config.toml selects a profile at its top level, a
  // line that today's Codex refuses. The text says so and what the user can do.
  std::string warning;
};

// Where the user's own values that a route writes over are kept: their own auth.json in the
// keychain item "codex-user-auth-v1", their own [model_providers.custom] table (with its
// sub-tables) in "codex-user-provider-v1", and the lines of model, model_reasoning_effort,
// disable_response_storage and of the model_provider that selected their table, with what we
// wrote in their place, in `record_file` (written owner-only).
//
// A write of both files is one change: what both held and will hold is recorded first (in
// "codex-files-change.json" beside `record_file`), so that a change cut short is finished or
// undone before anything else (settle_codex_change), and Codex never starts on one file of each.
struct CodexUserKeep {
  Keychain& keychain;
  std::filesystem::path record_file;
  // The route fields of a switch (the official mode, the current and the last profile): its
  // change stays open after the files are written until the vault is stored with these fields
  // (finish_codex_change) or the switch is given up (undo_codex_change); a change cut short is
  // finished when the stored vault has them, else undone. Without them (Codex's start, which
  // stores nothing) the change is over once both files are written.
  struct RouteFields {
    bool officialMode = false;
    std::string currentProfileId;
    std::string lastApiProfileId;
    bool operator==(const RouteFields&) const = default;
  };
  std::optional<RouteFields> target = std::nullopt;
};

// A change of Codex's files that was cut short (killed, or a vault that could not be stored) is
// finished or undone, as the stored vault says. Nothing to do when there is none; a failure is a
// ready-to-show text, and the record of the change stays for the next try.
[[nodiscard]] std::expected<void, std::string> settle_codex_change(const CodexUserKeep& keep);
// The open change of a switch whose vault was stored: what follows it (the kept copies given
// back are let go) is done and the record removed.
[[nodiscard]] std::expected<void, std::string> finish_codex_change(const CodexUserKeep& keep);
// The open change of a switch whose vault could not be stored: both files put back as they were.
[[nodiscard]] std::expected<void, std::string> undo_codex_change(const CodexUserKeep& keep);

// Points Codex at the profile: the custom provider table with its endpoint and key, the
// model keys, and an API-key auth.json. An invalid or local endpoint writes nothing. When
// config.toml selects a profile at its top level that names another model provider, nothing is
// written and `notes` says why. With `keep`, the first time a value, a custom provider table or
// an auth.json that we did not write is written over, the user's own is kept.
[[nodiscard]] std::expected<void, std::string> write_codex_config_for_profile(
    const std::filesystem::path& codex_home,
    const Profile& profile,
    CodexWriteNotes* notes = nullptr,
    const CodexUserKeep* keep = nullptr);
// Points Codex back at OpenAI's own sign-in: model_provider "openai", no custom table and no
// bearer token. auth.json is kept when it holds an official sign-in, else (with `restore`)
// written back from the saved one when that is an official sign-in, else removed.
// The same check of a selected profile applies, with the provider "openai". With `keep`, the
// keys a route set go back to the user's own lines (or away when the user had none), the
// user's own custom table and their model_provider line come back in place of the route's,
// and when no official sign-in is in place or saved, the user's own auth.json is put back.
[[nodiscard]] std::expected<void, std::string> apply_official_codex_config(
    const VaultState& vault,
    const std::filesystem::path& codex_home,
    bool restore,
    CodexWriteNotes* notes = nullptr,
    const CodexUserKeep* keep = nullptr);

// The reason Codex would not use `provider` ("custom" for a route, "openai" for the official
// mode) with config.toml as it is, or "" (also when the file cannot be read).
std::string codex_selected_profile_conflict(const std::filesystem::path& codex_home,
                                            std::string_view provider);

// auth.json bytes holding OpenAI's own sign-in: a JSON object whose "auth_mode" is the string
// "chatgpt" in any ASCII case, or whose "tokens" is an object with at least one member.
bool is_official_auth_json(std::string_view bytes);
// When auth.json in `codex_home` holds an official sign-in, keeps its bytes in the vault's
// officialAuthBase64 (standard base64 with padding). True when that text changed.
bool capture_official_auth(VaultState& vault, const std::filesystem::path& codex_home);
// The same for a step that is about to write over auth.json, but true when auth.json holds an
// official sign-in (now in the vault), changed or not. An auth.json that is there but cannot be
// read is a ready-to-show error (the sign-in in it could be lost), not "none".
[[nodiscard]] std::expected<bool, std::string> capture_official_auth_strictly(
    VaultState& vault,
    const std::filesystem::path& codex_home);

}  // namespace velmora
