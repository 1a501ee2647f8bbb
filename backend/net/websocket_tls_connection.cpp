#include "net/websocket_stream_connection.h"

namespace tirsano::net {

std::unique_ptr<WebSocketConnection::Impl> make_tls_connection() { return std::make_unique<StreamImpl<TlsStream>>(); }

}  // namespace tirsano::net
