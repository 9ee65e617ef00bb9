#include "conversations/session_files.h"

#include "conversations/conversation_text.h"
#include "core/codex_paths.h"
#include "platform/folder_watch.h"
#include "util/file_helpers.h"
#include "util/json_value.h"
#include "util/text_lines.h"
#include "util/unicode_text.h"
#include "util/unique_fd.h"
#include "util/uuid_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace velmora {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Called with the folder and the file's name.
using FileVisitor = std::function<void(const fs::path& folder, std::string_view name)>;

// Whether `name`, lower-cased, contains `lower` (itself lower-case ASCII).
bool contains_folded(std::string_view name, std::string_view lower) {
  if (lower.empty())
    return true;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t at = 0; at + lower.size() <= name.size(); ++at) {
    std::size_t i = 0;
    while (i < lower.size() && fold(name[at + i]) == lower[i])
      ++i;
    if (i == lower.size())
      return true;
  }
  return false;
}
// Called with every folder the walk enters, the root included.
using FolderVisitor = std::function<void(const fs::path&)>;

// Every regular file below `root` at any depth, with its lower-cased name: a folder's files in
// the order they are listed, then its subfolders in that order. The entry types come from the
// listing itself, so a file costs no call of its own; symbolic links are neither followed nor
// reported. A folder (or an entry) that cannot be read is passed over, and the first such
// failure is returned as its system error number; one that is gone meanwhile (or a root that
// does not exist) is no failure.
std::optional<int> walk_session_folder(const fs::path& root,
                                       const FileVisitor& visit,
                                       const FolderVisitor& enter = {}) {
  std::optional<int> failure;
  auto failed = [&](int error_number) {
    if (error_number != ENOENT && error_number != ENOTDIR && !failure)
      failure = error_number;
  };
  struct stat root_status {};
  if (::stat(root.c_str(), &root_status) != 0) {
    failed(errno);
    return failure;
  }
  if (!S_ISDIR(root_status.st_mode))
    return failure;
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    if (enter)
      enter(dir);
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
      failed(errno);
      continue;
    }
    std::vector<fs::path> subfolders;
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        failed(errno == 0 ? ENOENT : errno);
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..")
        continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          failed(errno);
          continue;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR)
        subfolders.push_back(dir / name);
      else if (type == DT_REG)
        visit(dir, name);
    }
    ::closedir(listing);
    for (auto sub = subfolders.rbegin(); sub != subfolders.rend(); ++sub)
      pending.push_back(std::move(*sub));
  }
  return failure;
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

struct Figure {
  std::uint64_t used = 0;
  std::uint64_t window = 0;
};

// The figure of one line, if it carries one.
std::optional<Figure> read_line_figure(const json& line) {
  const json* payload = json_member(line, "payload");
  const json& event = payload ? *payload : line;
  if (const json* type = json_member(event, "type");
      type && type->is_string() && *type == "token_count") {
    const json* info = json_member(event, "info");
    if (info == nullptr || !info->is_object())
      return std::nullopt;
    const json* usage = first_json_member(*info, {"last_token_usage", "total_token_usage"});
    if (usage == nullptr)
      return std::nullopt;
    Figure f;
    f.used = usage->is_object()
                 ? read_unsigned(first_json_member(*usage, {"total_tokens", "total"}))
                 : 0;
    f.window = read_unsigned(first_json_member(*info, {"model_context_window", "context_window"}));
    if (f.window == 0)
      return std::nullopt;
    return f;
  }
  const json* usage = json_member(event, "token_usage");
  if (usage == nullptr)
    usage = first_json_member(line, {"token_usage", "usage"});
  if (usage == nullptr)
    return std::nullopt;
  Figure f;
  if (usage->is_object()) {
    f.used = read_unsigned(first_json_member(*usage, {"total_tokens", "total"}));
    f.window = read_unsigned(first_json_member(*usage, {"model_context_window", "context_window"}));
  }
  if (f.window == 0)
    return std::nullopt;
  return f;
}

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

