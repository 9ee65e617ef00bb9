// The merge of Codex's session index ("session_index.jsonl") from a backup into the live one:
// the backup's lines of threads the live index does not name more recently are added.
#include "conversations/restore.h"

#include "conversations/conversation_text.h"
#include "core/codex_paths.h"
#include "util/text_lines.h"
#include "util/unicode_text.h"
#include "util/uuid_text.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace velmora {

namespace {

std::string_view trim_end_white_space(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty())
    return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// The id and time of one session index line; none for a line that is not such an entry.
using IndexTime = std::pair<std::int64_t, std::int64_t>;  // seconds, nanoseconds (UTC)
struct IndexEntry {
  std::string id;
  std::optional<IndexTime> updated_at;
};

int digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9')
      return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z" or an offset "+HH:MM".
std::optional<IndexTime> parse_rfc3339(std::string_view text) {
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (year < 0 || month < 1 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60)
    return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok())
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (count < 9)
        nanos = nanos * 10 + (text[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0)
      return std::nullopt;
    for (std::size_t k = count; k < 9; ++k)
      nanos *= 10;
  }
  std::int64_t offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    int oh = digits(text, at + 1, 2), om = digits(text, at + 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59)
      return std::nullopt;
    offset = (text[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size())
    return std::nullopt;
  std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return IndexTime{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos};
}

// A thread id as Codex compares it: Codex reads the id as a UUID, which its parser accepts
// hyphenated, as 32 plain digits, in braces or after "urn:uuid:", in either letter case. Such
// an id becomes its lower-case hyphenated form; any other text stays as written.
std::string thread_id_key(std::string_view id) {
  return read_uuid_text_any_spelling(id).value_or(std::string(id));
}

std::optional<IndexEntry> read_index_entry(std::string_view line) {
  auto value = parse_bounded_json(line, kCodexSessionIndex);
  if (!value || !value->is_object())
    return std::nullopt;
  auto id = value->find("id");
  if (id == value->end() || !id->is_string())
    return std::nullopt;
  IndexEntry entry{thread_id_key(id->get_ref<const std::string&>()), std::nullopt};
  auto updated = value->find("updated_at");
  if (updated != value->end() && updated->is_string())
    entry.updated_at = parse_rfc3339(updated->get<std::string>());
  return entry;
}

}  // namespace

LineMerge merge_session_index(std::string_view live_text, std::string_view backup_text) {
  std::unordered_set<std::string_view> live;  // views into the live text
  // The newest time at which the live file names each thread; none when a time cannot be read,
  // which counts as newer than anything the backup holds.
  std::unordered_map<std::string, std::optional<IndexTime>> newest;
  for_each_line(live_text, [&](std::string_view line) {
    if (line.empty())
      return;
    if (auto entry = read_index_entry(line)) {
      auto [slot, inserted] = newest.try_emplace(entry->id, entry->updated_at);
      if (!inserted && slot->second && (!entry->updated_at || *slot->second < *entry->updated_at))
        slot->second = entry->updated_at;
    }
    live.insert(line);
  });
  // The kept lines go straight into the text written, each followed by its newline: however
  // many lines the backup holds, the merge takes no more than the text's own size for them.
  LineMerge merge;
  const std::string_view kept_live = trim_end_white_space(live_text);
  merge.text.reserve(kept_live.size() + 1 + backup_text.size() + 1);
  merge.text.append(kept_live);
  merge.text += '\n';
  for_each_line(backup_text, [&](std::string_view line) {
    if (line.empty() || live.contains(line))
      return;
    if (auto entry = read_index_entry(line)) {
      auto found = newest.find(entry->id);
      // Codex takes the last line of an id: an older backup line would rename the thread back.
      if (found != newest.end() &&
          (!found->second || !entry->updated_at || !(*found->second < *entry->updated_at)))
        return;
    }
    merge.text.append(line);
    merge.text += '\n';
    ++merge.added;
  });
  if (!merge.added)
    std::string().swap(merge.text);
  return merge;
}

}  // namespace velmora
