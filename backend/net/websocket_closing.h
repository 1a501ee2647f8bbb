#pragma once
// What makes a connection's closing end in time: a deadline armed once a
// close frame went either way, and a socket that shows when the stream
// starts closing on its own.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <functional>
#include <utility>

#include "net/websocket_errors.h"
#include "net/websocket_options.h"

namespace tirsano::net {

// Adds to `record` the close frame the stream sent by itself when the
// connection ended with `ec`: the echo of the peer's, or its own for a
// message over the limit or a protocol fault.
void note_stream_close_frame(CloseRecord& record, const boost::beast::error_code& ec);

// Once armed, runs `on_expiry` on the connection's thread after
// WEBSOCKET_CLOSE_TIMEOUT_S, unless cancelled first; arming again does
// nothing.
class CloseDeadline {
 public:
  CloseDeadline(boost::asio::io_context& io, std::function<void()> on_expiry);
  void arm();
  void cancel();

 private:
  boost::asio::steady_timer timer_;
  std::function<void()> on_expiry_;
  bool armed_ = false;
};

// A TCP socket that calls `on_io` whenever a layer above starts a read or a
// write on it. The WebSocket stream answers a peer's close frame, and fails
// the connection on a protocol fault, inside a read, and then waits for the
// peer's end of TCP without telling anyone: the frame it writes is the only
// sign, and this is where it shows.
class ObservedSocket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;
  using lowest_layer_type = socket_type::lowest_layer_type;

  explicit ObservedSocket(boost::asio::io_context& io) : socket_(io) {}

  void observe(std::function<void()> on_io) { on_io_ = std::move(on_io); }

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (on_io_) on_io_();
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (on_io_) on_io_();
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  socket_type socket_;
  std::function<void()> on_io_;
};

// The stream's end of a plain connection: that of the socket underneath.
template <class Handler>
void async_teardown(boost::beast::role_type role, ObservedSocket& socket, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}
inline void teardown(boost::beast::role_type role, ObservedSocket& socket, boost::beast::error_code& ec) {
  boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

}  // namespace tirsano::net
