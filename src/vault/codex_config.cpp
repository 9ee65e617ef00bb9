#include "vault/codex_config.h"

#include "util/file_helpers.h"
#include "util/regex.h"
#include "util/unicode_text.h"
#include "vault/endpoint.h"

#include <openssl/evp.h>
#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Codex's own files are small; anything larger is not one of them.
constexpr std::size_t kMaxCodexFileBytes = std::size_t{16} << 20;
constexpr int kMaxLinkHops = 40;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUnchanged = "，未做任何改动。";

// What a file held before we touched it.
struct FileBefore {
  enum class State { absent, read, unreadable };
  State state = State::absent;
  std::string bytes;
  std::string error;  // why it could not be read
};

FileBefore read_file_before(const fs::path& path) {
  FileBefore before;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOENT and ENOTDIR: nothing exists at the path.
    if (errno != ENOENT && errno != ENOTDIR) {
      before.state = FileBefore::State::unreadable;
      before.error = io_error_text(errno);
    }
    return before;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    before.state = FileBefore::State::unreadable;
    before.error = "不是普通文件";
    return before;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      before.state = FileBefore::State::unreadable;
      before.error = io_error_text(errno);
      break;
    }
    if (n == 0) {
      before.state = FileBefore::State::read;
      break;
    }
    before.bytes.append(buffer, static_cast<std::size_t>(n));
    if (before.bytes.size() > kMaxCodexFileBytes) {
      before.state = FileBefore::State::unreadable;
      before.error = "文件超过 16 MiB";
      break;
    }
  }
  ::close(fd);
  if (before.state != FileBefore::State::read)
    before.bytes.clear();
  return before;
}

std::optional<std::string> read_file_bytes(const fs::path& path) {
  FileBefore before = read_file_before(path);
  if (before.state != FileBefore::State::read)
    return std::nullopt;
  return std::move(before.bytes);
}

// The file a path finally names: symbolic links followed (relative ones from their own
// folder), so that a write replaces the link's target and the link stays. A path that does
// not exist (or a dangling link's target) is returned as it is.
std::expected<fs::path, std::string> resolve_link_target(const fs::path& path) {
  fs::path current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      return current;
    std::error_code error;
    fs::path next = fs::read_symlink(current, error);
    if (error)
      return std::unexpected(io_error_text(error));
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::unexpected(io_error_text(ELOOP));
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

// --- config.toml as lines ---------------------------------------------------------------

// One line of the file with its own ending ("\n", "\r\n", or "" for a last line without one).
struct TomlLine {
  std::string text;
  std::string ending;
};

std::vector<TomlLine> split_keeping_endings(std::string_view text) {
  std::vector<TomlLine> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back({std::string(text.substr(start)), ""});
      break;
    }
    std::size_t content_end = end;
    std::string ending = "\n";
    if (content_end > start && text[content_end - 1] == '\r') {
      --content_end;
      ending = "\r\n";
    }
    lines.push_back({std::string(text.substr(start, content_end - start)), std::move(ending)});
    start = end + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<TomlLine>& lines) {
  std::string out;
  for (const TomlLine& line : lines) {
    out += line.text;
    out += line.ending;
  }
  return out;
}

// New lines end the way the file's first line does (line feed for a new file).
std::string newline_of(const std::vector<TomlLine>& lines) {
  for (const TomlLine& line : lines) {
    if (!line.ending.empty())
      return line.ending;
  }
  return "\n";
}

bool is_blank(const TomlLine& line) {
  return trim_white_space(line.text).empty();
}

void drop_trailing_blank_lines(std::vector<TomlLine>& lines) {
  while (!lines.empty() && is_blank(lines.back()))
    lines.pop_back();
}

