// The single-instance guard's socket: a second launch connects to the running instance's Unix
// socket, sends its arguments and working folder as one JSON line and waits for "ok".
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora {

struct LaunchRequest {
  std::vector<std::string> args;
  std::string cwd;
};

std::string encode_launch_request(const LaunchRequest& request);
// A line that is not a launch request gives an empty one: the launch is still honoured.
LaunchRequest decode_launch_request(const std::string& line);

// True when an instance listening at `socket` accepted the request. A socket file that
// nobody listens on any more (connection refused) is removed.
bool send_launch_request(const std::filesystem::path& socket, const LaunchRequest& request);

// Binds and listens at `socket`, the file made 0600 before anyone can connect. A stale
// socket file is replaced; a live one is an error. Returns the listening descriptor.
[[nodiscard]] std::expected<int, std::string> open_instance_listener(
    const std::filesystem::path& socket);

}  // namespace velmora
