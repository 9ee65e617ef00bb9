#include "desktop/single_instance.h"

#include "util/json_value.h"
#include "util/unique_fd.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {

namespace {

// How long a second launch waits for the running instance to confirm.
constexpr int kAcknowledgeTimeoutMs = 2000;

bool make_address(const std::filesystem::path& socket, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& text = socket.native();
  if (text.empty() || text.size() >= sizeof address.sun_path)
    return false;
  std::memcpy(address.sun_path, text.data(), text.size());
  return true;
}

UniqueFd connect_to(const sockaddr_un& address, int& error) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = errno;
    return fd;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    return UniqueFd();
  }
  return fd;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string errno_text(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error) + " (os error " + std::to_string(error) +
         ")";
}

}  // namespace

std::string encode_launch_request(const LaunchRequest& request) {
  nlohmann::json message = nlohmann::json::object();
  message["args"] = request.args;
  message["cwd"] = request.cwd;
  // dump() escapes control characters, so the request stays on one line.
  return compact_json(message) + "\n";
}

LaunchRequest decode_launch_request(const std::string& line) {
  LaunchRequest request;
  auto message = nlohmann::json::parse(line, nullptr, false);
  if (!message.is_object())
    return request;
  if (auto it = message.find("args"); it != message.end() && it->is_array()) {
    for (const auto& arg : *it) {
      if (arg.is_string())
        request.args.push_back(arg.get<std::string>());
    }
  }
  if (auto it = message.find("cwd"); it != message.end() && it->is_string()) {
    request.cwd = it->get<std::string>();
  }
  return request;
}

bool send_launch_request(const std::filesystem::path& socket, const LaunchRequest& request) {
  sockaddr_un address;
  if (!make_address(socket, address))
    return false;
  int error = 0;
  UniqueFd fd = connect_to(address, error);
  if (fd.get() < 0) {
    // Nobody listens on a file that is still there: an earlier run ended without removing it.
    if (error == ECONNREFUSED)
      ::unlink(socket.c_str());
    return false;
  }
  if (!write_all(fd.get(), encode_launch_request(request)))
    return false;
  ::shutdown(fd.get(), SHUT_WR);
  // The instance answers once it has handled the launch; it exists either way, so a slow
  // answer still counts as handed over.
  pollfd p{fd.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, kAcknowledgeTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready > 0) {
    char buffer[16];
    (void)!::read(fd.get(), buffer, sizeof buffer);
  }
  return true;
}

std::expected<int, std::string> open_instance_listener(const std::filesystem::path& socket) {
  sockaddr_un address;
  if (!make_address(socket, address)) {
    return std::unexpected("the instance socket path is not usable: " + socket.string());
  }
  for (int attempt = 0;; ++attempt) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
      return std::unexpected(errno_text("socket", errno));
    // On Linux the socket's own mode becomes the file's mode at bind time.
    (void)::fchmod(fd.get(), 0600);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      int error = errno;
      if (error == EADDRINUSE && attempt == 0) {
        int probe_error = 0;
        if (connect_to(address, probe_error))
          return std::unexpected("another instance is listening at " + socket.string());
        if (probe_error == ECONNREFUSED) {
          ::unlink(socket.c_str());
          continue;
        }
      }
      return std::unexpected(errno_text("bind", error));
    }
    // Nobody can connect before listen(), so the mode is settled before the first client.
    if (::chmod(socket.c_str(), 0600) != 0) {
      int error = errno;
      ::unlink(socket.c_str());
      return std::unexpected(errno_text("chmod", error));
    }
    if (::listen(fd.get(), 8) != 0) {
      int error = errno;
      ::unlink(socket.c_str());
      return std::unexpected(errno_text("listen", error));
    }
    return fd.release();
  }
}

}  // namespace velmora