std::expected<toml::table, std::string> parse_toml(std::string_view text, bool edited) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    const toml::source_position& at = error.source().begin;
    std::string where =
        "第 " + std::to_string(at.line) + " 行第 " + std::to_string(at.column) + " 列";
    if (edited)
      return std::unexpected("改写后的 config.toml 无法解析（" + where + "）" +
                             std::string(kUnchanged));
    return std::unexpected("config.toml 不是有效的 TOML（" + where + "）" +
                           std::string(kUnchanged));
  }
}

// A table written with a header of its own, or an array of such tables ([[name]]).
bool is_section(const toml::node& node) {
  if (const toml::table* table = node.as_table())
    return !table->is_inline();
  if (const toml::array* array = node.as_array()) {
    return !array->empty() && array->is_array_of_tables() &&
           !array->front().as_table()->is_inline();
  }
  return false;
}

// The parsed file with the line index of every table header, from the parser's positions
// (so a "[" inside a multi-line string is never taken for one).
struct TomlDocument {
  std::vector<TomlLine> lines;
  toml::table root;
  std::set<std::size_t> headers;

  // The header line of a table declared with one, else none (a table of dotted keys).
  std::optional<std::size_t> header_of(const toml::table& table) const {
    std::size_t index = table.source().begin.line - 1;
    if (index < lines.size() && trim_white_space(lines[index].text).starts_with('['))
      return index;
    return std::nullopt;
  }

  void collect_headers(const toml::node& node) {
    if (const toml::table* table = node.as_table()) {
      if (table->is_inline())
        return;
      if (auto header = header_of(*table))
        headers.insert(*header);
      for (auto&& [key, child] : *table)
        collect_headers(child);
    } else if (const toml::array* array = node.as_array(); array && is_section(*array)) {
      for (const toml::node& element : *array)
        collect_headers(element);
    }
  }

  std::size_t first_header() const { return headers.empty() ? 0 : *headers.begin(); }
  // The next header after line `index`, or the end of the file.
  std::size_t next_header(std::size_t index) const {
    auto it = headers.upper_bound(index);
    return it == headers.end() ? lines.size() : *it;
  }
};

std::expected<TomlDocument, std::string> read_toml_document(std::string_view text) {
  auto root = parse_toml(text, false);
  if (!root)
    return std::unexpected(std::move(root.error()));
  TomlDocument doc;
  doc.lines = split_keeping_endings(text);
  doc.root = std::move(*root);
  for (auto&& [key, child] : doc.root)
    doc.collect_headers(child);
  return doc;
}

// The lines of one key/value pair: from the key to the end of its value (a multi-line string,
// array or inline table included), 0-based and inclusive.
struct LineSpan {
  std::size_t first = 0;
  std::size_t last = 0;
};

LineSpan span_of(const toml::key& key, const toml::node& value) {
  std::size_t first = key.source().begin.line - 1;
  std::size_t last = std::max(first, static_cast<std::size_t>(value.source().end.line - 1));
  return {first, last};
}

std::string cannot_edit_key(std::string_view key) {
  return "config.toml 里的 " + std::string(key) + " 是一张表，无法改写" + std::string(kUnchanged);
}

// Marks every line that belongs to the table (or value) `node` under `key`: the header and
// the key/value lines of each table of the subtree, the comments between them, and the
// dotted keys and inline values that live in a parent's section.
class OwnedLines {
 public:
  explicit OwnedLines(const TomlDocument& doc) : doc_(doc), drop_(doc.lines.size(), false) {}

  void mark(const toml::key& key, const toml::node& node) {
    if (const toml::table* table = node.as_table(); table && !table->is_inline()) {
      mark_table(*table);
    } else if (const toml::array* array = node.as_array(); array && is_section(*array)) {
      for (const toml::node& element : *array)
        mark_table(*element.as_table());
    } else {
      LineSpan span = span_of(key, node);
      spans_.push_back(span);
      for (std::size_t i = span.first; i <= span.last && i < drop_.size(); ++i)
        drop_[i] = true;
    }
  }

