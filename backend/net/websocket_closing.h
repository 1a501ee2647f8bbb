#pragma once
// What makes a connection's closing end in time: a deadline armed once a
// close frame went either way, and the close frame the stream sent on its
// own.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <functional>
#include <optional>

#include "net/websocket_errors.h"
#include "net/websocket_options.h"

namespace tirsano::net {

// The close code the stream sends when it fails the connection because its
// read ended with `ec`: for a message over the limit, text that is not
// UTF-8 or a protocol fault; none for any other end.
std::optional<int> fault_close_code(const boost::beast::error_code& ec);

// Adds to `record` the close frame the stream sent by itself when its read
// ended with `ec` (none when the connection ended before the read did): the
// answer to the peer's close frame, or its own for a fault.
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

}  // namespace tirsano::net
