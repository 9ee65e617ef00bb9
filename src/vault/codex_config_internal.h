// What the parts of Codex's configuration share and do not export: the texts and limits every
// part uses, config.toml as lines with one edit of the whole file, the record of the user's own
// values that a route writes over, and the two-file write's reading of what a file held before.
// The public routines are declared in codex_config.h.
#pragma once

#include "vault/codex_config.h"

#include "util/file_helpers.h"

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::codex_config_detail {

// Codex's own files are small; anything larger is not one of them.
inline constexpr std::size_t kMaxCodexFileBytes = std::size_t{16} << 20;
// The end of every failure text: nothing was changed.
inline constexpr std::string_view kUnchanged = "，未做任何改动。";

// --- config.toml as lines --------------------------------------------------------------------

// One line of the file with its own ending ("\n", "\r\n", or "" for a last line without one).
struct TomlLine {
  std::string text;
  std::string ending;
};

// The parsed file with the line index of every table header, from the parser's positions
// (so a "[" inside a multi-line string is never taken for one).
struct TomlDocument {
  std::vector<TomlLine> lines;
  toml::table root;
  std::set<std::size_t> headers;

  // The header line of a table declared with one, else none (a table of dotted keys).
  std::optional<std::size_t> header_of(const toml::table& table) const;
  // Adds the header lines of `node` and of every table written with a header below it.
  void collect_headers(const toml::node& node);
  std::size_t first_header() const { return headers.empty() ? 0 : *headers.begin(); }
  // The next header after line `index`, or the end of the file.
  std::size_t next_header(std::size_t index) const;
};

// `text` (without a byte-order mark) split into its lines and parsed; a text that does not
// parse gives a ready-to-show error that names the line and column.
[[nodiscard]] std::expected<TomlDocument, std::string> read_toml_document(std::string_view text);

// `text` as a TOML basic string, quotation marks included.
std::string toml_string(std::string_view text);

// The top-level keys our edits set or remove; with model_providers.custom they are ours, and
// everything else of the file is the user's.
inline constexpr std::string_view kOwnTopLevelKeys[] = {
    "model_provider", "model",    "model_reasoning_effort", "disable_response_storage",
    "base_url",       "wire_api", "service_tier",           "experimental_bearer_token",
};

// Later top-level lines of a key we own collapsed into the first: a file with model twice is
// not TOML, but each of our edits would keep only the first. Other duplicates stay (and are
// refused). None when there was nothing to collapse.
std::optional<std::string> collapse_own_duplicate_keys(std::string_view text);

// The lines of a top-level key's value as they stand, or none when the file has no such key.
std::optional<std::string> key_lines(const TomlDocument& doc, std::string_view key);
// The file's [model_providers.custom] table with its sub-tables and the comments inside them,
// line by line as it stands; none when the file has no such table.
std::optional<std::vector<std::string>> custom_table_lines(const TomlDocument& doc);
// The lines as one text, each ended by a line feed.
std::string joined(const std::vector<std::string>& lines);

// --- one edit of the whole file --------------------------------------------------------------

// A top-level key set to a new line ("key = value", or a line kept from the user), or removed
// when there is none.
struct KeyEdit {
  std::string key;
  std::optional<std::string> line;
};

struct ConfigEdit {
  std::vector<KeyEdit> keys;  // in this order, as one call after the other would do them
  bool replace_custom = false;
  std::vector<std::string> custom_lines;
};

// The edited text and, for each of its lines, the line of the original it is (none for ours).
struct EditedText {
  std::string text;
  std::vector<std::optional<std::size_t>> origin;
};

// All edits from one parse: keys set in place of their lines (a missing one goes just before
// the first table header, or to the top of a file without tables, where keys added one after
// the other stand in reverse order), keys removed with every line of their value, and the
// custom provider table removed whole and, with new lines, appended after one empty line.
// Setting a key that is a table, or replacing the custom table inside an inline
// model_providers, is refused with a ready-to-show error.
[[nodiscard]] std::expected<EditedText, std::string> apply_config_edit(const TomlDocument& doc,
                                                                       const ConfigEdit& edit);
// base_url and wire_api always; service_tier when it says "default" in any case.
void add_stale_key_edits(const toml::table& root, ConfigEdit& edit);

// --- what a route replaced of the user's own ---------------------------------------------------

// The keychain item that keeps the user's own auth.json.
inline constexpr std::string_view kUserAuthItem = "codex-user-auth-v1";
// The user's own [model_providers.custom] table: it may hold a key or headers with one.
inline constexpr std::string_view kUserProviderItem = "codex-user-provider-v1";

// The record of what we wrote and what it replaced: for each key the line we last wrote, and
// the user's line it replaced (or that the user had none); the hash of the auth.json we last
// wrote, and whether the user's own auth.json is kept in the keychain; the hash of the custom
// provider table we last wrote, whether the user's own table of that name is kept in the
// keychain, and their model_provider line that selected it.
struct UserValuesRecord {
  struct Value {
    std::optional<std::string> written;
    std::optional<std::string> users;
  };
  std::map<std::string, Value, std::less<>> values;
  std::string auth_written;
  bool auth_kept = false;
  std::string provider_written;
  bool provider_kept = false;
  std::optional<std::string> provider_line;
};

// The record in `keep.record_file`: an empty one when the file is missing; one that cannot be
// read or is not a JSON object is a ready-to-show error. A field that is missing or of another
// type keeps its default.
[[nodiscard]] std::expected<UserValuesRecord, std::string> load_user_values(
    const CodexUserKeep& keep);
// The record read from its stored form, and its stored form (compact JSON).
UserValuesRecord parse_user_values(const nlohmann::json& doc);
std::string render_user_values(const UserValuesRecord& record);
// Writes the record to `keep.record_file` (owner-only), or gives a ready-to-show error.
[[nodiscard]] std::expected<void, std::string> save_user_values(const CodexUserKeep& keep,
                                                                const UserValuesRecord& record);
// Keeps the user's auth.json `bytes` in kUserAuthItem and marks the record so; when the keychain
// refuses, a ready-to-show error and the record as it was.
[[nodiscard]] std::expected<void, std::string> keep_user_auth(const CodexUserKeep& keep,
                                                              UserValuesRecord& record,
                                                              std::string_view bytes);
// The auth.json kept in kUserAuthItem, or none when there is none; a keychain that does not
// answer is a ready-to-show error.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> kept_user_auth(
    const CodexUserKeep& keep);