  // Each header's section up to its last key/value line (or up to the next header when that
  // is ours too): the comments inside the table go with it, those after its last key stay
  // for whatever follows.
  std::vector<bool> finish() {
    for (std::size_t header : headers_) {
      std::size_t end = doc_.next_header(header);
      std::size_t last = header;
      if (headers_.contains(end)) {
        last = end - 1;  // the next table is ours as well
      } else {
        for (const LineSpan& span : spans_) {
          if (span.first > header && span.first < end)
            last = std::max(last, span.last);
        }
      }
      for (std::size_t i = header; i <= last && i < drop_.size(); ++i)
        drop_[i] = true;
    }
    return std::move(drop_);
  }

 private:
  void mark_table(const toml::table& table) {
    if (auto header = doc_.header_of(table); header && doc_.headers.contains(*header))
      headers_.insert(*header);
    for (auto&& [key, child] : table)
      mark(key, child);
  }

  const TomlDocument& doc_;
  std::vector<bool> drop_;
  std::vector<LineSpan> spans_;
  std::set<std::size_t> headers_;
};

std::string toml_string(std::string_view text) {
  return "\"" + escape_toml_string(text) + "\"";
}

std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/'))
    text.remove_suffix(1);
  return std::string(text);
}

// --- what a written config.toml must hold ---------------------------------------------------

// The top-level keys our edits set or remove; with model_providers.custom they are ours, and
// everything else of the file is the user's.
constexpr std::string_view kOwnTopLevelKeys[] = {
    "model_provider", "model",    "model_reasoning_effort", "disable_response_storage",
    "base_url",       "wire_api", "service_tier",           "experimental_bearer_token",
};

toml::table without_our_values(toml::table root) {
  for (std::string_view key : kOwnTopLevelKeys)
    root.erase(key);
  if (toml::table* providers = root["model_providers"].as_table()) {
    providers->erase("custom");
    if (providers->empty())
      root.erase("model_providers");
  }
  return root;
}

std::string check_failed(std::string_view what) {
  return "改写后的 config.toml 未通过校验（" + std::string(what) + "）" + std::string(kUnchanged);
}

// The edited text parses, keeps every value of the user's as the original had it, and holds
// the provider we meant (with the profile's table, or without any custom table).
std::expected<void, std::string> check_edited_config(std::string_view original,
                                                     std::string_view edited,
                                                     std::string_view provider,
                                                     const Profile* profile) {
  auto before = parse_toml(original, false);
  if (!before)
    return std::unexpected(std::move(before.error()));
  auto after = parse_toml(edited, true);
  if (!after)
    return std::unexpected(std::move(after.error()));
  const toml::table& root = *after;
  if (root["model_provider"].value<std::string>() != std::string(provider))
    return std::unexpected(check_failed("model_provider"));
  toml::node_view custom = root["model_providers"]["custom"];
  if (profile) {
    if (root["model"].value<std::string>() != profile->model ||
        root["model_reasoning_effort"].value<std::string>() != profile->reasoningEffort ||
        root["disable_response_storage"].value<bool>() != true) {
      return std::unexpected(check_failed("model"));
    }
    if (!custom.is_table() || custom["name"].value<std::string>() != profile->name ||
        custom["base_url"].value<std::string>() != without_trailing_slashes(profile->endpointUrl) ||
        custom["wire_api"].value<std::string>() != "responses" ||
        custom["requires_openai_auth"].value<bool>() != true ||
        custom["experimental_bearer_token"].value<std::string>() != profile->apiKey ||
        custom.as_table()->size() != 5) {
      return std::unexpected(check_failed("model_providers.custom"));
    }
  } else if (custom || root.contains("experimental_bearer_token")) {
    return std::unexpected(check_failed("model_providers.custom"));
  }
  if (without_our_values(std::move(*before)) != without_our_values(*after))
    return std::unexpected(check_failed("原有内容有变"));
  return {};
}

