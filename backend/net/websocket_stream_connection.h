#pragma once
// The connection over its Beast stream, plain or TLS (see
// make_stream_connection). Private to the client's own files.
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>

#include "net/observed_socket.h"
#include "net/websocket_connection_impl.h"

namespace tirsano::net {

class StreamImpl final : public WebSocketConnection::Impl {
 public:
  explicit StreamImpl(bool secure)
      : ws_(io_, tls_context(secure)),
        opening_(ws_, io_),
        close_deadline_(io_, [this] { end_at_close_deadline(); }),
        delivery_timer_(io_),
        linger_timer_(io_) {}
  ~StreamImpl() override { stop_thread(); }

 private:
  static constexpr std::size_t DRAIN_BYTES = 64 * 1024;

  boost::asio::ssl::context* tls_context(bool secure) {
    if (secure) tls_ = make_tls_context();
    return tls_.get();
  }

  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }
  ObservedSocket& observed() { return ws_.next_layer().next_layer().next_layer(); }

  void start_open(const WebSocketUrl& url, const std::vector<tcp::endpoint>& endpoints, Clock::time_point deadline,
                  const WebSocketOpenOptions& options) override {
    opening_.start(url, endpoints, deadline, options, [this](std::exception_ptr error) {
      if (!error) on_open();
      finish_open(error);
    });
  }

  void cancel_open() override { opening_.cancel(); }