// The last figure in a session file's tail: the last 1 MiB of its text, without the cut first
// line when the text is longer than that.
std::optional<Figure> read_tail_figure(std::string_view text, bool cut) {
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

std::optional<Figure> read_plain_figure(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::nullopt;
  const off_t size = st.st_size;
  const off_t tail = static_cast<off_t>(kSessionTailBytes);
  const bool cut = size > tail;
  auto bytes = read_range(fd, cut ? size - tail : 0, size);
  if (!bytes)
    return std::nullopt;
  return read_tail_figure(*bytes, cut);
}

// A compressed file (zstd, one or more frames) is decoded as a stream of which only the last
// 1 MiB is kept. A file that decodes to more than this is not read to its end.
constexpr std::uint64_t kMaxDecodedSessionBytes = 1024ull * 1024 * 1024;

std::optional<Figure> read_compressed_figure(int fd) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!context)
    return std::nullopt;
  std::vector<char> input(ZSTD_DStreamInSize());
  std::vector<char> output(ZSTD_DStreamOutSize());
  std::string window;
  std::uint64_t decoded = 0;
  std::size_t last_result = 0;
  bool any_input = false;
  for (;;) {
    ssize_t n = ::read(fd, input.data(), input.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::nullopt;
    if (n == 0)
      break;
    any_input = true;
    ZSTD_inBuffer in{input.data(), static_cast<std::size_t>(n), 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer out{output.data(), output.size(), 0};
      last_result = ZSTD_decompressStream(context.get(), &out, &in);
      if (ZSTD_isError(last_result))
        return std::nullopt;
      decoded += out.pos;
      if (decoded > kMaxDecodedSessionBytes)
        return std::nullopt;
      window.append(output.data(), out.pos);
      if (window.size() > 2 * kSessionTailBytes)
        window.erase(0, window.size() - kSessionTailBytes);
    }
  }
  // An empty file or a frame cut short is no session file.
  if (!any_input || last_result != 0)
    return std::nullopt;
  if (window.size() > kSessionTailBytes)
    window.erase(0, window.size() - kSessionTailBytes);
  return read_tail_figure(window, decoded > kSessionTailBytes);
}

constexpr std::string_view kCompressedSuffix = ".zst";

// The last figure of one session file's tail, when it has one.
std::optional<Figure> read_file_figure(const fs::path& file, bool compressed) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return std::nullopt;
  return compressed ? read_compressed_figure(fd.get()) : read_plain_figure(fd.get());
}

json unavailable_context() {
  json reply = json::object();
  reply["available"] = false;
  reply["ok"] = true;
  return reply;
}

json refused(std::string_view error) {
  json reply = json::object();
  reply["error"] = std::string(error);
  reply["ok"] = false;
  return reply;
}

// --- The listing of the session folders, kept while nothing in them changes ---------------

enum class SessionKind : std::uint8_t { kOther, kPlain, kCompressed };

struct SessionFile {
  std::uint32_t folder = 0;  // index into the listing's folders
  std::string name;
  SessionKind kind = SessionKind::kOther;
  // The modification time, read once when the file first becomes a candidate.
  bool stat_done = false;
  std::optional<timespec> mtime;
};

// "<name>.jsonl" is a session file, "<name>.jsonl.zst" its compressed form.
SessionKind session_kind(std::string_view name) {
  if (name.size() > 6 && name.ends_with(".jsonl"))
    return SessionKind::kPlain;
  if (name.size() > 10 && name.ends_with(".jsonl.zst"))
    return SessionKind::kCompressed;
  return SessionKind::kOther;
}

bool newer(const SessionFile* a, const SessionFile* b) {
  if (!a->mtime)
    return false;
  if (!b->mtime)
    return true;
  if (a->mtime->tv_sec != b->mtime->tv_sec)
    return a->mtime->tv_sec > b->mtime->tv_sec;
  return a->mtime->tv_nsec > b->mtime->tv_nsec;
}

// The walk's result for one data folder, with a folder watch on every folder it entered
// (and on the data folder for the two session folders coming or going). Every change below them
// drops the answers made from the listing. A listed file that was written or touched only needs
// its modification time read again, and one that was removed is struck off; any other change
// (a file created or moved, a folder made or gone, an overflowing event queue) drops the listing
// itself, and so does age, in case a change went unseen.
class SessionListing {
 public:
  // The files of `codex_home`, walked again when anything may have changed.
  std::vector<SessionFile>& files(const fs::path& codex_home) {
    if (codex_home != home_ || !still_valid())
      rebuild(codex_home);
    return files_;
  }
  const std::vector<fs::path>& folders() const { return folders_; }
  std::map<std::string, json>& answers() { return answers_; }
  void forget() { valid_ = false; }

 private:
  static constexpr auto kMaxAge = std::chrono::seconds(60);
  static constexpr std::size_t kMaxAnswers = 256;
  void close_watch() { watch_.reset(); }

  // The listed file `name` in the folder watched as `wd`; none when it is not listed.
  SessionFile* listed_file(int wd, std::string_view name) {
    auto folder = folder_of_watch_.find(wd);
    if (folder == folder_of_watch_.end())
      return nullptr;
    auto [first, end] = folder_files_[folder->second];
    for (std::size_t i = first; i < end; ++i) {
      if (files_[i].name == name)
        return &files_[i];
    }
    return nullptr;
  }

