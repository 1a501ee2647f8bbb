#include "engine/keepalive.h"

#include <chrono>
#include <thread>

#include "common/output.h"

namespace tirsano::engine {

void send_keepalive(std::shared_ptr<net::WebSocketConnection> ws, std::shared_ptr<common::Event> stop_event) {
  while (!stop_event->is_set()) {
    for (int i = 0; i < 5; ++i) {
      if (stop_event->is_set()) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!ws) return;
    try {
      ws->send_text(KEEPALIVE_MESSAGE);
    } catch (const net::ConnectionClosedOK&) {
      return;
    }
    common::write_stderr_line("Sent keepalive.");
  }
}

}  // namespace tirsano::engine
