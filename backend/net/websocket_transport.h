#pragma once
// The transport under a connection's WebSocket stream: plain TCP or TLS, as
// the URL asks, chosen at run time. The stream's operations are then
// compiled once for both; each read or write takes the choice behind a
// type-erased handler, so TLS's own operations are compiled once too.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include "net/observed_socket.h"

namespace tirsano::net {

// The first non-empty buffers of a sequence, up to a few: a read or write
// "some" may take less than it is given, and the stream's use a few.
template <class Buffer>
class BufferPrefix {
 public:
  using value_type = Buffer;
  using const_iterator = const Buffer*;

  template <class Buffers>
  explicit BufferPrefix(const Buffers& buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && count_ < MAX_BUFFERS; ++it) {
      const Buffer buffer(*it);
      if (buffer.size() > 0) buffers_[count_++] = buffer;
    }
  }
  const Buffer* begin() const noexcept { return buffers_.data(); }
  const Buffer* end() const noexcept { return buffers_.data() + count_; }

 private:
  static constexpr std::size_t MAX_BUFFERS = 16;
  std::array<Buffer, MAX_BUFFERS> buffers_{};
  std::size_t count_ = 0;
};

class WebSocketTransport {
 public:
  using executor_type = ObservedSocket::executor_type;
  using next_layer_type = ObservedSocket;
  using IoHandler = boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;
  using EndHandler = boost::asio::any_completion_handler<void(boost::beast::error_code)>;
  using MutableBuffers = BufferPrefix<boost::asio::mutable_buffer>;
  using ConstBuffers = BufferPrefix<boost::asio::const_buffer>;

  // Over TLS when given a context, which must outlive the transport.
  WebSocketTransport(boost::asio::io_context& io, boost::asio::ssl::context* tls);
  ~WebSocketTransport();

  bool secure() const { return tls_ != nullptr; }
  // Only when secure.
  boost::asio::ssl::stream<ObservedSocket>& tls() { return *tls_; }
  ObservedSocket& next_layer() { return tls_ ? tls_->next_layer() : *plain_; }
  executor_type get_executor() noexcept { return next_layer().get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& pieces) { start_read(pieces, IoHandler(std::move(handler))); },
        token, MutableBuffers(buffers));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& pieces) { start_write(pieces, IoHandler(std::move(handler))); },
        token, ConstBuffers(buffers));
  }

  void start_read(const MutableBuffers& buffers, IoHandler handler);
  void start_write(const ConstBuffers& buffers, IoHandler handler);
  void start_teardown(boost::beast::role_type role, EndHandler handler);

 private:
  std::unique_ptr<ObservedSocket> plain_;
  std::unique_ptr<boost::asio::ssl::stream<ObservedSocket>> tls_;
};

// The layer below ends TCP as it does alone (observed_socket.h).
template <class Handler>
void async_teardown(boost::beast::role_type role, WebSocketTransport& transport, Handler&& handler) {
  transport.start_teardown(role, WebSocketTransport::EndHandler(std::forward<Handler>(handler)));
}

}  // namespace tirsano::net
