// The client side of RFC 6455 over one TCP connection. The opening handshake is written and
// read with Beast's HTTP parser; the frames are ours, so that every limit and every wait is
// decided here: each step of the connect is bounded, a message is bounded before its bytes are
// read, a close frame from the peer ends the connection at once, and our own close waits a
// bounded time for the peer's answer before the socket is dropped.
#include "devtools/websocket.h"

#include "devtools/websocket_handshake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>

namespace velmora {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using namespace std::chrono_literals;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Each step of the connect (resolve, TCP connect, upgrade) gets this long; on loopback a
// healthy peer needs milliseconds.
constexpr auto kConnectStepLimit = 5s;
// A write that the peer does not take within this time ends the connection.
constexpr auto kWriteLimit = 10s;
// Our close waits this long for the peer's close frame, then drops the socket.
constexpr auto kCloseLimit = 1s;
// The largest message accepted (the usual client default); a larger one ends the connection
// before its payload is read.
constexpr std::uint64_t kMessageLimit = 16ull * 1024 * 1024;
constexpr std::size_t kHandshakeHeaderLimit = 16 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

constexpr std::string_view kClosedText =
    "The WebSocket stream was gracefully closed at both endpoints";

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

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

bool header_has_token(std::string_view value, std::string_view token) {
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    std::string_view part = value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
      part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t'))
      part.remove_suffix(1);
    if (beast::iequals(part, token))
      return true;
    if (comma == std::string_view::npos)
      break;
    start = comma + 1;
  }
  return false;
}

