// The merge of Codex's desktop-app state (".codex-global-state.json") from a backup into the
// live one: the backup's members are added as they are written, nothing else is touched.
#include "conversations/restore.h"

#include "conversations/conversation_text.h"
#include "core/codex_paths.h"
#include "util/json_depth.h"

#include <map>
#include <string>
#include <string_view>

namespace velmora {

using nlohmann::json;

namespace {

// --- JSON objects as their written members --------------------------------------------------

// One member of a JSON object as written: the key's text (quotes and escapes included) and the
// value's text, both views into the file's text.
struct RawMember {
  std::string_view key_text;
  std::string_view value;
};

// Members by their decoded key; of a key written twice the last one counts, as when parsed.
using RawObject = std::map<std::string, RawMember>;

std::size_t skip_json_space(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
    ++at;
  return at;
}

// The end of the string token that begins at `at` (just past its closing quote).
std::size_t end_of_json_string(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\')
      ++at;
    else if (text[at] == '"')
      return at + 1;
  }
  return text.size();
}

// The end of the value that begins at `at`.
std::size_t end_of_json_value(std::string_view text, std::size_t at) {
  if (at >= text.size())
    return at;
  if (text[at] == '"')
    return end_of_json_string(text, at);
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    while (at < text.size()) {
      char c = text[at];
      if (c == '"') {
        at = end_of_json_string(text, at);
        continue;
      }
      if (c == '{' || c == '[')
        ++depth;
      else if ((c == '}' || c == ']') && --depth == 0)
        return at + 1;
      ++at;
    }
    return at;
  }
  while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
         text[at] != ' ' && text[at] != '\t' && text[at] != '\n' && text[at] != '\r')
    ++at;
  return at;
}

// Calls `each` with the decoded key and the member of every member of `text`, an object that
// has already been checked to be valid JSON, in the order written.
template <class F>
void for_each_json_member(std::string_view text, F&& each) {
  if (text.starts_with("\xEF\xBB\xBF"))  // a byte order mark, which the parser skips as well
    text.remove_prefix(3);
  std::size_t at = skip_json_space(text, 0) + 1;  // past "{"
  for (;;) {
    at = skip_json_space(text, at);
    if (at >= text.size() || text[at] != '"')
      return;
    std::size_t key_end = end_of_json_string(text, at);
    std::string_view key_text = text.substr(at, key_end - at);
    at = skip_json_space(text, key_end) + 1;  // past ":"
    at = skip_json_space(text, at);
    std::size_t value_end = end_of_json_value(text, at);
    each(json::parse(key_text).get<std::string>(),
         RawMember{key_text, text.substr(at, value_end - at)});
    at = skip_json_space(text, value_end);
    if (at >= text.size() || text[at] != ',')
      return;
    ++at;
  }
}

// The members of `text`, an object that has already been checked to be valid JSON.
RawObject split_json_object(std::string_view text) {
  RawObject members;
  for_each_json_member(text, [&](std::string key, RawMember member) {
    members.insert_or_assign(std::move(key), member);
  });
  return members;
}

// Whether `text` is valid JSON whose value is an object, as the reader would take it (a byte
// order mark skipped).
bool is_json_object_document(std::string_view text) {
  if (!json::accept(text.begin(), text.end()))
    return false;
  if (text.starts_with("\xEF\xBB\xBF"))
    text.remove_prefix(3);
  const std::size_t at = skip_json_space(text, 0);
  return at < text.size() && text[at] == '{';
}

bool is_json_object_text(std::string_view value) {
  return !value.empty() && value.front() == '{';
}

// An object written anew from its members, in key order, without spaces between them.
std::string join_json_object(const RawObject& members,
                             const std::map<std::string, std::string>& replaced = {}) {
  std::string out = "{";
  for (const auto& [key, member] : members) {
    if (out.size() > 1)
      out += ',';
    out += member.key_text;
    out += ':';
    auto changed = replaced.find(key);
    out += changed == replaced.end() ? member.value : std::string_view(changed->second);
  }
  out += '}';
  return out;
}

}  // namespace

std::expected<KeyMerge, std::string> merge_global_state(std::string_view live_text,
                                                        std::string_view backup_text) {
  KeyMerge merge;
  for (std::string_view side : {live_text, backup_text}) {
    if (json_nesting_depth(side) > kMaxJsonDepth)
      return std::unexpected(json_too_deep_text(kCodexGlobalState));
  }
  // Each text is checked without building its value, which would take many times its size.
  if (!is_json_object_document(live_text) || !is_json_object_document(backup_text))
    return merge;
  // Both texts are valid JSON objects: their members are taken as written, so that nothing the
  // merge does not add is changed by a parse and a dump. The backup's members come one by one,
  // so that no more than the merged object is held; of a key written twice the last one counts,
  // as when parsed. A member still viewing the backup's text is one the backup added.
  RawObject live_members = split_json_object(live_text);
  const std::size_t live_count = live_members.size();
  auto from_backup = [&](const RawMember& member) {
    const char* at = member.key_text.data();
    return at >= backup_text.data() && at < backup_text.data() + backup_text.size();
  };
  RawObject shared;  // the backup's members of the keys that the live object has
  for_each_json_member(backup_text, [&](std::string key, RawMember member) {
    auto found = live_members.find(key);
    if (found == live_members.end())
      live_members.emplace(std::move(key), member);
    else if (from_backup(found->second))
      found->second = member;
    else
      shared.insert_or_assign(std::move(key), member);
  });
  merge.added = live_members.size() - live_count;
  std::map<std::string, std::string> grown;  // live object values that gained keys
  for (const auto& [key, member] : shared) {
    const RawMember& mine = live_members.at(key);
    if (is_json_object_text(mine.value) && is_json_object_text(member.value)) {
      RawObject inner = split_json_object(mine.value);
      std::size_t added = 0;
      for (const auto& [inner_key, inner_member] : split_json_object(member.value)) {
        if (inner.emplace(inner_key, inner_member).second)
          ++added;
      }
      if (added) {
        grown[key] = join_json_object(inner);
        merge.added += added;
      }
    }
  }
  if (merge.added)
    merge.text = join_json_object(live_members, grown) + "\n";
  return merge;
}

}  // namespace velmora