  // Applies one event below the session folders; false when the listing must be walked again.
  bool apply(const FolderWatch::Event& event) {
    using Change = FolderWatch::Change;
    if (event.name.empty() || event.entry_is_folder)
      return false;
    SessionFile* file = listed_file(event.folder, event.name);
    if (file == nullptr)
      return false;
    if (event.change == Change::added_or_moved || event.change == Change::folder_gone)
      return false;
    if (event.change == Change::removed) {
      file->kind = SessionKind::kOther;
      file->name.clear();
      return true;
    }
    // Written, touched or closed after writing: only its time may have changed.
    file->stat_done = false;
    file->mtime.reset();
    return true;
  }

  bool still_valid() {
    if (!valid_ || !watch_ || std::chrono::steady_clock::now() - built_ > kMaxAge)
      return false;
    bool changed = false;
    bool touched = false;
    for (const FolderWatch::Event& event : watch_->take_events()) {
      if (event.change == FolderWatch::Change::lost) {
        changed = true;
        continue;
      }
      if (event.folder == home_watch_) {
        // In the data folder only the session folders themselves count.
        bool session_folder =
            std::ranges::find(kCodexSessionFolders, event.name) != std::end(kCodexSessionFolders);
        if (session_folder || event.change == FolderWatch::Change::folder_gone)
          changed = true;
        continue;
      }
      touched = true;
      if (!changed && !apply(event))
        changed = true;
    }
    if (touched)
      answers_.clear();
    if (changed)
      valid_ = false;
    return valid_;
  }

  void rebuild(const fs::path& codex_home) {
    close_watch();
    files_.clear();
    folders_.clear();
    folder_files_.clear();
    folder_of_watch_.clear();
    answers_.clear();
    home_ = codex_home;
    // The watch is set before the walk, so that a change during the walk is seen next time.
    watch_ = FolderWatch::open();
    bool watching = watch_ != nullptr;
    if (watching) {
      auto home_watch = watch_->add(codex_home, FolderWatch::Scope::entries);
      home_watch_ = home_watch.value_or(-1);
      watching = home_watch.has_value();
    }
    auto enter = [&](const fs::path& folder) {
      // The files of one folder come together, right after the folder is entered.
      if (!folder_files_.empty())
        folder_files_.back().second = files_.size();
      folders_.push_back(folder);
      folder_files_.emplace_back(files_.size(), files_.size());
      if (!watching)
        return;
      auto watched = watch_->add(folder, FolderWatch::Scope::everything);
      if (!watched)
        watching = false;
      else
        folder_of_watch_[*watched] = static_cast<std::uint32_t>(folders_.size() - 1);
    };
    bool complete = true;
    for (std::string_view folder : kCodexSessionFolders) {
      complete &= !walk_session_folder(
          codex_home / folder,
          [&](const fs::path&, std::string_view name) {
            files_.push_back(SessionFile{static_cast<std::uint32_t>(folders_.size() - 1),
                                         std::string(name), session_kind(name), false,
                                         std::nullopt});
          },
          enter);
    }
    if (!folder_files_.empty())
      folder_files_.back().second = files_.size();
    // Without a complete listing and a complete watch nothing is kept: the next request walks
    // again.
    valid_ = watching && complete;
    if (!watching)
      close_watch();
    built_ = std::chrono::steady_clock::now();
  }

  fs::path home_;
  std::unique_ptr<FolderWatch> watch_;
  int home_watch_ = -1;
  bool valid_ = false;
  std::chrono::steady_clock::time_point built_{};
  std::vector<SessionFile> files_;
  std::vector<fs::path> folders_;
  // For each folder, the range of its files in files_.
  std::vector<std::pair<std::size_t, std::size_t>> folder_files_;
  std::unordered_map<int, std::uint32_t> folder_of_watch_;
  std::map<std::string, json> answers_;

 public:
  void remember(const std::string& thread_id, const json& answer) {
    if (!valid_)
      return;
    if (answers_.size() >= kMaxAnswers)
      answers_.clear();
    answers_[thread_id] = answer;
  }
};

std::mutex listing_mutex;
SessionListing& session_listing() {
  static SessionListing listing;
  return listing;
}

