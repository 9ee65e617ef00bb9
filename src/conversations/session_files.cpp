#include "conversations/session_files.h"

#include "util/file_helpers.h"
#include "util/unicode_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

namespace velmora {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kSessionFolders[] = {"sessions", "archived_sessions"};
constexpr std::string_view kSessionIndex = "session_index.jsonl";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using FileVisitor = std::function<void(const fs::path&, const std::string&)>;

// Every regular file below `root` at any depth, with its lower-cased name. Symbolic links
// are neither followed nor reported; unreadable folders are skipped.
void walk_session_folder(const fs::path& root, const FileVisitor& visit) {
  std::error_code ec;
  if (!fs::is_directory(root, ec))
    return;
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::vector<fs::path> subfolders;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      const fs::file_status status = it->symlink_status(type_ec);
      if (type_ec)
        continue;
      if (fs::is_directory(status)) {
        subfolders.push_back(it->path());
      } else if (fs::is_regular_file(status)) {
        visit(it->path(), ascii_lower(it->path().filename().string()));
      }
    }
    ec.clear();
    // Visit subfolders in the order they were listed.
    for (auto sub = subfolders.rbegin(); sub != subfolders.rend(); ++sub)
      pending.push_back(std::move(*sub));
  }
}

// "sessions" and then "archived_sessions".
void walk_session_files(const fs::path& codex_home, const FileVisitor& visit) {
  for (std::string_view folder : kSessionFolders)
    walk_session_folder(codex_home / folder, visit);
}

// A non-negative JSON integer, or a text of decimal digits with an optional leading "+"
// that fits into 64 bits; 0 for anything else.
std::uint64_t read_unsigned(const json* value) {
  if (value == nullptr)
    return 0;
  if (value->is_number_unsigned())
    return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  if (!value->is_string())
    return 0;
  std::string_view text = value->get_ref<const std::string&>();
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  std::uint64_t out = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (err != std::errc() || end != text.data() + text.size())
    return 0;
  return out;
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object())
    return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member `first` when present, else `second` (present whatever its value).
const json* first_present(const json& object, std::string_view first, std::string_view second) {
  if (const json* v = member(object, first))
    return v;
  return member(object, second);
}

struct Figure {
  std::uint64_t used = 0;
  std::uint64_t window = 0;
};

// The figure of one line, if it carries one.
std::optional<Figure> read_line_figure(const json& line) {
  const json* payload = member(line, "payload");
  const json& event = payload ? *payload : line;
  if (const json* type = member(event, "type");
      type && type->is_string() && *type == "token_count") {
    const json* info = member(event, "info");
    if (info == nullptr || !info->is_object())
      return std::nullopt;
    const json* usage = first_present(*info, "last_token_usage", "total_token_usage");
    if (usage == nullptr)
      return std::nullopt;
    Figure f;
    f.used = usage->is_object() ? read_unsigned(first_present(*usage, "total_tokens", "total")) : 0;
    f.window = read_unsigned(first_present(*info, "model_context_window", "context_window"));
    if (f.window == 0)
      return std::nullopt;
    return f;
  }
  const json* usage = member(event, "token_usage");
  if (usage == nullptr)
    usage = first_present(line, "token_usage", "usage");
  if (usage == nullptr)
    return std::nullopt;
  Figure f;
  if (usage->is_object()) {
    f.used = read_unsigned(first_present(*usage, "total_tokens", "total"));
    f.window = read_unsigned(first_present(*usage, "model_context_window", "context_window"));
  }
  if (f.window == 0)
    return std::nullopt;
  return f;
}

