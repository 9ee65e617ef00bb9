#include "devtools/endpoint_owner.h"

#include "platform/socket_owner.h"

#include <algorithm>
#include <memory>

namespace velmora {

namespace {

std::string endpoint_text(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

}  // namespace

Task<std::expected<void, EndpointOwnerFailure>> check_endpoint_owner(std::uint16_t port,
                                                                     const EndpointOwners& owners) {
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
  // The processes are listed after the sockets were read, so a listener that Codex opened is
  // held by a process of this listing.
  std::vector<std::int32_t> pids;
  if (owners)
    pids = co_await owners();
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
  co_return std::expected<void, EndpointOwnerFailure>{};
}

EndpointOwnerCheck endpoint_owned_by(EndpointOwners owners) {
  auto shared = std::make_shared<EndpointOwners>(std::move(owners));
  return [shared](std::uint16_t port) { return check_endpoint_owner(port, *shared); };
}

}  // namespace velmora
