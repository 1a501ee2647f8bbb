#include "net/websocket_errors.h"

#include <utility>

namespace tirsano::net {
namespace {

bool is_normal_code(int code) { return code == CLOSE_NORMAL || code == CLOSE_GOING_AWAY || code == CLOSE_NO_STATUS; }

std::string describe_frame(int code, const std::string& reason) {
  std::string out = std::to_string(code);
  if (!reason.empty()) out += " " + reason;
  return out;
}

}  // namespace

InvalidStatus::InvalidStatus(int status)
    : WebSocketError("server rejected WebSocket connection: HTTP " + std::to_string(status)), status_(status) {}

bool CloseRecord::is_normal() const {
  return received && sent && is_normal_code(received_code) && is_normal_code(sent_code);
}

std::string CloseRecord::describe() const {
  if (received && sent) return "received " + describe_frame(received_code, received_reason) + "; then sent " +
                               describe_frame(sent_code, "");
  if (received) return "received " + describe_frame(received_code, received_reason) + "; no close frame sent";
  if (sent) return "sent " + describe_frame(sent_code, "") + "; no close frame received";
  if (!ended_because.empty()) return "no close frame received or sent: " + ended_because;
  return "no close frame received or sent";
}

ConnectionClosed::ConnectionClosed(CloseRecord record)
    : WebSocketError(record.describe()), record_(std::move(record)) {}

void throw_connection_closed(const CloseRecord& record) {
  if (record.is_normal()) throw ConnectionClosedOK(record);
  throw ConnectionClosedError(record);
}

}  // namespace tirsano::net
