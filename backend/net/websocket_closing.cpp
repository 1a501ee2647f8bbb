#include "net/websocket_closing.h"

#include <boost/beast/websocket/error.hpp>
#include <chrono>
#include <optional>

namespace tirsano::net {

namespace websocket = boost::beast::websocket;

void note_stream_close_frame(CloseRecord& record, const boost::beast::error_code& ec) {
  if (record.sent) return;
  // The codes the stream writes for each way its read ends.
  std::optional<int> code;
  if (record.received) {
    // Its answer to the peer's close frame, the first thing it writes once
    // it read that frame: the same code, or 1000 for a frame without one.
    code = record.received_code == CLOSE_NO_STATUS ? CLOSE_NORMAL : record.received_code;
  } else if (ec == websocket::error::message_too_big) {
    code = CLOSE_TOO_BIG;
  } else if (ec == websocket::error::bad_frame_payload) {
    code = CLOSE_INVALID_PAYLOAD;
  } else if (ec == websocket::condition::protocol_violation) {
    code = CLOSE_PROTOCOL_ERROR;
  }
  if (!code) return;
  record.sent = true;
  record.sent_code = *code;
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
