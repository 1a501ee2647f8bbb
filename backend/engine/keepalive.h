#pragma once
// The keep-alive sender of one provider connection: a short text message
// about every five seconds keeps the connection open while no audio flows.
#include <memory>
#include <string_view>

#include "common/threads.h"
#include "net/websocket_client.h"

namespace tirsano::engine {

inline constexpr std::string_view KEEPALIVE_MESSAGE = R"({"type": "keepalive"})";

// Body of the keep-alive thread. Returns when `stop_event` is set, when the
// connection closed normally or when there is no connection; any other
// failure (an abnormal close, a transport error) propagates, for the thread
// wrapper to report.
void send_keepalive(std::shared_ptr<net::WebSocketConnection> ws, std::shared_ptr<common::Event> stop_event);

}  // namespace tirsano::engine
