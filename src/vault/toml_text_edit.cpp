// config.toml edited as text: the file as lines with their own endings, the parse that tells
// which lines are table headers, the lines a key or a table owns, and one edit of the whole file
// from one parse; with the public text routines built on them.
#include "vault/codex_config.h"
#include "vault/codex_config_internal.h"

#include "util/regex.h"
#include "util/unicode_text.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <sstream>

namespace velmora {

namespace codex_config_detail {

namespace {

// --- config.toml as lines ---------------------------------------------------------------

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

}  // namespace

std::optional<std::size_t> TomlDocument::header_of(const toml::table& table) const {
  std::size_t index = table.source().begin.line - 1;
  if (index < lines.size() && trim_white_space(lines[index].text).starts_with('['))
    return index;
  return std::nullopt;
}

void TomlDocument::collect_headers(const toml::node& node) {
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

std::size_t TomlDocument::next_header(std::size_t index) const {
  auto it = headers.upper_bound(index);
  return it == headers.end() ? lines.size() : *it;
}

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

namespace {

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

// The byte offset in `text` of the code point `column` (1-based, as the parser counts) of
// the `line`-th line (0-based) of `lines`, counted from the start of line `first`.
std::size_t toml_byte_offset(const std::vector<TomlLine>& lines,
                             std::size_t first,
                             std::size_t line,
                             std::size_t column) {
  std::size_t offset = 0;
  for (std::size_t i = first; i < line && i < lines.size(); ++i)
    offset += lines[i].text.size() + lines[i].ending.size();
  const std::string& text = lines[std::min(line, lines.size() - 1)].text;
  std::size_t at = 0;
  for (std::size_t point = 1; point < column && at < text.size(); ++point) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
      ++at;
  }
  return offset + at;
}

bool is_toml_blank_char(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string cannot_edit_inline() {
  return "config.toml 的 model_providers 内联表里的 custom 不是用花括号写成的，无法替换" +
         std::string(kUnchanged);
}

// `lines` (a [model_providers.custom] table with its sub-tables, as text) as one entry of an
// inline table: "custom = { … }".
std::expected<std::string, std::string> inline_custom_entry(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  toml::table parsed;
  try {
    parsed = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::unexpected("改写后的 config.toml 无法解析（Velmora 写入的内容有误）" +
                           std::string(kUnchanged));
  }
  const toml::table* custom = parsed["model_providers"]["custom"].as_table();
  if (!custom)
    return std::unexpected("改写后的 config.toml 无法解析（Velmora 写入的内容有误）" +
                           std::string(kUnchanged));
  toml::table entry = *custom;
  entry.is_inline(true);
  toml::table wrapper;
  wrapper.insert("custom", std::move(entry));
  std::ostringstream out;
  out << toml::toml_formatter(wrapper, toml::toml_formatter::default_flags &
                                           ~toml::format_flags::indentation &
                                           ~toml::format_flags::allow_literal_strings);
  std::string rendered = out.str();
  while (!rendered.empty() && is_toml_blank_char(rendered.back()))
    rendered.pop_back();
  return rendered;
}

struct InlineProvidersEdit {
  LineSpan span;
  TomlLine line;
};

// The lines of `model_providers = { … }` with the custom entry taken out (with its comma) and,
// when `custom_lines` are given, the new entry put in as the first one.
std::expected<InlineProvidersEdit, std::string> edit_inline_providers(
    const TomlDocument& doc,
    const toml::key& key,
    const toml::table& providers,
    const std::vector<std::string>& custom_lines) {
  LineSpan span = span_of(key, providers);
  std::string text;
  for (std::size_t i = span.first; i <= span.last && i < doc.lines.size(); ++i) {
    text += doc.lines[i].text;
    if (i < span.last)
      text += doc.lines[i].ending;
  }
  auto offset_of = [&](const toml::source_position& at) {
    return toml_byte_offset(doc.lines, span.first, at.line - 1, at.column);
  };
  std::size_t open = offset_of(providers.source().begin);
  if (open >= text.size() || text[open] != '{')
    return std::unexpected(cannot_edit_inline());
  std::size_t others = providers.size();
  if (auto custom = providers.find("custom"); custom != providers.end()) {
    --others;
    std::size_t begin = offset_of(custom->first.source().begin);
    std::size_t value = offset_of(custom->second.source().begin);
    std::size_t end = offset_of(custom->second.source().end);
    if (value >= text.size() || end > text.size() || begin > value ||
        (custom->second.is_table() && text[value] != '{'))
      return std::unexpected(cannot_edit_inline());
    std::size_t after = end;
    while (after < text.size() && is_toml_blank_char(text[after]))
      ++after;
    if (after < text.size() && text[after] == ',') {
      ++after;
      while (after < text.size() && is_toml_blank_char(text[after]))
        ++after;
      text.erase(begin, after - begin);
    } else {
      std::size_t before = begin;
      while (before > open + 1 && is_toml_blank_char(text[before - 1]))
        --before;
      if (before > open + 1 && text[before - 1] == ',')
        text.erase(before - 1, end - (before - 1));
      else
        text.erase(open + 1, after - (open + 1));  // the only entry: "{}" is left
    }
  }
  if (!custom_lines.empty()) {
    auto entry = inline_custom_entry(custom_lines);
    if (!entry)
      return std::unexpected(std::move(entry.error()));
    text.insert(open + 1, " " + *entry + (others > 0 ? "," : " "));
  }
  return InlineProvidersEdit{
      span, TomlLine{std::move(text), doc.lines[std::min(span.last, doc.lines.size() - 1)].ending}};
}

}  // namespace

std::string toml_string(std::string_view text) {
  return "\"" + escape_toml_string(text) + "\"";
}

// --- one edit of the whole file -----------------------------------------------------------

std::expected<EditedText, std::string> apply_config_edit(const TomlDocument& doc,
                                                         const ConfigEdit& edit) {
  const std::size_t n = doc.lines.size();
  std::vector<bool> drop(n, false);
  std::vector<std::optional<TomlLine>> replacement(n);
  std::vector<TomlLine> inserted;
  const bool has_header = !doc.headers.empty();
  const std::string newline = newline_of(doc.lines);

  for (const KeyEdit& key_edit : edit.keys) {
    auto it = doc.root.find(key_edit.key);
    if (it != doc.root.end() && is_section(it->second)) {
      if (key_edit.line)
        return std::unexpected(cannot_edit_key(key_edit.key));
      continue;
    }
    if (it != doc.root.end()) {
      LineSpan span = span_of(it->first, it->second);
      for (std::size_t i = span.first; i <= span.last && i < n; ++i)
        drop[i] = true;
      if (key_edit.line && span.first < n)
        replacement[span.first] =
            TomlLine{*key_edit.line, doc.lines[std::min(span.last, n - 1)].ending};
    } else if (key_edit.line) {
      TomlLine line{*key_edit.line, newline};
      if (has_header)
        inserted.push_back(std::move(line));
      else
        inserted.insert(inserted.begin(), std::move(line));
    }
  }

  bool replace_custom = edit.replace_custom;
  if (replace_custom) {
    bool removed = false;
    if (auto providers = doc.root.find("model_providers"); providers != doc.root.end()) {
      if (const toml::table* table = providers->second.as_table(); table && table->is_inline()) {
        // `model_providers = { … }`: the custom entry is taken out of the inline table and the
        // new one goes in first, the user's entries keeping their bytes.
        auto inline_edit = edit_inline_providers(doc, providers->first, *table, edit.custom_lines);
        if (!inline_edit)
          return std::unexpected(std::move(inline_edit.error()));
        for (std::size_t i = inline_edit->span.first; i <= inline_edit->span.last && i < n; ++i)
          drop[i] = true;
        replacement[inline_edit->span.first] = std::move(inline_edit->line);
        replace_custom = false;
      } else if (table) {
        if (auto custom = table->find("custom"); custom != table->end()) {
          OwnedLines owned(doc);
          owned.mark(custom->first, custom->second);
          std::vector<bool> mask = owned.finish();
          for (std::size_t i = 0; i < n; ++i)
            drop[i] = drop[i] || mask[i];
          removed = true;
        }
      }
    }
    replace_custom = replace_custom && (removed || !edit.custom_lines.empty());
  }

  std::vector<TomlLine> out;
  EditedText result;
  out.reserve(n + inserted.size() + edit.custom_lines.size() + 1);
  result.origin.reserve(out.capacity());
  const std::size_t insert_at = has_header ? doc.first_header() : 0;
  for (std::size_t i = 0; i <= n; ++i) {
    if (i == insert_at) {
      for (TomlLine& line : inserted) {
        out.push_back(std::move(line));
        result.origin.push_back(std::nullopt);
      }
    }
    if (i == n)
      break;
    if (replacement[i]) {
      out.push_back(std::move(*replacement[i]));
      result.origin.push_back(std::nullopt);
    } else if (!drop[i]) {
      out.push_back(doc.lines[i]);
      result.origin.push_back(i);
    }
  }
  if (replace_custom) {
    while (!out.empty() && is_blank(out.back())) {
      out.pop_back();
      result.origin.pop_back();
    }
    if (!edit.custom_lines.empty()) {
      if (!out.empty()) {
        if (out.back().ending.empty())
          out.back().ending = newline;
        out.push_back({"", newline});
        result.origin.push_back(std::nullopt);
      }
      for (const std::string& line : edit.custom_lines) {
        out.push_back({line, newline});
        result.origin.push_back(std::nullopt);
      }
    }
  }
  result.text = join_lines(out);
  // A line kept from the user may span several lines of the text: count them as its own.
  std::vector<std::optional<std::size_t>> physical;
  physical.reserve(result.origin.size());
  for (std::size_t j = 0; j < out.size(); ++j) {
    std::size_t extra =
        static_cast<std::size_t>(std::count(out[j].text.begin(), out[j].text.end(), '\n'));
    for (std::size_t k = 0; k <= extra; ++k) {
      std::optional<std::size_t> from = result.origin[j];
      physical.push_back(from ? std::optional<std::size_t>(*from + k) : std::nullopt);
    }
  }
  result.origin = std::move(physical);
  return result;
}

namespace {

TomlEdit edit_text(std::string_view text, const ConfigEdit& edit) {
  auto doc = read_toml_document(text);
  if (!doc)
    return std::unexpected(std::move(doc.error()));
  auto edited = apply_config_edit(*doc, edit);
  if (!edited)
    return std::unexpected(std::move(edited.error()));
  return std::move(edited->text);
}

}  // namespace

void add_stale_key_edits(const toml::table& root, ConfigEdit& edit) {
  edit.keys.push_back({"base_url", std::nullopt});
  edit.keys.push_back({"wire_api", std::nullopt});
  std::optional<std::string> tier = root["service_tier"].value<std::string>();
  if (tier && to_lower_full(*tier) == "default")
    edit.keys.push_back({"service_tier", std::nullopt});
}

std::optional<std::string> collapse_own_duplicate_keys(std::string_view text) {
  std::vector<Regex> patterns;
  for (std::string_view key : kOwnTopLevelKeys)
    patterns.emplace_back(R"(^\s*)" + escape_regex_literal(key) + R"(\s*=)");
  std::vector<bool> seen(patterns.size(), false);
  std::vector<TomlLine> lines = split_keeping_endings(text);
  std::vector<TomlLine> kept;
  bool collapsed = false;
  bool in_tables = false;
  for (TomlLine& line : lines) {
    in_tables = in_tables || is_toml_table_header(line.text);
    bool drop = false;
    if (!in_tables) {
      for (std::size_t k = 0; k < patterns.size(); ++k) {
        if (!patterns[k].matches(line.text))
          continue;
        drop = seen[k];
        seen[k] = true;
        break;
      }
    }
    if (drop)
      collapsed = true;
    else
      kept.push_back(std::move(line));
  }
  if (!collapsed)
    return std::nullopt;
  return join_lines(kept);
}

std::optional<std::string> key_lines(const TomlDocument& doc, std::string_view key) {
  auto it = doc.root.find(key);
  if (it == doc.root.end() || is_section(it->second))
    return std::nullopt;
  LineSpan span = span_of(it->first, it->second);
  std::string text;
  for (std::size_t i = span.first; i <= span.last && i < doc.lines.size(); ++i) {
    text += doc.lines[i].text;
    if (i < span.last)
      text += doc.lines[i].ending;
  }
  return text;
}

std::optional<std::vector<std::string>> custom_table_lines(const TomlDocument& doc) {
  const toml::table* providers = doc.root["model_providers"].as_table();
  if (!providers)
    return std::nullopt;
  auto custom = providers->find("custom");
  if (custom == providers->end() || !custom->second.is_table())
    return std::nullopt;
  if (providers->is_inline()) {
    // The entry "custom = { … }" as it stands inside `model_providers = { … }`.
    auto key = doc.root.find("model_providers");
    LineSpan span = span_of(key->first, key->second);
    std::string text;
    for (std::size_t i = span.first; i <= span.last && i < doc.lines.size(); ++i) {
      text += doc.lines[i].text;
      if (i < span.last)
        text += doc.lines[i].ending;
    }
    std::size_t begin =
        toml_byte_offset(doc.lines, span.first, custom->first.source().begin.line - 1,
                         custom->first.source().begin.column);
    std::size_t end = toml_byte_offset(doc.lines, span.first, custom->second.source().end.line - 1,
                                       custom->second.source().end.column);
    if (begin >= end || end > text.size())
      return std::nullopt;
    return std::vector<std::string>{text.substr(begin, end - begin)};
  }
  OwnedLines owned(doc);
  owned.mark(custom->first, custom->second);
  std::vector<bool> mask = owned.finish();
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    if (mask[i])
      lines.push_back(doc.lines[i].text);
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

}  // namespace codex_config_detail

using namespace codex_config_detail;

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
  ConfigEdit edit;
  edit.keys.push_back({std::string(key), std::string(key) + " = " + std::string(value)});
  return edit_text(text, edit);
}

TomlEdit remove_top_level_toml_key(std::string_view text, std::string_view key) {
  ConfigEdit edit;
  edit.keys.push_back({std::string(key), std::nullopt});
  return edit_text(text, edit);
}

TomlEdit strip_stale_provider_keys(std::string_view text) {
  auto doc = read_toml_document(text);
  if (!doc)
    return std::unexpected(std::move(doc.error()));
  ConfigEdit edit;
  add_stale_key_edits(doc->root, edit);
  auto edited = apply_config_edit(*doc, edit);
  if (!edited)
    return std::unexpected(std::move(edited.error()));
  return std::move(edited->text);
}

TomlEdit replace_custom_provider_table(std::string_view text,
                                       const std::vector<std::string>& new_lines) {
  ConfigEdit edit;
  edit.replace_custom = true;
  edit.custom_lines = new_lines;
  return edit_text(text, edit);
}

}  // namespace velmora
