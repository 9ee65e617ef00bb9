// Whether the DevTools endpoint on 127.0.0.1:PORT is the Codex we started. The port is in
// Codex's command line, which every local user can read, so whoever listens there first would
// otherwise get our scripts and answers: nothing is sent to the port before this check holds.
#pragma once

#include "platform/async.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace velmora {

// The processes of the Codex we started and their descendants, listed afresh on each call.
using EndpointOwners = std::function<Task<std::vector<std::int32_t>>()>;

struct EndpointOwnerFailure {
  // True when someone else listens on the port (final); false while nobody listens yet.
  bool refused = false;
  std::string text;
};

using EndpointOwnerCheck =
    std::function<Task<std::expected<void, EndpointOwnerFailure>>(std::uint16_t port)>;

// Every listener that takes connections to 127.0.0.1:port must be a socket of our user held
// by one of `owners`' processes running as our user, and at least one must exist.
[[nodiscard]] Task<std::expected<void, EndpointOwnerFailure>> check_endpoint_owner(
    std::uint16_t port,
    const EndpointOwners& owners);

// The check above bound to `owners`. The sockets it has found held by them are kept: while the
// port's listeners are those same sockets (the same inodes), the check holds without listing the
// processes again; a socket that came since, whoever opened it, is checked in full.
EndpointOwnerCheck endpoint_owned_by(EndpointOwners owners);

}  // namespace velmora
