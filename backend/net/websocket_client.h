#pragma once
// The WebSocket client of the provider connection (ws:// and wss://, with
// permessage-deflate offered; binary messages, which carry PCM that does not
// compress, always go out uncompressed).
//
// One connection is used by several threads at once: the audio sender and
// the keep-alive sender send, the main thread receives, heartbeat threads
// may close it. Every operation may be called from any thread; the
// connection runs its protocol on a thread of its own, so a close from one
// thread ends a receive blocked in another, and each message goes out whole.
// That thread reads each message as it arrives, whatever is being sent.
//
// A peer gone silent is noticed: when what was sent stays unacknowledged by
// its TCP for WEBSOCKET_SILENCE_LIMIT_S while it acknowledges nothing new
// and does not hold its receive window closed, the connection ends as a
// dropped one does (a ConnectionClosedError whose reason says so). Both
// this and undelivered() need a kernel that reports what its TCP
// acknowledged; without one, neither is kept (said once on standard error).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/tcp_delivery.h"
#include "net/websocket_errors.h"
#include "net/websocket_message.h"
#include "net/websocket_options.h"

namespace tirsano::net {

class WebSocketConnection {
 public:
  // Opens `url` within WEBSOCKET_OPEN_TIMEOUT_S. Host names are resolved
  // through the process's address lookup, and every address it gives is
  // tried (see ConnectRace); wss:// verifies the chain against
  // the default trust store (SSL_CERT_FILE / SSL_CERT_DIR when set) and the
  // host name. Throws InvalidUri, OpenTimeout, ConnectFailure,
  // InvalidStatus or OpenCancelled.
  static std::shared_ptr<WebSocketConnection> connect(const std::string& url,
                                                      const WebSocketOpenOptions& options = {});

  // Without an earlier close(), drops the connection without a closing
  // handshake.
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // Blocks until the message has been handed to the network. Throws
  // ConnectionClosedOK / ConnectionClosedError once the connection has
  // ended (a send during the closing handshake waits for its end).
  // A binary message with a `tag` is followed until the peer's TCP has
  // acknowledged its last byte (see undelivered()).
  void send_text(std::string_view text);
  void send_binary(const void* data, std::size_t size, std::optional<std::int64_t> tag = std::nullopt);
  void send_binary(std::string_view bytes, std::optional<std::int64_t> tag = std::nullopt) {
    send_binary(bytes.data(), bytes.size(), tag);
  }
  // Sends a batch (see PacedBinaryBatch) and returns once it is over: the
  // number of messages sent (fewer when `may_send` said no) and when the
  // next one is due. Throws
  // ConnectionClosedOK / ConnectionClosedError when the connection ended
  // first; the messages sent before were reported to `on_sent` (and the
  // checkpoints among them to `at_checkpoint`). One batch at a time per
  // connection. Throws std::invalid_argument, sending nothing, when the
  // batch has tags but not one a message.
  PacedBatchEnd send_binary_paced(const PacedBinaryBatch& batch);

  // Sends what `source` gives (see BinarySource) from the connection's own
  // thread, in order, one message written at a time, until stop_pulling():
  // the producer calls wake_pulling() when a message is ready, and no thread
  // waits per message. One pulled stream at a time per connection, never
  // beside a paced batch. Throws ConnectionClosedOK / ConnectionClosedError
  // once the connection has ended.
  void start_pulling(BinarySource& source);
  // Any thread; quick, and never waits on the connection.
  void wake_pulling();
  // Ends the pulled stream and returns once the connection's thread is done
  // with its source (the message under way written or failed): true when
  // the stream had ended because the connection did (then ended() was
  // called). The source may go once this returns.
  bool stop_pulling();

  // One message, or none when `timeout` passed first or `wake` (when given)
  // is set. Messages that arrived before the end are still handed out;
  // after them, throws ConnectionClosedOK / ConnectionClosedError.
  std::optional<WebSocketMessage> recv(std::chrono::duration<double> timeout, const common::Event* wake = nullptr);

  // Sends a close frame (after the message being written, if any; when the
  // connection fails meanwhile for a fault in what the peer sent, that
  // fault's close frame goes instead) and returns once the connection is
  // closed: when the peer's close frame arrives (the client then ends TCP
  // itself at once), when its end of TCP arrives, or
  // WEBSOCKET_CLOSE_TIMEOUT_S after the close was asked for, when the client
  // ends TCP itself (at most a second more, only when the connection's
  // thread is held up by the system). A peer that still acknowledges then
  // has WEBSOCKET_CLOSE_LINGER_S more to answer, read meanwhile, before the
  // client ends TCP in order. Never throws; on an ended connection
  // it returns at once, and a connection already closing sends no second
  // close frame.
  void close(int code = CLOSE_NORMAL, std::string_view reason = {});

  // Drops the TCP connection at once, without a closing handshake: a send
  // under way (say, to a peer that stopped reading) and every later one
  // fails, and receives end after the messages already taken in. Never
  // throws.
  void shutdown_transport();

  bool is_closed() const;
  // Whether the connection has stopped reading the socket because the
  // messages recv() has not taken fill its inbox; recv() resumes it.
  bool is_reading_paused() const;
  // How the connection ended; none while it is open.
  std::optional<CloseRecord> close_record() const;
  // Bytes of binary messages handed to the kernel whole so far.
  std::uint64_t binary_bytes_sent() const;
  // The tagged binary messages whose last byte the peer's TCP never
  // acknowledged, in the order sent: what never reached the peer and can
  // go again on another connection. Known once the connection is closed;
  // none before (close() can return first when the connection's thread is
  // held up).
  std::optional<std::vector<UndeliveredMessage>> undelivered() const;
  // Waits up to `wait` (or until `cancel` is set) for the end to be known.
  // Where it is still not known, gives up on it: what comes back is every
  // tagged message not known to have been delivered by then, and a write
  // that completes after this fails, so that no message is counted as sent
  // without being on that list.
  UndeliveredAtEnd take_undelivered(std::chrono::duration<double> wait, const common::Event* cancel = nullptr);

  class Impl;

 private:
  explicit WebSocketConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tirsano::net
