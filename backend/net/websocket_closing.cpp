#include "net/websocket_closing.h"

#include <boost/beast/websocket/error.hpp>
#include <chrono>
#include <optional>

namespace tirsano::net {

namespace websocket = boost::beast::websocket;

std::optional<int> fault_close_code(const boost::beast::error_code& ec) {
  if (ec == websocket::error::message_too_big) return CLOSE_TOO_BIG;
  if (ec == websocket::error::bad_frame_payload) return CLOSE_INVALID_PAYLOAD;
  if (ec == websocket::condition::protocol_violation) return CLOSE_PROTOCOL_ERROR;
  return std::nullopt;
}

void note_stream_close_frame(CloseRecord& record, const boost::beast::error_code& ec) {
  if (record.sent) return;
  if (record.received) {
    // Its answer to the peer's close frame, the first thing it writes once
    // it read that frame: the same code, or 1000 for a frame without one.
    record.sent = true;
    record.sent_code = record.received_code == CLOSE_NO_STATUS ? CLOSE_NORMAL : record.received_code;
  } else if (const auto code = fault_close_code(ec)) {
    record.sent = true;
    record.sent_code = *code;
    record.failed = true;
  }
}

CloseDeadline::CloseDeadline(boost::asio::io_context& io, std::function<void()> on_expiry)
    : timer_(io), on_expiry_(std::move(on_expiry)) {}

void CloseDeadline::arm() {
  if (armed_) return;
  armed_ = true;
  timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(WEBSOCKET_CLOSE_TIMEOUT_S)));
  timer_.async_wait([this](const boost::beast::error_code& ec) {
    if (!ec) on_expiry_();
  });
}

void CloseDeadline::cancel() { timer_.cancel(); }

}  // namespace tirsano::net
