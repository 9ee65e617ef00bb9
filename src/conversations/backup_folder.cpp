#include "conversations/backup_folder.h"

#include "util/file_helpers.h"
#include "util/unicode_text.h"
#include "util/uuid_text.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <system_error>
#include <vector>

namespace velmora {

namespace fs = std::filesystem;

std::expected<void, std::string> ensure_backup_folder(const fs::path& backup_dir) {
  if (auto made = ensure_dir_all(backup_dir); !made)
    return std::unexpected(std::move(made.error().text));
  // The archives hold private conversations: only the owner may list or open the folder. A
  // folder of another user's is left as it is.
  struct stat st {};
  if (::stat(backup_dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777) != 0700 && ::chmod(backup_dir.c_str(), 0700) != 0)
    return std::unexpected(io_error_text(errno));
  return {};
}

// --- The archives' names and the choice among them -------------------------------------------

BackupNamePattern::BackupNamePattern()
    : regex_(kBackupNamePattern, RegexOptions{.dollar_end_only = true}) {}

bool BackupNamePattern::matches(std::string_view file_name) const {
  return is_valid_utf8(file_name) && regex_.matches(file_name);
}

std::optional<fs::path> next_backup_candidate(fs::directory_iterator& it,
                                              const BackupNamePattern& pattern) {
  std::error_code ec;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec)
      return std::nullopt;
    fs::path path = it->path();
    std::string name = path.filename().native();
    if (!is_valid_utf8(name) || !pattern.matches(name))
      continue;
    std::error_code status_error;
    if (!fs::is_regular_file(fs::symlink_status(path, status_error)) || status_error)
      continue;
    it.increment(ec);  // leave the iterator past this candidate
    if (ec)
      it = fs::directory_iterator();
    return path;
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> choose_backup_archive(const fs::path& backup_dir) {
  if (auto made = ensure_backup_folder(backup_dir); !made)
    return std::unexpected(made.error());
  BackupNamePattern pattern;
  std::error_code ec;
  fs::directory_iterator it(backup_dir, ec);
  if (ec)
    return std::unexpected(io_error_text(ec));
  std::vector<fs::path> candidates;
  while (auto candidate = next_backup_candidate(it, pattern))
    candidates.push_back(std::move(*candidate));
  std::stable_sort(candidates.begin(), candidates.end(), is_newer_by_mtime);
  if (candidates.empty())
    return std::unexpected(std::string(kNoBackupFound));
  return candidates.front();
}

// --- The scratch files ------------------------------------------------------------------------

bool is_backup_scratch_name(std::string_view name) {
  if (!name.starts_with('.'))
    return false;
  name.remove_prefix(1);
  auto kind = std::ranges::find_if(kBackupScratchKinds, [&](std::string_view k) {
    return name.starts_with(k) && name.size() > k.size() && name[k.size()] == '-';
  });
  if (kind == std::end(kBackupScratchKinds))
    return false;
  name.remove_prefix(kind->size() + 1);
  if (name.size() < 36 || !is_uuid_text(name.substr(0, 36)))
    return false;
  name.remove_prefix(36);
  for (std::string_view extension : {std::string_view(".sqlite"), std::string_view(".zip")}) {
    if (!name.starts_with(extension))
      continue;
    std::string_view rest = name.substr(extension.size());
    if (rest.empty())
      return true;
    if (extension == ".sqlite")
      return rest == "-journal" || rest == "-wal" || rest == "-shm";
    // The zip library writes beside the archive under "<name>.XXXXXX" and renames at the end.
    return rest.size() == 7 && rest[0] == '.' && std::ranges::all_of(rest.substr(1), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
  }
  return false;
}

void remove_stale_backup_scratch(const fs::path& backup_dir) {
  std::error_code ec;
  fs::directory_iterator it(backup_dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code status_error;
    if (it->symlink_status(status_error).type() != fs::file_type::regular)
      continue;
    if (is_backup_scratch_name(it->path().filename().native())) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace velmora