class RawConnection final : public WebSocketConnection,
                            public std::enable_shared_from_this<RawConnection> {
 public:
  explicit RawConnection(asio::any_io_executor executor)
      : socket_(executor), close_signal_(executor), write_slot_(executor) {
    write_slot_.expires_at(asio::steady_timer::time_point::max());
  }

  Task<std::expected<void, std::string>> connect(const WsAddress& address) {
    std::vector<tcp::endpoint> endpoints;
    beast::error_code parse_error;
    auto literal = asio::ip::make_address(address.host, parse_error);
    if (!parse_error) {
      endpoints.emplace_back(literal, static_cast<unsigned short>(std::stoi(address.port)));
    } else {
      tcp::resolver resolver(socket_.get_executor());
      auto guard = start_deadline(kConnectStepLimit, [&resolver] { resolver.cancel(); });
      auto [rec, results] = co_await resolver.async_resolve(address.host, address.port, kNoThrow);
      if (timed_out(guard))
        co_return std::unexpected(std::string("resolving the host timed out"));
      if (rec)
        co_return std::unexpected(rec.message());
      for (const auto& entry : results)
        endpoints.push_back(entry.endpoint());
    }

    {
      // One endpoint after the other, each with its own limit.
      std::string error = "no address to connect to";
      bool connected = false;
      for (const tcp::endpoint& endpoint : endpoints) {
        beast::error_code ignored;
        socket_.close(ignored);
        auto guard = start_deadline(kConnectStepLimit, [this] { drop_socket(); });
        auto [cec] = co_await socket_.async_connect(endpoint, kNoThrow);
        if (timed_out(guard)) {
          error = "the connection timed out";
          continue;
        }
        guard->cancel();
        if (cec) {
          error = cec.message();
          continue;
        }
        connected = true;
        break;
      }
      if (!connected)
        co_return std::unexpected(error);
      ended_ = false;
    }

    std::string key = make_websocket_key();
    http::request<http::empty_body> request{http::verb::get, address.target, 11};
    request.set(http::field::host, address.host_header);
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, key);
    request.set(http::field::sec_websocket_version, "13");

    auto guard = start_deadline(kConnectStepLimit, [this] { drop_socket(); });
    auto [wec, written] = co_await http::async_write(socket_, request, kNoThrow);
    if (timed_out(guard))
      co_return std::unexpected(std::string("the WebSocket handshake timed out"));
    if (wec)
      co_return std::unexpected(wec.message());
    http::response_parser<http::empty_body> parser;
    parser.header_limit(kHandshakeHeaderLimit);
    parser.skip(true);  // a 101 has no body; a refusal's body is never wanted
    auto [rec, read] = co_await http::async_read_header(socket_, buffer_, parser, kNoThrow);
    if (timed_out(guard))
      co_return std::unexpected(std::string("the WebSocket handshake timed out"));
    if (rec)
      co_return std::unexpected(rec.message());
    guard->cancel();

    const auto& response = parser.get();
    if (response.result() != http::status::switching_protocols)
      co_return std::unexpected("The WebSocket handshake was declined by the remote peer (HTTP " +
                                std::to_string(response.result_int()) + ")");
    if (!header_has_token(response[http::field::upgrade], "websocket") ||
        !header_has_token(response[http::field::connection], "upgrade") ||
        response[http::field::sec_websocket_accept] != make_websocket_accept(key))
      co_return std::unexpected(
          std::string("The WebSocket handshake was declined by the remote peer"));
    open_ = true;
    co_return std::expected<void, std::string>{};
  }

  Task<std::expected<void, std::string>> send_text(std::string text) override {
    if (!open_ || close_sent_)
      co_return std::unexpected(std::string("the WebSocket connection is closed"));
    co_return co_await write_frame(kText, text);
  }

  Task<std::expected<std::string, std::string>> receive() override {
    reading_ = true;
    auto result = co_await read_message();
    reading_ = false;
    if (!result) {
      // Whatever ended the reading ends the connection; a close of ours waiting for the
      // peer's answer is released.
      ended_ = true;
      close_signal_.cancel();
    }
    co_return result;
  }

  Task<void> close() override {
    if (!socket_.is_open())
      co_return;
    if (open_ && !close_sent_ && !ended_) {
      std::string code{static_cast<char>(0x03), static_cast<char>(0xE8)};  // 1000, normal
      (void)co_await write_frame(kClose, code);
    }
    if (!ended_ && socket_.is_open()) {
      if (reading_) {
        // The reader is waiting already: it releases us when the peer's close frame or the
        // end of the stream arrives.
        close_signal_.expires_after(kCloseLimit);
        (void)co_await close_signal_.async_wait(kNoThrow);
      } else {
        auto guard = start_deadline(kCloseLimit, [this] { drop_socket(); });
        while (!timed_out(guard) && socket_.is_open()) {
          auto message = co_await read_message();
          if (!message)
            break;
        }
        guard->cancel();
      }
    }
    drop_socket();
  }

  void abort() override { drop_socket(); }

 private:
  using Deadline = std::shared_ptr<asio::steady_timer>;

  // A timer that runs `on_expiry` when `limit` passes before it is cancelled.
  template <class F>
  Deadline start_deadline(std::chrono::steady_clock::duration limit, F on_expiry) {
    auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor(), limit);
    std::weak_ptr<RawConnection> self = weak_from_this();
    timer->async_wait([self, on_expiry = std::move(on_expiry)](beast::error_code ec) mutable {
      if (ec)
        return;
      auto alive = self.lock();
      if (!alive)
        return;
      on_expiry();
    });
    return timer;
  }
  static bool timed_out(const Deadline& deadline) {
    return deadline->expiry() <= asio::steady_timer::clock_type::now();
  }

  void drop_socket() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    ended_ = true;
    close_signal_.cancel();
  }

  // Makes sure `count` bytes are buffered; false when the stream ended or failed first.
  Task<beast::error_code> fill(std::size_t count) {
    while (buffer_.size() < count) {
      std::size_t want = std::max(count - buffer_.size(), kReadChunk);
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(want), kNoThrow);
      buffer_.commit(n);
      if (ec)
        co_return ec;
    }
    co_return beast::error_code{};
  }

  const std::uint8_t* bytes() const {
    return static_cast<const std::uint8_t*>(buffer_.data().data());
  }

  Task<std::expected<std::string, std::string>> fail(std::string text) {
    drop_socket();
    co_return std::unexpected(std::move(text));
  }

  // The next whole text or binary message; control frames are handled on the way.
  Task<std::expected<std::string, std::string>> read_message() {
    std::string message;
    bool in_message = false;
    for (;;) {
      if (auto ec = co_await fill(2))
        co_return co_await fail(ec.message());
      std::uint8_t first = bytes()[0];
      std::uint8_t second = bytes()[1];
      bool fin = (first & 0x80) != 0;
      auto opcode = static_cast<std::uint8_t>(first & 0x0F);
      bool masked = (second & 0x80) != 0;
      std::uint64_t length = second & 0x7F;
      std::size_t header = 2;
      if ((first & 0x70) != 0)
        co_return co_await fail("bad WebSocket frame: reserved bits set");
      if (masked)
        co_return co_await fail("bad WebSocket frame: masked frame from the server");
      if (length == 126) {
        header = 4;
        if (auto ec = co_await fill(header))
          co_return co_await fail(ec.message());
        length = (std::uint64_t{bytes()[2]} << 8) | bytes()[3];
      } else if (length == 127) {
        header = 10;
        if (auto ec = co_await fill(header))
          co_return co_await fail(ec.message());
        length = 0;
        for (int i = 2; i < 10; ++i)
          length = (length << 8) | bytes()[i];
        if (length >> 63)
          co_return co_await fail("bad WebSocket frame: length out of range");
      }
      bool control = (opcode & 0x08) != 0;
      // 0xB to 0xF are reserved control opcodes: the connection fails there (RFC 6455, 5.2),
      // and a message in progress is not whole.
      if (control && opcode != kClose && opcode != kPing && opcode != kPong)
        co_return co_await fail("bad WebSocket frame: unknown opcode");
      if (control && (!fin || length > 125))
        co_return co_await fail("bad WebSocket frame: control frame too long or fragmented");
      if (!control && opcode != kContinuation && opcode != kText && opcode != kBinary)
        co_return co_await fail("bad WebSocket frame: unknown opcode");
      if (opcode == kContinuation && !in_message)
        co_return co_await fail("bad WebSocket frame: continuation without a message");
      if ((opcode == kText || opcode == kBinary) && in_message)
        co_return co_await fail("bad WebSocket frame: new message inside a fragmented one");
      if (!control && message.size() + length > kMessageLimit)
        co_return co_await fail("WebSocket message too big");
      buffer_.consume(header);

      std::string payload;
      std::string& into = control ? payload : message;
      std::uint64_t left = length;
      while (left > 0) {
        if (buffer_.size() == 0) {
          if (auto ec = co_await fill(1))
            co_return co_await fail(ec.message());
        }
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
        into.append(reinterpret_cast<const char*>(bytes()), take);
        buffer_.consume(take);
        left -= take;
      }

      if (opcode == kClose) {
        // The peer is done: answer its close (once) and end here, whether or not it keeps
        // the TCP connection open.
        if (!close_sent_) {
          std::string code = payload.size() >= 2 ? payload.substr(0, 2) : std::string();
          (void)co_await write_frame(kClose, code);
        }
        drop_socket();
        co_return std::unexpected(std::string(kClosedText));
      }
      if (opcode == kPing) {
        if (!close_sent_) {
          auto answered = co_await write_frame(kPong, payload);
          if (!answered)
            co_return co_await fail(answered.error());
        }
        continue;
      }
      if (opcode == kPong)
        continue;
      in_message = true;
      if (fin)
        co_return message;
    }
  }

  // One frame, masked as a client's frames are. Writes never overlap: a pong wanted by the
  // reader waits for a command being written.
  Task<std::expected<void, std::string>> write_frame(std::uint8_t opcode,
                                                     std::string_view payload) {
    while (writing_) {
      (void)co_await write_slot_.async_wait(kNoThrow);
    }
    if (!socket_.is_open())
      co_return std::unexpected(std::string("the WebSocket connection is closed"));
    writing_ = true;
    if (opcode == kClose)
      close_sent_ = true;
    std::string frame;
    frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      frame.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(payload.size() >> 8));
      frame.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8)
        frame.push_back(
            static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF));
    }
    const std::array<char, 4> mask = make_frame_mask();
    frame.append(mask.data(), 4);
    std::size_t start = frame.size();
    frame.append(payload);
    for (std::size_t i = 0; i < payload.size(); ++i)
      frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);

    auto guard = start_deadline(kWriteLimit, [this] { drop_socket(); });
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(frame), kNoThrow);
    bool late = timed_out(guard);
    guard->cancel();
    writing_ = false;
    write_slot_.cancel();
    if (late)
      co_return std::unexpected(std::string("the WebSocket write timed out"));
    if (ec) {
      drop_socket();
      co_return std::unexpected(ec.message());
    }
    co_return std::expected<void, std::string>{};
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  asio::steady_timer close_signal_;
  asio::steady_timer write_slot_;
  bool open_ = false;
  bool close_sent_ = false;
  bool ended_ = false;
  bool reading_ = false;
  bool writing_ = false;
};

// The connection's steps and their deadlines, on the strand of its socket: a deadline that
// closes the socket never runs beside a step, nor beside the close of a failed connection.
Task<std::expected<void, std::string>> connect_on_strand(std::shared_ptr<RawConnection> connection,
                                                         WsAddress address) {
  auto connected = co_await connection->connect(address);
  if (!connected)
    connection->abort();
  co_return connected;
}

}  // namespace

Task<std::expected<std::shared_ptr<WebSocketConnection>, std::string>> connect_websocket(
    asio::any_io_executor executor,
    std::string address) {
  auto parsed = parse_ws_address(address);
  if (!parsed)
    co_return std::unexpected(parsed.error());
  auto strand = asio::make_strand(executor);
  auto connection = std::make_shared<RawConnection>(strand);
  auto connected = co_await asio::co_spawn(
      strand, connect_on_strand(connection, std::move(*parsed)), asio::use_awaitable);
  if (!connected)
    co_return std::unexpected(connected.error());
  co_return std::shared_ptr<WebSocketConnection>(std::move(connection));
}

}  // namespace velmora
