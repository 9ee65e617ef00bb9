#include "devtools/endpoint_owner.h"

#include "platform/socket_owner.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

namespace velmora {

namespace {

std::string endpoint_text(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// The listening sockets a bound check has found held by its owners.
class HeldSockets {
 public:
  bool hold_all(const std::vector<ListeningSocket>& listeners) const {
    std::lock_guard lock(mutex_);
    return std::ranges::all_of(listeners,
                               [&](const ListeningSocket& l) { return inodes_.contains(l.inode); });
  }
  void add(const std::vector<ListeningSocket>& listeners) {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners)
      inodes_.insert(l.inode);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::uint64_t> inodes_;
};

Task<std::expected<void, EndpointOwnerFailure>> check_owner(std::uint16_t port,
                                                            const EndpointOwners& owners,
                                                            HeldSockets* held_before) {
  const std::vector<ListeningSocket> listeners = find_loopback_listeners(port);
  if (listeners.empty()) {
    co_return std::unexpected(
        EndpointOwnerFailure{false, "调试端口 " + endpoint_text(port) + " 尚未开始监听。"});
  }
  const std::uint32_t uid = current_user_id();
  for (const auto& listener : listeners) {
    if (listener.uid != uid) {
      co_return std::unexpected(EndpointOwnerFailure{
          true, "调试端口 " + endpoint_text(port) + " 被其他用户（uid " +
                    std::to_string(listener.uid) + "）的程序占用，已拒绝连接。"});
    }
  }
  // Sockets found held by Codex's processes before are still theirs: a socket's inode is not
  // given to another while it exists.
  if (held_before && held_before->hold_all(listeners))
    co_return std::expected<void, EndpointOwnerFailure>{};
  // The processes are listed after the sockets were read, so a listener that Codex opened is
  // held by a process of this listing.
  std::vector<std::int32_t> pids;
  if (owners)
    pids = co_await owners();
  // Parents first: the one that listens is most often the first of the tree, and each process
  // looked at costs a read of all its descriptors.
  std::ranges::sort(pids);
  for (const auto& listener : listeners) {
    bool held = std::ranges::any_of(pids, [&](std::int32_t pid) {
      auto users = process_users(pid);
      return users && users->real == uid && users->effective == uid &&
             process_holds_socket(pid, listener.inode);
    });
    if (!held) {
      co_return std::unexpected(EndpointOwnerFailure{
          true, "调试端口 " + endpoint_text(port) + " 不属于本程序启动的 Codex，已拒绝连接。"});
    }
  }
  if (held_before)
    held_before->add(listeners);
  co_return std::expected<void, EndpointOwnerFailure>{};
}

struct BoundCheck {
  EndpointOwners owners;
  HeldSockets held;
};

// The frame holds the binding: the check outlives the function object it was called through.
Task<std::expected<void, EndpointOwnerFailure>> check_bound(std::uint16_t port,
                                                            std::shared_ptr<BoundCheck> bound) {
  co_return co_await check_owner(port, bound->owners, &bound->held);
}

}  // namespace

Task<std::expected<void, EndpointOwnerFailure>> check_endpoint_owner(std::uint16_t port,
                                                                     const EndpointOwners& owners) {
  co_return co_await check_owner(port, owners, nullptr);
}

EndpointOwnerCheck endpoint_owned_by(EndpointOwners owners) {
  auto bound = std::make_shared<BoundCheck>();
  bound->owners = std::move(owners);
  return [bound](std::uint16_t port) { return check_bound(port, bound); };
}

}  // namespace velmora
