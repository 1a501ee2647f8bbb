#include "net/websocket_stream_connection.h"

namespace tirsano::net {

std::unique_ptr<WebSocketConnection::Impl> make_plain_connection() { return std::make_unique<StreamImpl<PlainStream>>(); }

}  // namespace tirsano::net
