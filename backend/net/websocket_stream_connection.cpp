#include "net/websocket_stream_connection.h"

namespace tirsano::net {

std::unique_ptr<WebSocketConnection::Impl> make_stream_connection(bool secure) {
  return std::make_unique<StreamImpl>(secure);
}

}  // namespace tirsano::net