// The user's custom table as text that can stand at the end of the file on its own: their
// own lines when they do (a table with its header), else the table written out afresh.
// `doc` holds a [model_providers.custom] table and `lines` are its lines (custom_table_lines).
std::string keepable_custom_table(const TomlDocument& doc, const std::vector<std::string>& lines);

// The user's kept custom table and the table it describes; none when nothing usable is kept.
struct KeptProvider {
  std::vector<std::string> lines;
  toml::table table;
};

// The custom table kept in kUserProviderItem; none when nothing is kept, or when what is kept
// does not parse or holds no model_providers.custom table; a keychain that does not answer is
// a ready-to-show error.
[[nodiscard]] std::expected<std::optional<KeptProvider>, std::string> kept_user_provider(
    const CodexUserKeep& keep);
// Whether the custom table of `doc` (its lines as custom_table_lines gives them) is the one
// whose hash we recorded as written, however it is written in the file.
bool is_our_custom_table(const TomlDocument& doc,
                         const std::vector<std::string>& lines,
                         std::string_view written);

// --- the two-file write ----------------------------------------------------------------------

// What a file held before we touched it.
struct FileBefore {
  enum class State { absent, read, unreadable };
  State state = State::absent;
  std::string bytes;
  FileError error;  // why it could not be read
};

// What is at `path`: absent when nothing is there, else its bytes or why they could not be read
// (a file larger than kMaxCodexFileBytes cannot be).
FileBefore read_file_before(const std::filesystem::path& path);
// The file a path finally names: symbolic links followed (relative ones from their own
// folder), so that a write replaces the link's target and the link stays. A path that does
// not exist (or a dangling link's target) is returned as it is. A dangling link whose target's
// folder does not exist, a link that cannot be read and a chain of more than 40 links give a
// ready-to-show error.
[[nodiscard]] std::expected<std::filesystem::path, FileError> resolve_link_target(
    const std::filesystem::path& path);
// auth.json as it stands (links followed), for the record; an unreadable one stops the write.
[[nodiscard]] std::expected<FileBefore, std::string> read_auth_before(
    const std::filesystem::path& auth_path);

// What follows a change of both files once it holds: the kept copies of the user's auth.json
// and custom table let go, and the record of the user's values saved as it now is.
struct ChangeAfterwards {
  bool delete_user_auth = false;
  bool delete_user_provider = false;
  std::optional<UserValuesRecord> record;
};

// write_codex_files as one change recorded beforehand (CodexUserKeep): when the write fails both
// files are put back and the record dropped; when it holds, `afterwards` is done at once, or for
// a switch (keep.target) when the switch finishes. The record of a change cut short earlier is
// settled first.
[[nodiscard]] std::expected<void, std::string> write_codex_files_as_one_change(
    const CodexUserKeep& keep,
    const std::filesystem::path& auth_path,
    const std::optional<std::string>& auth_bytes,
    const std::filesystem::path& config_path,
    std::string_view config_text,
    const ChangeAfterwards& afterwards);

// True when both files (through their links) hold exactly these bytes as write_codex_files
// leaves them: regular files of this user's, owner-only.
bool codex_files_hold(const std::filesystem::path& auth_path,
                      std::string_view auth_bytes,
                      const std::filesystem::path& config_path,
                      std::string_view config_text);

// A file error's text, or for the common failures of the system our own words for them.
std::string file_error_text(const FileError& error);
std::string file_error_text(const FileReadError& error);
// Codex's folder could not be made: which folder, why, and that nothing was written.
std::string folder_error_text(const std::filesystem::path& codex_home, const FileError& error);

}  // namespace velmora::codex_config_detail