  void on_open() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      note_close_received(ws_.reason().code, std::string(ws_.reason().reason.c_str()));
      close_deadline_.arm();
    });
    // The stream leaves the open state by itself when it answers a close
    // frame or fails the connection; its next read or write shows it.
    observed().observe([this] {
      if (ws_.is_open()) return;
      note_closing();
      close_deadline_.arm();
    });
    start_read();
    if (note_delivery_followed(observed().acknowledgements_known())) watch_delivery();
  }

  void watch_delivery() {
    delivery_timer_.expires_after(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(WEBSOCKET_DELIVERY_CHECK_S)));
    delivery_timer_.async_wait([this](const beast::error_code& ec) {
      if (ec || ended_ || check_delivery()) return;
      watch_delivery();
    });
  }

  std::uint64_t bytes_written() override { return observed().bytes_written(); }
  std::optional<TcpState> tcp_state() override { return read_tcp_state(socket().native_handle()); }
  std::uint64_t bytes_acked(const TcpState& state) override { return observed().bytes_acked(state); }

  // Reads with room for the rest of a whole message: this stream's inflater
  // corrupts its state when the end of a compressed message does not fit
  // the space given to one read (it then re-reads the closing empty block).
  void start_read() {
    const std::size_t room = WEBSOCKET_MAX_MESSAGE_BYTES + 1 - std::min(buffer_.size(), WEBSOCKET_MAX_MESSAGE_BYTES);
    read_pending_ = true;
    ws_.async_read_some(buffer_.prepare(room), [this](const beast::error_code& ec, std::size_t bytes) {
      read_pending_ = false;
      if (ended_) return;
      if (ec) {
        if (ec == websocket::error::closed) note_close_received(ws_.reason().code, ws_.reason().reason.c_str());
        read_error_ = ec;
        // A read that our own close took over ends with it, just after.
        if (closing_ && ec == asio::error::operation_aborted) return;
        return after_stream_end(ec);
      }
      buffer_.commit(bytes);
      if (!ws_.is_message_done()) return start_read();
      WebSocketMessage message;
      message.binary = ws_.got_binary();
      message.data = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      // A full inbox stops reading: TCP then holds the peer back. Once
      // closing, the close reads until the peer's close frame.
      if (deliver(std::move(message)) && ws_.is_open()) start_read();
    });
  }

  void resume_read() override {
    if (!read_pending_ && !ended_ && ws_.is_open()) start_read();
  }

  void start_write(WriteRequest* request) override {
    ws_.binary(request->binary);
    // PCM does not compress: deflating it costs CPU for nothing.
    ws_.compress(!request->binary);
    ws_.async_write(asio::buffer(request->data, request->size),
                    [this](const beast::error_code& ec, std::size_t) { write_done(!ec); });
  }

  // The close ends with the peer's close frame, its end of TCP, or the
  // deadline, whichever comes first.
  void start_close(int code, const std::string& reason) override {
    if (ended_ || close_requested_) return;
    close_requested_ = true;
    close_deadline_.arm();
    // A first reading, for the deadline's to compare with.
    (void)peer_still_acknowledges();
    // A stream already closing (it answered the peer's close frame) sends
    // no second close frame.
    if (!ws_.is_open()) return;
    websocket::close_reason why(static_cast<std::uint16_t>(code));
    why.reason = reason;
    note_closing();
    // A write under way would let the close frame in between two of its
    // frames, and a read failing the connection meanwhile would then wait
    // for the close, which waits for that read: the close frame goes after
    // the write.
    if (write_under_way()) {
      close_after_writes_ = why;
      return;
    }
    send_close(why);
  }

  void writes_over() override {
    if (!close_after_writes_) return;
    // Posted: a read that found a fault while the write held the stream
    // takes its turn first, and its own close frame goes instead.
    asio::post(io_, [this, why = *close_after_writes_] { send_close(why); });
    close_after_writes_.reset();
  }

  void send_close(const websocket::close_reason& why) {
    if (ended_ || !ws_.is_open() || !note_close_sent(why.code)) return;
    closing_ = true;
    ws_.async_close(why, [this](const beast::error_code& ec) {
      closing_ = false;
      // Without an error the closing handshake completed: the peer's close
      // frame was read here.
      if (!ec) note_close_received(ws_.reason().code, ws_.reason().reason.c_str());
      if (ec == asio::error::operation_aborted) {
        // A read failing the connection got the stream first: it sent its
        // fault's close frame, not ours, and its end reads the peer until
        // TCP ends, so the peer reads why.
        own_close_aborted_ = true;
        if (read_pending_ || fault_close_code(read_error_)) return;
      }
      after_stream_end(ec);
    });
  }

  // The stream is done with the connection. After a fault its close frame
  // is out and its writing ended, and the peer is read until it ends too;
  // after anything else TCP ends now.
  void after_stream_end(const beast::error_code& ec) {
    if (fault_close_code(ec)) return drain();
    end_transport();
  }

  // After a fault, what the peer still sends is read and dropped until its
  // end of TCP (or the close's deadline): the close then finds nothing
  // unread. The peer's close frame cannot be told apart here, in bytes
  // whose framing the stream gave up on; a peer that answered the close
  // frame ends TCP once it sees the end of writing.
  void drain() {
    draining_ = true;
    buffer_.consume(buffer_.size());
    socket().async_read_some(buffer_.prepare(DRAIN_BYTES), [this](const beast::error_code& ec, std::size_t) {
      if (ended_) return;
      if (ec) return end_transport();
      drain();
    });
  }

  void end_transport() {
    if (ended_) return;
    ended_ = true;
    close_deadline_.cancel();
    delivery_timer_.cancel();
    linger_timer_.cancel();
    settle_delivery();
    if (own_close_aborted_ && fault_close_code(read_error_)) withdraw_close_sent();
    finish_connection(read_error_);
    beast::error_code ignored;
    socket().close(ignored);
  }

  // The close's deadline passed, the peer's close frame and its end of TCP
  // still to come. While our own close waits for its answer, a peer whose
  // TCP still acknowledges is only behind (the answer waits behind the
  // audio it has yet to read): the close goes on reading for
  // WEBSOCKET_CLOSE_LINGER_S, so that what the peer sends as it catches up
  // is taken, not answered with a reset that would make its WebSocket
  // library drop what its TCP took but it had not read; then TCP ends in
  // order. Our end of writing waits too: a peer's library that reads it
  // before the frames ahead of it may drop those frames as well. A peer that
  // stopped taking what it is sent is reset, and so is one still holding TCP
  // open after a fault, which has had our end of writing already.
  void end_at_close_deadline() {
    if (ended_) return;
    if (draining_ || !peer_still_acknowledges()) return abort_transport();
    if (!closing_) return end_in_order();
    linger_timer_.expires_after(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(WEBSOCKET_CLOSE_LINGER_S)));
    linger_timer_.async_wait([this](const beast::error_code& ec) {
      if (!ec && !ended_) end_in_order();
    });
  }

  // The end of TCP after all that was written, which the kernel delivers
  // once the socket is let go: a peer that reads on without writing gets all
  // of it. Nothing here waits.
  void end_in_order() {
    settle_delivery();
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    discard_unread();
    socket().close(ignored);
    end_transport();
  }

  // What the peer sent that is still unread: closing over it would send a
  // reset after all. Only what is queued now, so a peer that keeps sending
  // cannot hold the close.
  void discard_unread() {
    beast::error_code ec;
    std::size_t left = socket().available(ec);
    char sink[16 * 1024];
    while (!ec && left > 0) {
      const ssize_t n = ::recv(socket().native_handle(), sink, std::min(left, sizeof sink), MSG_DONTWAIT);
      if (n <= 0) break;
      left -= std::min(left, static_cast<std::size_t>(n));
    }
  }

  void abort_transport() override {
    if (ended_) return;
    // Read before the socket goes, with what it holds; once only.
    settle_delivery();
    note_reset();
    beast::error_code ignored;
    // A reset, not a FIN: a peer gone silent or no longer reading would
    // leave a FIN waiting behind bytes it never takes, and would not learn
    // of the end.
    socket().set_option(asio::socket_base::linger(true, 0), ignored);
    socket().close(ignored);
    end_transport();
  }

  std::unique_ptr<asio::ssl::context> tls_;
  WebSocketStream ws_;
  StreamOpening opening_;
  CloseDeadline close_deadline_;
  asio::steady_timer delivery_timer_;
  asio::steady_timer linger_timer_;  // the close reading on past its deadline
  bool close_requested_ = false;
  // Our close frame, waiting for the write under way.
  std::optional<websocket::close_reason> close_after_writes_;
  bool closing_ = false;  // our close under way
  bool own_close_aborted_ = false;  // our close given up by the stream
  bool read_pending_ = false;
  bool draining_ = false;  // after a fault, our end of writing gone
  bool ended_ = false;
  beast::error_code read_error_;
  beast::flat_buffer buffer_;
};

}  // namespace tirsano::net
