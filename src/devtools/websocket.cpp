// Boost.Beast stays in this file.
#include "devtools/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <charconv>
#include <optional>
#include <string_view>

namespace velmora {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct WsAddress {
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

std::expected<WsAddress, std::string> parse_ws_address(std::string_view address) {
  constexpr std::string_view kScheme = "ws://";
  if (address.starts_with("wss://"))
    return std::unexpected(std::string("wss:// addresses are not supported"));
  if (!address.starts_with(kScheme))
    return std::unexpected("URL scheme not supported: " + std::string(address));
  std::string_view rest = address.substr(kScheme.size());
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string target(end == std::string_view::npos ? std::string_view("/") : rest.substr(end));
  if (auto hash = target.find('#'); hash != std::string::npos)
    target.erase(hash);
  if (!target.starts_with("/"))
    target.insert(0, "/");
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  WsAddress out;
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(std::string("invalid URL"));
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(":"))
      port = after.substr(1);
    else if (!after.empty())
      return std::unexpected(std::string("invalid URL"));
  } else {
    auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos)
      port = authority.substr(colon + 1);
  }
  if (out.host.empty())
    return std::unexpected(std::string("URL has no host"));
  if (port.empty())
    port = "80";
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || p != port.data() + port.size() || value > 65535)
    return std::unexpected(std::string("invalid port in URL"));
  out.port = std::string(port);
  out.host_header = std::string(authority);
  out.target = std::move(target);
  return out;
}

class BeastConnection final : public WebSocketConnection {
 public:
  explicit BeastConnection(asio::any_io_executor executor) : ws_(executor) {}

  Task<std::expected<void, std::string>> connect(const WsAddress& address) {
    tcp::resolver resolver(ws_.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(address.host, address.port, kNoThrow);
    if (rec)
      co_return std::unexpected(rec.message());
    auto [cec, endpoint] = co_await beast::get_lowest_layer(ws_).async_connect(results, kNoThrow);
    if (cec)
      co_return std::unexpected(cec.message());
    auto [hec] = co_await ws_.async_handshake(address.host_header, address.target, kNoThrow);
    if (hec)
      co_return std::unexpected(hec.message());
    co_return std::expected<void, std::string>{};
  }

  Task<std::expected<void, std::string>> send_text(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kNoThrow);
    if (ec)
      co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  Task<std::expected<std::string, std::string>> receive() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kNoThrow);
    if (ec)
      co_return std::unexpected(ec.message());
    co_return beast::buffers_to_string(buffer.data());
  }

  Task<void> close() override {
    if (!ws_.is_open())
      co_return;
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kNoThrow);
    (void)ec;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void abort() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  websocket::stream<beast::tcp_stream> ws_;
};

}  // namespace

Task<std::expected<std::shared_ptr<WebSocketConnection>, std::string>> connect_websocket(
    asio::any_io_executor executor,
    std::string address) {
  auto parsed = parse_ws_address(address);
  if (!parsed)
    co_return std::unexpected(parsed.error());
  auto connection = std::make_shared<BeastConnection>(executor);
  auto connected = co_await connection->connect(*parsed);
  if (!connected)
    co_return std::unexpected(connected.error());
  co_return std::shared_ptr<WebSocketConnection>(std::move(connection));
}

}  // namespace velmora
