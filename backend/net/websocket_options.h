#pragma once
// What a caller sets on a connection, and the limits every connection keeps.
#include <cstddef>
#include <optional>
#include <string>

namespace tirsano::common {
class Event;
}

namespace tirsano::net {

inline constexpr std::size_t WEBSOCKET_MAX_MESSAGE_BYTES = 1024 * 1024;
inline constexpr double WEBSOCKET_OPEN_TIMEOUT_S = 10.0;
// Once a close frame was sent or received, the peer has this long to end
// the TCP connection; then the client ends it.
inline constexpr double WEBSOCKET_CLOSE_TIMEOUT_S = 2.0;
// A peer still taking what it is sent when that time is up, after this
// side's close frame, is only behind: it is read for this much longer, so
// that what it sends while it catches up is taken, not answered with a
// reset (which makes a peer drop what its TCP took but it had not read).
inline constexpr double WEBSOCKET_CLOSE_LINGER_S = 3.0;
// Received messages not yet taken by recv(), in bytes (each message also
// counts a fixed overhead, so empty ones are bounded too). Past it the
// connection stops reading the socket until recv() has taken some.
inline constexpr std::size_t WEBSOCKET_INBOX_LIMIT_BYTES = 4 * 1024 * 1024;

// What was sent staying unacknowledged by the peer's TCP this long (while
// the peer neither acknowledges anything new nor holds its window closed)
// ends the connection: the peer has gone silent. It is read this often.
inline constexpr int WEBSOCKET_SILENCE_LIMIT_S = 15;
inline constexpr double WEBSOCKET_DELIVERY_CHECK_S = 1.0;

struct WebSocketOpenOptions {
  // Sent as "Authorization: Bearer <token>" on the opening handshake; never
  // logged.
  std::optional<std::string> bearer_token;
  // When set (before or during the opening), the opening ends at once with
  // OpenCancelled. Must outlive the connect() call.
  const common::Event* cancel = nullptr;
};

}  // namespace tirsano::net