// Calls `each` with every line of the text: split at line feeds, a carriage return before
// the feed removed, no empty line after a final feed.
template <class F>
void for_each_line(std::string_view text, F&& each) {
  while (!text.empty()) {
    auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && line.ends_with('\r'))
      line.remove_suffix(1);
    each(line);
    if (feed == std::string_view::npos)
      break;
    text.remove_prefix(feed + 1);
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The bytes from `offset` up to `size`, or nothing on a read error.
std::optional<std::string> read_range(int fd, off_t offset, off_t size) {
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(size - offset));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pread(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::nullopt;
    if (n == 0)
      break;  // the file shrank meanwhile
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// The last figure of one session file's tail, when it has one.
std::optional<Figure> read_file_figure(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::nullopt;
  const off_t size = st.st_size;
  const off_t tail = static_cast<off_t>(kSessionTailBytes);
  const bool cut = size > tail;
  auto bytes = read_range(fd.get(), cut ? size - tail : 0, size);
  if (!bytes)
    return std::nullopt;
  std::string_view text = *bytes;
  if (cut) {
    auto feed = text.find('\n');
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
  }
  if (!is_valid_utf8(text))
    return std::nullopt;
  std::optional<Figure> found;
  for_each_line(text, [&](std::string_view line) {
    json value = json::parse(line, nullptr, false);
    if (value.is_discarded())
      return;
    if (auto f = read_line_figure(value))
      found = f;
  });
  return found;
}

json unavailable_context() {
  json reply = json::object();
  reply["available"] = false;
  reply["ok"] = true;
  return reply;
}

std::expected<std::string, std::string> read_whole_file(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected(io_error_text(errno));
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(io_error_text(errno));
    if (n == 0)
      break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

json refused(std::string_view error) {
  json reply = json::object();
  reply["error"] = std::string(error);
  reply["ok"] = false;
  return reply;
}

}  // namespace

std::string normalize_thread_id(std::string_view thread_id) {
  std::string out;
  for (char c : ascii_lower(thread_id)) {
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
      out += c;
  }
  return out;
}

bool is_whole_thread_id(std::string_view normalized) {
  if (normalized.size() != 36)
    return false;
  for (std::size_t i = 0; i < normalized.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place != (normalized[i] == '-'))
      return false;
  }
  return true;
}

json read_thread_context(const fs::path& codex_home, std::string_view thread_id) {
  const std::string id = normalize_thread_id(thread_id);
  std::vector<fs::path> candidates;
  walk_session_files(codex_home, [&](const fs::path& file, const std::string& name) {
    if (file.extension() == ".jsonl" && name.find(id) != std::string::npos)
      candidates.push_back(file);
  });
  if (candidates.empty()) {
    if (!id.empty())
      return read_thread_context(codex_home, "");
    return unavailable_context();
  }
  std::ranges::stable_sort(candidates, is_newer_by_mtime);
  for (const fs::path& file : candidates) {
    if (auto figure = read_file_figure(file)) {
      json reply = json::object();
      reply["available"] = true;
      reply["contextWindow"] = figure->window;
      reply["ok"] = true;
      reply["threadId"] = std::string(thread_id);
      reply["usedTokens"] = figure->used;
      return reply;
    }
  }
  return unavailable_context();
}

std::expected<json, std::string> delete_thread_files(const fs::path& codex_home,
                                                     std::string_view thread_id) {
  const std::string id = normalize_thread_id(thread_id);
  if (id.empty())
    return refused(kThreadMissing);
  // A shorter or longer id would match other threads' files by substring.
  if (!is_whole_thread_id(id))
    return refused(kThreadInvalid);

  std::uint64_t removed = 0;
  for (std::string_view folder : kSessionFolders) {
    std::vector<fs::path> matches;
    walk_session_folder(codex_home / folder, [&](const fs::path& file, const std::string& name) {
      if (name.find(id) != std::string::npos)
        matches.push_back(file);
    });
    for (const fs::path& file : matches) {
      std::error_code ec;
      if (fs::remove(file, ec))
        ++removed;
      else if (ec)
        return std::unexpected(io_error_text(ec));
    }
  }

  const fs::path index = codex_home / kSessionIndex;
  std::error_code ec;
  if (fs::is_regular_file(index, ec)) {
    auto text = read_whole_file(index);
    if (!text)
      return std::unexpected(text.error());
    if (!is_valid_utf8(*text))
      return std::unexpected(std::string(kNotUtf8));
    std::string kept;
    std::uint64_t dropped = 0;
    for_each_line(*text, [&](std::string_view line) {
      if (ascii_lower(line).find(id) != std::string::npos) {
        ++dropped;
        return;
      }
      kept.append(line);
      kept += '\n';
    });
    if (dropped > 0) {
      if (kept.empty())
        kept.push_back('\n');
      if (auto written = write_file_atomically(index, kept); !written)
        return std::unexpected(written.error());
      removed += dropped;
    }
  }

  json reply = json::object();
  reply["ok"] = removed > 0;
  reply["removed"] = removed;
  return reply;
}

}  // namespace velmora