// The reason Codex would not use `provider`: the file selects a profile of its own
// (`profile = "x"`) whose table names another model provider.
std::optional<std::string> overriding_profile(const toml::table& root, std::string_view provider) {
  std::optional<std::string> name = root["profile"].value<std::string>();
  if (!name)
    return std::nullopt;
  std::optional<std::string> chosen =
      root["profiles"][*name]["model_provider"].value<std::string>();
  if (!chosen || *chosen == provider)
    return std::nullopt;
  return "config.toml 选用了配置档“" + *name + "”，它指定了自己的 model_provider（" + *chosen +
         "），Codex 不会使用所选线路；config.toml 和 auth.json 均保持原样。";
}

// config.toml read for editing: a missing file is the empty text; one that cannot be read,
// is not UTF-8 or does not parse is refused. A byte-order mark is dropped (Codex reads the
// file either way; other TOML readers do not accept one).
std::expected<std::string, std::string> read_config_for_edit(const fs::path& config_path) {
  auto target = resolve_link_target(config_path);
  if (!target)
    return std::unexpected("无法读取 config.toml（" + target.error() + "）" +
                           std::string(kUnchanged));
  FileBefore before = read_file_before(*target);
  if (before.state == FileBefore::State::unreadable)
    return std::unexpected("无法读取 config.toml（" + before.error + "）" +
                           std::string(kUnchanged));
  std::string text = std::move(before.bytes);
  if (!is_valid_utf8(text))
    return std::unexpected("config.toml 不是 UTF-8 文本" + std::string(kUnchanged));
  if (text.starts_with(kUtf8Bom))
    text.erase(0, kUtf8Bom.size());
  if (auto parsed = parse_toml(text, false); !parsed)
    return std::unexpected(std::move(parsed.error()));
  return text;
}

std::vector<std::string> custom_provider_lines(const Profile& profile) {
  return {
      "[model_providers.custom]",
      "name = " + toml_string(profile.name),
      "base_url = " + toml_string(without_trailing_slashes(profile.endpointUrl)),
      "wire_api = \"responses\"",
      "requires_openai_auth = true",
      "experimental_bearer_token = " + toml_string(profile.apiKey),
  };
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
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

TomlEdit set_top_level_toml_key(std::string_view text,
                                std::string_view key,
                                std::string_view value) {
  auto doc = read_toml_document(text);
  if (!doc)
    return std::unexpected(std::move(doc.error()));
  std::vector<TomlLine>& lines = doc->lines;
  TomlLine new_line{std::string(key) + " = " + std::string(value), newline_of(lines)};
  if (auto it = doc->root.find(key); it != doc->root.end()) {
    if (is_section(it->second))
      return std::unexpected(cannot_edit_key(key));
    LineSpan span = span_of(it->first, it->second);
    new_line.ending = lines[span.last].ending;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(span.first),
                lines.begin() + static_cast<std::ptrdiff_t>(span.last + 1));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(span.first), std::move(new_line));
  } else {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(doc->first_header()),
                 std::move(new_line));
  }
  return join_lines(lines);
}

TomlEdit remove_top_level_toml_key(std::string_view text, std::string_view key) {
  auto doc = read_toml_document(text);
  if (!doc)
    return std::unexpected(std::move(doc.error()));
  auto it = doc->root.find(key);
  if (it == doc->root.end() || is_section(it->second))
    return std::string(text);
  LineSpan span = span_of(it->first, it->second);
  doc->lines.erase(doc->lines.begin() + static_cast<std::ptrdiff_t>(span.first),
                   doc->lines.begin() + static_cast<std::ptrdiff_t>(span.last + 1));
  return join_lines(doc->lines);
}

