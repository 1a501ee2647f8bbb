#pragma once
// The transport under a connection's WebSocket stream: a TCP socket that
// shows when the stream starts closing on its own, and the end of TCP the
// stream runs once its closing handshake is over.
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "net/tcp_delivery.h"

namespace tirsano::net {

// The completion of a write, which first adds the bytes written to a
// count. The handler it wraps keeps its associated executor, allocator and
// cancellation slot (the associator below).
template <class Handler>
class CountedWrite {
 public:
  CountedWrite(std::uint64_t& count, Handler handler) : count_(&count), handler_(std::move(handler)) {}

  void operator()(boost::beast::error_code ec, std::size_t n) {
    *count_ += n;
    std::move(handler_)(ec, n);
  }
  const Handler& handler() const noexcept { return handler_; }

 private:
  std::uint64_t* count_;  // the socket's, which outlives its writes
  Handler handler_;
};

// A TCP socket that calls `on_io` whenever a layer above starts a read or a
// write on it. The WebSocket stream answers a peer's close frame, and fails
// the connection on a protocol fault, inside a read without telling anyone:
// the frame it writes is the only sign, and this is where it shows.
//
// It also counts the bytes the layers above hand to the kernel (TLS records
// and frame heads included), and notes the kernel's count of acknowledged
// bytes before the first of them: the two tell how much of what was written
// the peer has acknowledged (see tcp_delivery.h).
class ObservedSocket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;
  using lowest_layer_type = socket_type::lowest_layer_type;

  explicit ObservedSocket(boost::asio::io_context& io) : socket_(io) {}

  void observe(std::function<void()> on_io) { on_io_ = std::move(on_io); }
  // From now on a read ends at once as at the peer's end of TCP.
  void end_reads() { reads_ended_ = true; }

  std::uint64_t bytes_written() const { return written_; }
  // Whether the kernel said how much it had acknowledged before the first
  // write: without that (no write yet, or a kernel that does not report
  // it) nothing written is ever known acknowledged.
  bool acknowledgements_known() const { return acked_before_writes_.has_value(); }
  // Of the bytes written, those the peer has acknowledged by `state`.
  std::uint64_t bytes_acked(const TcpState& state) const {
    if (!acked_before_writes_ || state.bytes_acked <= *acked_before_writes_) return 0;
    // The count goes one past the data once the end of TCP is acknowledged.
    return std::min<std::uint64_t>(state.bytes_acked - *acked_before_writes_, written_);
  }

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (on_io_) on_io_();
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          if (!reads_ended_) return socket_.async_read_some(buffers, std::move(handler));
          boost::asio::post(socket_.get_executor(),
                            boost::beast::bind_front_handler(std::move(handler),
                                                             boost::beast::error_code(boost::asio::error::eof),
                                                             std::size_t{0}));
        },
        token);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (on_io_) on_io_();
    if (!writes_started_) {
      writes_started_ = true;
      if (const auto state = read_tcp_state(socket_.native_handle())) acked_before_writes_ = state->bytes_acked;
    }
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          socket_.async_write_some(buffers, CountedWrite<decltype(handler)>(written_, std::move(handler)));
        },
        token);
  }

 private:
  socket_type socket_;
  std::function<void()> on_io_;
  bool reads_ended_ = false;
  bool writes_started_ = false;
  std::uint64_t written_ = 0;
  std::optional<std::uint64_t> acked_before_writes_;
};

// The stream's end of TCP, once its closing handshake is over on its side
// (the peer's close frame read, or its own close frame sent after a fault):
// writing ends here, and the connection closes the socket itself once it
// knows which end it was. After the peer's close frame nothing more can
// come that the client would take, so it closes at once: a server may hold
// its end back for a while. After a fault the peer may still be sending,
// and closing over unread data sends a reset, which fails the peer's
// writes before it reads the close frame. It reports no error of its own,
// so the stream reports how the handshake went.
template <class Handler>
void async_teardown(boost::beast::role_type, ObservedSocket& socket, Handler&& handler) {
  boost::beast::error_code ignored;
  socket.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  boost::asio::post(socket.get_executor(),
                    boost::beast::bind_front_handler(std::forward<Handler>(handler), boost::beast::error_code()));
}
// Over TLS the client's close_notify goes out first; the peer's is not
// waited for.
template <class Handler>
void async_teardown(boost::beast::role_type role, boost::asio::ssl::stream<ObservedSocket>& stream,
                    Handler&& handler) {
  stream.next_layer().end_reads();
  stream.async_shutdown([role, &stream, handler = std::forward<Handler>(handler)](
                            const boost::beast::error_code&) mutable {
    async_teardown(role, stream.next_layer(), std::move(handler));
  });
}
inline void teardown(boost::beast::role_type role, ObservedSocket& socket, boost::beast::error_code& ec) {
  boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

}  // namespace tirsano::net

template <template <typename, typename> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, tirsano::net::CountedWrite<Handler>, DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;

  static type get(const tirsano::net::CountedWrite<Handler>& write) noexcept {
    return Associator<Handler, DefaultCandidate>::get(write.handler());
  }
  static auto get(const tirsano::net::CountedWrite<Handler>& write, const DefaultCandidate& candidate) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(write.handler(), candidate)) {
    return Associator<Handler, DefaultCandidate>::get(write.handler(), candidate);
  }
};
