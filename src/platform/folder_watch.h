// A watch on folders for the changes of their entries, read without waiting: the reader asks
// what changed since it last asked. On Linux, inotify. A folder's own subfolders are not watched
// with it; each folder is added on its own.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class FolderWatch {
 public:
  // What one change was, as far as the watch can tell.
  enum class Change {
    // An entry's bytes or attributes changed (written, touched, closed after writing).
    content,
    // An entry was removed.
    removed,
    // An entry was created or moved in or out.
    added_or_moved,
    // The watched folder itself was removed or moved.
    folder_gone,
    // Changes were lost (the system's queue overflowed): anything may have changed.
    lost,
  };
  // Which changes a folder is watched for.
  enum class Scope {
    // Every change of its entries.
    everything,
    // Only entries coming and going, and the folder itself going.
    entries,
  };
  struct Event {
    int folder = -1;  // the number add() gave the folder; -1 for Change::lost
    Change change = Change::lost;
    std::string name;  // the entry's name; "" for the folder itself
    bool entry_is_folder = false;
  };

  // A new watch on no folder; null when the system gives none.
  static std::unique_ptr<FolderWatch> open();
  virtual ~FolderWatch() = default;

  // Starts watching `folder` (not following a symbolic link at its end is not promised; it must
  // be a folder). Its number, or nullopt when it cannot be watched.
  virtual std::optional<int> add(const std::filesystem::path& folder, Scope scope) = 0;

  // The changes seen since the last call, oldest first; never waits.
  virtual std::vector<Event> take_events() = 0;
};

}  // namespace velmora
