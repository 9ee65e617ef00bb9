#include "platform/folder_watch.h"

#include "util/unique_fd.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>

namespace velmora {

namespace {

constexpr std::uint32_t kEverything = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                                      IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF;
constexpr std::uint32_t kEntries =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

class InotifyWatch final : public FolderWatch {
 public:
  explicit InotifyWatch(UniqueFd fd) : fd_(std::move(fd)) {}

  std::optional<int> add(const std::filesystem::path& folder, Scope scope) override {
    const std::uint32_t mask = (scope == Scope::everything ? kEverything : kEntries) | IN_ONLYDIR;
    int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), mask);
    if (wd < 0)
      return std::nullopt;
    return wd;
  }

  std::vector<Event> take_events() override {
    std::vector<Event> events;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0)
        break;
      for (ssize_t at = 0; at < n;) {
        auto* event = reinterpret_cast<inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_IGNORED)
          continue;
        if (event->mask & IN_Q_OVERFLOW) {
          events.push_back(Event{});
          continue;
        }
        Event e;
        e.folder = event->wd;
        e.name = event->len > 0 ? std::string(event->name) : std::string();
        e.entry_is_folder = (event->mask & IN_ISDIR) != 0;
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF))
          e.change = Change::folder_gone;
        else if (event->mask & (IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO))
          e.change = Change::added_or_moved;
        else if (event->mask & IN_DELETE)
          e.change = Change::removed;
        else
          e.change = Change::content;
        events.push_back(std::move(e));
      }
    }
    return events;
  }

 private:
  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<FolderWatch> FolderWatch::open() {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd)
    return nullptr;
  return std::make_unique<InotifyWatch>(std::move(fd));
}

}  // namespace velmora
