#include "net/websocket_transport.h"

namespace tirsano::net {

WebSocketTransport::WebSocketTransport(boost::asio::io_context& io, boost::asio::ssl::context* tls) {
  if (tls) {
    tls_ = std::make_unique<boost::asio::ssl::stream<ObservedSocket>>(io, *tls);
  } else {
    plain_ = std::make_unique<ObservedSocket>(io);
  }
}

WebSocketTransport::~WebSocketTransport() = default;

void WebSocketTransport::start_read(const MutableBuffers& buffers, IoHandler handler) {
  if (tls_) return tls_->async_read_some(buffers, std::move(handler));
  plain_->async_read_some(buffers, std::move(handler));
}

void WebSocketTransport::start_write(const ConstBuffers& buffers, IoHandler handler) {
  if (tls_) return tls_->async_write_some(buffers, std::move(handler));
  plain_->async_write_some(buffers, std::move(handler));
}

void WebSocketTransport::start_teardown(boost::beast::role_type role, EndHandler handler) {
  if (tls_) return async_teardown(role, *tls_, std::move(handler));
  async_teardown(role, *plain_, std::move(handler));
}

}  // namespace tirsano::net
