#include "net/websocket_client.h"

#include "net/websocket_connection_impl.h"

namespace tirsano::net {

WebSocketConnection::WebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketConnection::~WebSocketConnection() = default;

std::shared_ptr<WebSocketConnection> WebSocketConnection::connect(const std::string& url,
                                                                  const WebSocketOpenOptions& options) {
  const auto parsed = parse_websocket_url(url);
  if (!parsed) throw InvalidUri("Invalid WebSocket URL");
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(WEBSOCKET_OPEN_TIMEOUT_S));
  const auto endpoints = opening_endpoints(*parsed, deadline, options.cancel);
  std::unique_ptr<Impl> impl = make_stream_connection(parsed->secure);
  impl->open(*parsed, endpoints, deadline, options);
  return std::shared_ptr<WebSocketConnection>(new WebSocketConnection(std::move(impl)));
}

void WebSocketConnection::send_text(std::string_view text) { impl_->send(text.data(), text.size(), false); }

void WebSocketConnection::send_binary(const void* data, std::size_t size, std::optional<std::int64_t> tag) {
  impl_->send(data, size, true, tag);
}

PacedBatchEnd WebSocketConnection::send_binary_paced(const PacedBinaryBatch& batch) { return impl_->send_paced(batch); }

void WebSocketConnection::start_pulling(BinarySource& source) { impl_->start_pulling(source); }

void WebSocketConnection::wake_pulling() { impl_->wake_pulling(); }

bool WebSocketConnection::stop_pulling() { return impl_->stop_pulling(); }

std::optional<WebSocketMessage> WebSocketConnection::recv(std::chrono::duration<double> timeout,
                                                         const common::Event* wake) {
  return impl_->recv(timeout, wake);
}

void WebSocketConnection::close(int code, std::string_view reason) { impl_->close(code, reason); }

void WebSocketConnection::shutdown_transport() { impl_->shutdown_transport(); }

bool WebSocketConnection::is_closed() const { return impl_->is_closed(); }

bool WebSocketConnection::is_reading_paused() const { return impl_->is_reading_paused(); }

std::optional<CloseRecord> WebSocketConnection::close_record() const { return impl_->close_record(); }

std::uint64_t WebSocketConnection::binary_bytes_sent() const { return impl_->binary_bytes_sent(); }

std::optional<std::vector<UndeliveredMessage>> WebSocketConnection::undelivered() const {
  return impl_->undelivered();
}

UndeliveredAtEnd WebSocketConnection::take_undelivered(std::chrono::duration<double> wait,
                                                       const common::Event* cancel) {
  return impl_->take_undelivered(wait, cancel);
}

}  // namespace tirsano::net