TomlEdit strip_stale_provider_keys(std::string_view text) {
  auto out = remove_top_level_toml_key(text, "base_url");
  if (out)
    out = remove_top_level_toml_key(*out, "wire_api");
  if (!out)
    return out;
  auto doc = read_toml_document(*out);
  if (!doc)
    return std::unexpected(std::move(doc.error()));
  std::optional<std::string> tier = doc->root["service_tier"].value<std::string>();
  if (tier && to_lower_full(trim_white_space(*tier)) == "default")
    return remove_top_level_toml_key(*out, "service_tier");
  return out;
}

TomlEdit replace_custom_provider_table(std::string_view text,
                                       const std::vector<std::string>& new_lines) {
  auto doc = read_toml_document(text);
  if (!doc)
    return std::unexpected(std::move(doc.error()));
  std::vector<bool> drop(doc->lines.size(), false);
  bool removed = false;
  if (auto providers = doc->root.find("model_providers"); providers != doc->root.end()) {
    if (const toml::table* table = providers->second.as_table()) {
      if (auto custom = table->find("custom"); custom != table->end()) {
        if (table->is_inline()) {
          return std::unexpected(
              "config.toml 的 model_providers 写成了内联表，无法只替换其中的 custom" +
              std::string(kUnchanged));
        }
        OwnedLines owned(*doc);
        owned.mark(custom->first, custom->second);
        drop = owned.finish();
        removed = true;
      }
    }
  }
  if (!removed && new_lines.empty())
    return std::string(text);

  std::string newline = newline_of(doc->lines);
  std::vector<TomlLine> kept;
  for (std::size_t i = 0; i < doc->lines.size(); ++i) {
    if (!drop[i])
      kept.push_back(std::move(doc->lines[i]));
  }
  drop_trailing_blank_lines(kept);
  if (!new_lines.empty()) {
    if (!kept.empty()) {
      if (kept.back().ending.empty())
        kept.back().ending = newline;
      kept.push_back({"", newline});
    }
    for (const std::string& line : new_lines)
      kept.push_back({line, newline});
  }
  return join_lines(kept);
}

std::expected<void, std::string> write_codex_files(const fs::path& auth_path,
                                                   const std::optional<std::string>& auth_bytes,
                                                   const fs::path& config_path,
                                                   std::string_view config_text) {
  auto auth_target = resolve_link_target(auth_path);
  if (!auth_target)
    return std::unexpected("无法读取 auth.json（" + auth_target.error() + "）" +
                           std::string(kUnchanged));
  auto config_target = resolve_link_target(config_path);
  if (!config_target)
    return std::unexpected("无法读取 config.toml（" + config_target.error() + "）" +
                           std::string(kUnchanged));
  // What was there, to put back when a write fails. A file we cannot read could not be put
  // back, so it stops everything before anything is written.
  FileBefore old_auth = read_file_before(*auth_target);
  if (old_auth.state == FileBefore::State::unreadable)
    return std::unexpected("无法读取 auth.json（" + old_auth.error + "）" +
                           std::string(kUnchanged));
  FileBefore old_config = read_file_before(*config_target);
  if (old_config.state == FileBefore::State::unreadable)
    return std::unexpected("无法读取 config.toml（" + old_config.error + "）" +
                           std::string(kUnchanged));

  auto put_back = [](const fs::path& target, const FileBefore& before) {
    switch (before.state) {
      case FileBefore::State::read:
        (void)write_file_atomically(target, before.bytes, kOwnerOnlyFileMode);
        break;
      case FileBefore::State::absent:
        ::unlink(target.c_str());
        break;
      case FileBefore::State::unreadable:
        break;  // never delete what we could not read
    }
  };

  FileResult result;
  if (auth_bytes) {
    result = write_file_atomically(*auth_target, *auth_bytes, kOwnerOnlyFileMode);
  } else if (old_auth.state == FileBefore::State::read && ::unlink(auth_target->c_str()) != 0 &&
             errno != ENOENT) {
    result = std::unexpected(io_error_text(errno));
  }
  if (result)
    result = write_file_atomically(*config_target, config_text, kOwnerOnlyFileMode);
  if (!result) {
    put_back(*auth_target, old_auth);
    put_back(*config_target, old_config);
  }
  return result;
}