// The candidates of a normalised id among the listed files, newest first: plain and
// compressed session files whose name holds the id; of a conversation kept in both forms only
// the plain file, as Codex itself reads it.
std::vector<SessionFile*> context_candidates(std::vector<SessionFile>& files,
                                             const std::vector<fs::path>& folders,
                                             const std::string& id) {
  std::vector<SessionFile*> candidates;
  bool any_compressed = false;
  for (SessionFile& file : files) {
    if (file.kind == SessionKind::kOther || !contains_folded(file.name, id))
      continue;
    any_compressed |= file.kind == SessionKind::kCompressed;
    candidates.push_back(&file);
  }
  if (any_compressed) {
    std::set<std::pair<std::uint32_t, std::string_view>> plain;
    for (const SessionFile* file : candidates) {
      if (file->kind == SessionKind::kPlain)
        plain.emplace(file->folder, file->name);
    }
    std::erase_if(candidates, [&](const SessionFile* file) {
      if (file->kind != SessionKind::kCompressed)
        return false;
      std::string_view name = file->name;
      name.remove_suffix(kCompressedSuffix.size());
      return plain.contains({file->folder, name});
    });
  }
  // One stat for each candidate, relative to its open folder (the candidates come folder by
  // folder), then the sort works on the figures.
  UniqueFd folder_fd;
  std::uint32_t open_folder = 0;
  for (SessionFile* file : candidates) {
    if (file->stat_done)
      continue;
    if (!folder_fd || open_folder != file->folder) {
      open_folder = file->folder;
      folder_fd.reset(::open(folders[open_folder].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    struct stat st {};
    if (folder_fd && ::fstatat(folder_fd.get(), file->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      file->mtime = st.st_mtim;
    file->stat_done = true;
  }
  std::ranges::stable_sort(candidates, newer);
  return candidates;
}

json lookup_context(SessionListing& listing,
                    std::vector<SessionFile>& files,
                    std::string_view thread_id) {
  const std::string id = normalize_thread_id(thread_id);
  auto candidates = context_candidates(files, listing.folders(), id);
  if (candidates.empty()) {
    if (!id.empty())
      return lookup_context(listing, files, "");
    return unavailable_context();
  }
  for (const SessionFile* file : candidates) {
    fs::path path = listing.folders()[file->folder] / file->name;
    if (auto figure = read_file_figure(path, file->kind == SessionKind::kCompressed)) {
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

}  // namespace

std::string normalize_thread_id(std::string_view thread_id) {
  std::string out;
  for (char c : ascii_lower(thread_id)) {
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
      out += c;
  }
  return out;
}

json read_thread_context(const fs::path& codex_home, std::string_view thread_id) {
  std::lock_guard lock(listing_mutex);
  SessionListing& listing = session_listing();
  auto& files = listing.files(codex_home);
  std::string key(thread_id);
  if (auto known = listing.answers().find(key); known != listing.answers().end())
    return known->second;
  json reply = lookup_context(listing, files, thread_id);
  listing.remember(key, reply);
  return reply;
}

std::expected<json, std::string> delete_thread_files(const fs::path& codex_home,
                                                     std::string_view thread_id) {
  const std::string id = normalize_thread_id(thread_id);
  if (id.empty())
    return refused(kThreadMissing);
  // A shorter or longer id would match other threads' files by substring.
  if (!is_uuid_text(id))
    return refused(kThreadInvalid);

  // Every file of the thread in both folders is found before any goes: a folder that cannot
  // be listed fails the delete, with nothing removed, for its files could be among them.
  std::vector<fs::path> matches;
  for (std::string_view folder : kCodexSessionFolders) {
    auto failure =
        walk_session_folder(codex_home / folder, [&](const fs::path& dir, std::string_view name) {
          if (contains_folded(name, id))
            matches.push_back(dir / name);
        });
    if (failure)
      return std::unexpected(storage_failure_text(*failure));
  }
  auto forget_listing = [] {
    std::lock_guard lock(listing_mutex);
    session_listing().forget();
  };
  std::uint64_t removed = 0;
  for (const fs::path& file : matches) {
    std::error_code ec;
    if (fs::remove(file, ec)) {
      ++removed;
    } else if (ec) {
      forget_listing();
      return std::unexpected(storage_failure_text(ec.value()));
    }
  }

  const fs::path index = codex_session_index(codex_home);
  std::error_code ec;
  const auto index_status = fs::status(index, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    // An index that cannot be looked at may hold the thread's lines.
    forget_listing();
    return std::unexpected(storage_failure_text(ec.value()));
  }
  if (fs::is_regular_file(index_status)) {
    auto text = read_whole_file(index);
    if (!text) {
      forget_listing();
      return std::unexpected(std::move(text.error().text));
    }
    if (!is_valid_utf8(*text)) {
      forget_listing();
      return std::unexpected(std::string(kNotUtf8));
    }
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
      // The shared atomic write: a temporary file beside the index, renamed over it.
      if (auto written = write_file_atomically(index, kept); !written) {
        forget_listing();
        return std::unexpected(std::move(written.error().text));
      }
      removed += dropped;
    }
  }

  forget_listing();
  json reply = json::object();
  reply["ok"] = removed > 0;
  reply["removed"] = removed;
  return reply;
}

}  // namespace velmora