std::expected<void, std::string> write_codex_config_for_profile(const fs::path& codex_dir,
                                                                const Profile& profile,
                                                                std::string* warning) {
  if (auto valid = validate_endpoint_url(profile.endpointUrl); !valid)
    return std::unexpected(std::move(valid.error()));
  if (auto made = ensure_dir_all(codex_dir); !made)
    return made;

  auto original = read_config_for_edit(codex_dir / "config.toml");
  if (!original)
    return std::unexpected(std::move(original.error()));
  if (auto parsed = parse_toml(*original, false); parsed) {
    if (auto reason = overriding_profile(*parsed, "custom")) {
      if (warning)
        *warning = std::move(*reason);
      return {};
    }
  }

  TomlEdit text = strip_stale_provider_keys(*original);
  if (text)
    text = set_top_level_toml_key(*text, "model_provider", "\"custom\"");
  if (text)
    text = set_top_level_toml_key(*text, "model", toml_string(profile.model));
  if (text) {
    text = set_top_level_toml_key(*text, "model_reasoning_effort",
                                  toml_string(profile.reasoningEffort));
  }
  if (text)
    text = set_top_level_toml_key(*text, "disable_response_storage", "true");
  if (text)
    text = replace_custom_provider_table(*text, custom_provider_lines(profile));
  if (!text)
    return std::unexpected(std::move(text.error()));
  if (auto checked = check_edited_config(*original, *text, "custom", &profile); !checked)
    return checked;

  nlohmann::json auth = nlohmann::json::object();
  auth["OPENAI_API_KEY"] = profile.apiKey;
  auth["auth_mode"] = "apikey";
  std::string auth_bytes = auth.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  return write_codex_files(codex_dir / "auth.json", auth_bytes, codex_dir / "config.toml", *text);
}

std::expected<void, std::string> apply_official_codex_config(const VaultState& vault,
                                                             bool restore,
                                                             std::string* warning) {
  fs::path codex_dir(vault.codex_dir);
  if (auto made = ensure_dir_all(codex_dir); !made)
    return made;

  auto original = read_config_for_edit(codex_dir / "config.toml");
  if (!original)
    return std::unexpected(std::move(original.error()));
  if (auto parsed = parse_toml(*original, false); parsed) {
    if (auto reason = overriding_profile(*parsed, "openai")) {
      if (warning)
        *warning = std::move(*reason);
      return {};
    }
  }

  TomlEdit text = strip_stale_provider_keys(*original);
  if (text)
    text = set_top_level_toml_key(*text, "model_provider", "\"openai\"");
  if (text)
    text = remove_top_level_toml_key(*text, "experimental_bearer_token");
  if (text)
    text = replace_custom_provider_table(*text, {});
  if (!text)
    return std::unexpected(std::move(text.error()));
  if (auto checked = check_edited_config(*original, *text, "openai", nullptr); !checked)
    return checked;

  fs::path auth_path = codex_dir / "auth.json";
  auto auth_target = resolve_link_target(auth_path);
  if (!auth_target)
    return std::unexpected("无法读取 auth.json（" + auth_target.error() + "）" +
                           std::string(kUnchanged));
  FileBefore current = read_file_before(*auth_target);
  if (current.state == FileBefore::State::unreadable)
    return std::unexpected("无法读取 auth.json（" + current.error + "）" + std::string(kUnchanged));
  std::optional<std::string> auth;
  if (current.state == FileBefore::State::read && is_official_auth_json(current.bytes))
    auth = std::move(current.bytes);
  if (!auth && restore && !vault.officialAuthBase64.empty()) {
    auth = base64_decode(vault.officialAuthBase64);
    if (auth && !is_official_auth_json(*auth))
      auth.reset();
  }
  return write_codex_files(auth_path, auth, codex_dir / "config.toml", *text);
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
