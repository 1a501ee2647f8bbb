#include "net/websocket_client.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>

#include "common/threads.h"
#include "net/observed_socket.h"
#include "net/websocket_closing.h"
#include "net/websocket_inbox.h"
#include "net/websocket_opening.h"
#include "net/websocket_pacing.h"
#include "net/websocket_pulling.h"

namespace tirsano::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The connection: state shared between the callers' threads and the
// connection's own thread, which alone touches the Beast stream.
class WebSocketConnection::Impl {
 public:
  Impl()
      : guard_(asio::make_work_guard(io_)),
        inbox_([this] { asio::post(io_, [this] { resume_read(); }); }),
        pacer_(io_, mutex_, cond_, [this] { return is_open(); }, [this](WriteRequest* r) { queue_write(r); }),
        puller_(io_, mutex_, cond_, [this] { return is_open(); }, [this](WriteRequest* r) { queue_write(r); }) {}
  virtual ~Impl() = default;

  // Runs the opening on the calling thread, then hands the connection to a
  // thread of its own: nobody else can reach the connection before it is
  // open, and the caller waiting for the opening anyway saves two hand-offs
  // on the way to the first message. Throws the opening's failure.
  void open(const WebSocketUrl& url, const std::vector<tcp::endpoint>& endpoints, Clock::time_point deadline,
            const WebSocketOpenOptions& options) {
    common::Event::Subscription cancelled;
    if (options.cancel) {
      cancelled = options.cancel->subscribe([this] { asio::post(io_, [this] { cancel_open(); }); });
      if (options.cancel->is_set()) throw OpenCancelled();
    }
    start_open(url, endpoints, deadline, options);
    // The opening's own timer bounds this loop.
    while (!open_done_) io_.run_one();
    cancelled.reset();
    if (open_error_) std::rethrow_exception(open_error_);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "ws-connection");
      serve();
    });
  }

  void send(const void* data, std::size_t size, bool binary, std::optional<std::int64_t> tag = std::nullopt) {
    WriteRequest request{data, size, binary, tag};
    run_on_connection(request, [this, &request] { queue_write(&request); },
                      [&](std::unique_lock<std::mutex>& lock) { cond_.wait(lock, [&] { return request.done; }); });
  }

  PacedBatchEnd send_paced(const PacedBinaryBatch& batch) {
    // The connection's thread takes a message's tag by its index.
    if (!batch.tags.empty() && batch.tags.size() != batch.messages.size())
      throw std::invalid_argument("a paced batch needs one tag a message, or none");
    PacedRun run(batch);
    pacer_.number(run);
    run_on_connection(run, [this, &run] { pacer_.start(&run); },
                      [&](std::unique_lock<std::mutex>& lock) { pacer_.wait(run, lock); });
    return {run.next, PacedSender::due_time(run, run.next)};
  }

  void start_pulling(BinarySource& source) {
    {
      std::unique_lock lock(mutex_);
      if (state_ != State::open) throw_when_closed(lock);
    }
    puller_.start(source);
  }
  void wake_pulling() { puller_.wake(); }
  bool stop_pulling() { return puller_.stop(); }

  std::optional<WebSocketMessage> recv(std::chrono::duration<double> timeout, const common::Event* wake) {
    return inbox_.take(timeout, wake);
  }

  void close(int code, std::string_view reason) {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::closed) return;
    }
    std::string reason_text(reason.substr(0, 123));
    asio::post(io_, [this, code, reason_text] { start_close(code, reason_text); });
    std::unique_lock lock(mutex_);
    if (cond_.wait_for(lock, CLOSE_WAIT_LIMIT, [this] { return state_ == State::closed; })) return;
    // Only a connection's thread held up by the system gets here.
    lock.unlock();
    shutdown_transport();
    lock.lock();
    (void)cond_.wait_for(lock, CLOSE_MARGIN, [this] { return state_ == State::closed; });
  }

  void shutdown_transport() {
    asio::post(io_, [this] { abort_transport(); });
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return state_ == State::closed;
  }

  bool is_reading_paused() const { return inbox_.reading_stopped(); }

  std::optional<CloseRecord> close_record() const {
    std::lock_guard lock(mutex_);
    if (state_ != State::closed) return std::nullopt;
    return record_;
  }

  std::optional<std::vector<UndeliveredMessage>> undelivered() const {
    std::lock_guard lock(mutex_);
    if (state_ != State::closed) return std::nullopt;
    return undelivered_;
  }

  std::uint64_t binary_bytes_sent() const {
    std::lock_guard lock(mutex_);
    return binary_bytes_sent_;
  }

  UndeliveredAtEnd take_undelivered(std::chrono::duration<double> wait, const common::Event* cancel) {
    common::Event::Subscription woken;
    if (cancel) {
      woken = cancel->subscribe([this] {
        std::lock_guard lock(mutex_);
        cond_.notify_all();
      });
    }
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
    std::unique_lock lock(mutex_);
    (void)cond_.wait_until(lock, until,
                           [&] { return state_ == State::closed || (cancel && cancel->is_set()); });
    if (state_ == State::closed) return {undelivered_, true};
    // The connection's thread is held up: what it wrote is in the ledger,
    // as acknowledged by its last reading. From here on a write that
    // completes fails, so its sender keeps it unsent rather than counting
    // it as sent on a connection whose delivery nobody reads any more.
    if (!delivery_settled_) {
      delivery_settled_ = true;
      undelivered_ = ledger_.undelivered();
    }
    return {undelivered_, false};
  }

 protected:
  enum class State { opening, open, closing, closed };
  static constexpr std::chrono::milliseconds CLOSE_MARGIN{500};
  static constexpr auto CLOSE_WAIT_LIMIT =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::duration<double>(WEBSOCKET_CLOSE_TIMEOUT_S + WEBSOCKET_CLOSE_LINGER_S)) +
      CLOSE_MARGIN;

  // The connection's thread: its reactor, which waits for a paced
  // message's time as it waits for the socket.
  void serve() {
    while (!io_.stopped()) {
      if (const auto at = pacer_.next_due()) {
        io_.run_one_until(*at);
        pacer_.due();
      } else {
        io_.run_one();
      }
    }
  }

  // Stops the connection's thread; the derived stream is destroyed after.
  void stop_thread() {
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  virtual void start_open(const WebSocketUrl& url, const std::vector<tcp::endpoint>& endpoints,
                          Clock::time_point deadline, const WebSocketOpenOptions& options) = 0;
  virtual void cancel_open() = 0;
  virtual void start_close(int code, const std::string& reason) = 0;
  // Ends the TCP connection and the connection at once.
  virtual void abort_transport() = 0;
  virtual void start_write(WriteRequest* request) = 0;
  // Reading goes on after the inbox stopped it.
  virtual void resume_read() = 0;

  // On the thread running the opening, which is the only one waiting for it.
  void finish_open(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    open_error_ = error;
    open_done_ = true;
    if (!error) state_ = State::open;
  }

  // Hands `start` to the connection's thread, then `wait(lock)` returns once
  // `work` (a write request or a paced batch) is done; throws when the
  // connection ended first.
  template <class Work, class Start, class Wait>
  void run_on_connection(Work& work, Start start, Wait wait) {
    {
      std::unique_lock lock(mutex_);
      if (state_ != State::open) throw_when_closed(lock);
    }
    asio::post(io_, start);
    std::unique_lock lock(mutex_);
    wait(lock);
    if (work.failed) throw_when_closed(lock);
  }

  [[noreturn]] void throw_when_closed(std::unique_lock<std::mutex>& lock) {
    cond_.wait(lock, [this] { return state_ == State::closed; });
    throw_connection_closed(record_);
  }

  // Connection's thread only, from here on.
  bool is_open() {
    std::lock_guard lock(mutex_);
    return state_ == State::open;
  }

  void queue_write(WriteRequest* request) {
    if (!is_open()) return complete(request, false);
    writes_.push_back(request);
    pump_writes();
  }

  void pump_writes() {
    if (writing_ || writes_.empty()) return;
    writing_ = true;
    start_write(writes_.front());
  }

  // The end of one request's write; a paced message goes on with its batch.
  void complete(WriteRequest* request, bool ok) {
    // A write whose completion was still queued when the end was taken
    // (what was delivered is known from then on, or a caller gave up
    // waiting for it) went down with the socket: it failed, and goes again
    // by the caller's own count.
    {
      std::lock_guard lock(mutex_);
      if (delivery_settled_) ok = false;
      if (ok && request->tag && delivery_followed_)
        ledger_.note_message(*request->tag, request->size, bytes_written());
      if (ok && request->binary) binary_bytes_sent_ += request->size;
    }
    if (request->run) return pacer_.written(request->run, ok);
    if (request->puller) return request->puller->written(ok);
    std::lock_guard lock(mutex_);
    request->done = true;
    request->failed = !ok;
    cond_.notify_all();
  }

  void write_done(bool ok) {
    WriteRequest* request = writes_.front();
    writes_.pop_front();
    writing_ = false;
    const bool closing = !is_open();
    complete(request, ok);
    if (!ok && !closing) abort_transport();
    if (closing) {
      fail_queued_writes();
      writes_over();
    } else {
      pump_writes();
    }
  }

  // A write is under way on the stream.
  bool write_under_way() const { return writing_; }
  // The connection is closing and its last write is over.
  virtual void writes_over() = 0;

  // Bytes handed to the kernel so far; the kernel's state of the
  // connection (none once it cannot say); what the peer acknowledged of
  // those bytes by that state.
  virtual std::uint64_t bytes_written() = 0;
  virtual std::optional<TcpState> tcp_state() = 0;
  virtual std::uint64_t bytes_acked(const TcpState& state) = 0;

  // Whether what the peer acknowledges can be followed on this connection,
  // as its first reading showed. Where it cannot, every message would stay
  // undelivered and every peer look silent: the connection keeps no ledger
  // and no silence rule, and the process says so once.
  bool note_delivery_followed(bool known) {
    delivery_followed_ = known;
    if (!known) tell_acknowledgements_unreported();
    return known;
  }

  // Reads what the peer acknowledged. True (after ending the connection)
  // when the peer has gone silent.
  bool check_delivery() {
    if (!is_open()) return false;
    const auto state = tcp_state();
    if (!state) return false;
    const std::uint64_t acked = bytes_acked(*state);
    {
      std::lock_guard lock(mutex_);
      ledger_.note_acked(acked);
    }
    if (!silence_.silent(Clock::now(), bytes_written(), acked, peer_holds_window_closed(*state))) return false;
    {
      std::lock_guard lock(mutex_);
      record_.ended_because =
          "no acknowledgement from the provider for " + std::to_string(WEBSOCKET_SILENCE_LIMIT_S) + " s";
    }
    abort_transport();
    return true;
  }

  // By a reading taken now: whether the peer's TCP still acknowledges what
  // it is sent (SilenceWatch::acknowledging), over the close's own span
  // (the silence rule's readings stop once the connection is closing).
  bool peer_still_acknowledges() {
    if (!delivery_followed_) return false;
    const auto state = tcp_state();
    if (!state) return false;
    const std::uint64_t acked = bytes_acked(*state);
    {
      std::lock_guard lock(mutex_);
      ledger_.note_acked(acked);
    }
    return silence_.acknowledging(
        Clock::now(), bytes_written(), acked, peer_holds_window_closed(*state),
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(WEBSOCKET_CLOSE_TIMEOUT_S)));
  }

  // What the peer never acknowledged, as the connection ends (before its
  // socket closes): known to callers once it is closed.
  void settle_delivery() {
    {
      std::lock_guard lock(mutex_);
      if (delivery_settled_) return;
    }
    const auto state = delivery_followed_ ? tcp_state() : std::nullopt;
    const std::uint64_t acked = state ? bytes_acked(*state) : 0;
    std::lock_guard lock(mutex_);
    if (delivery_settled_) return;  // a caller gave up waiting meanwhile
    delivery_settled_ = true;
    ledger_.note_acked(acked);
    undelivered_ = ledger_.undelivered();
  }

  void fail_queued_writes() {
    // The request under way stays until its own completion.
    const std::size_t keep = writing_ ? 1 : 0;
    while (writes_.size() > keep) {
      WriteRequest* request = writes_.back();
      writes_.pop_back();
      complete(request, false);
    }
  }

  // Queues a message for recv(); false when the inbox is full, and reading
  // must wait for resume_read().
  bool deliver(WebSocketMessage message) { return inbox_.put(std::move(message)); }

  void note_close_received(int code, std::string reason) {
    std::lock_guard lock(mutex_);
    if (record_.received) return;
    record_.received = true;
    record_.answered = record_.sent;
    record_.received_code = code == 0 ? CLOSE_NO_STATUS : code;
    record_.received_reason = std::move(reason);
  }

  // Nothing more is sent: the stream started closing by itself (it
  // answered the peer's close frame, or failed the connection), or our close
  // is on its way.
  void note_closing() {
    std::lock_guard lock(mutex_);
    if (state_ == State::open) state_ = State::closing;
  }

  // Returns false when a close had already been sent.
  bool note_close_sent(int code) {
    std::lock_guard lock(mutex_);
    if (record_.sent) return false;
    record_.sent = true;
    record_.sent_code = code;
    if (state_ == State::open) state_ = State::closing;
    return true;
  }

  void note_reset() {
    std::lock_guard lock(mutex_);
    record_.reset = true;
  }

  // Our close frame never went out after all.
  void withdraw_close_sent() {
    std::lock_guard lock(mutex_);
    record_.sent = false;
    record_.sent_code = CLOSE_NO_STATUS;
    record_.answered = false;
  }

  // The connection is over, whatever of the stream's operations is still
  // under way: every waiter learns it now.
  void finish_connection(const beast::error_code& ec) {
    CloseRecord record;
    {
      std::lock_guard lock(mutex_);
      note_stream_close_frame(record_, ec);
      state_ = State::closed;
      record = record_;
      cond_.notify_all();
    }
    inbox_.end(record);
    pacer_.connection_ended();
    puller_.connection_ended();
    fail_queued_writes();
  }

  asio::io_context io_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable cond_;  // writes, paced batches, the end
  State state_ = State::opening;
  bool open_done_ = false;
  std::exception_ptr open_error_;
  CloseRecord record_;
  std::vector<UndeliveredMessage> undelivered_;
  std::uint64_t binary_bytes_sent_ = 0;  // of binary messages written whole
  MessageInbox inbox_;
  PacedSender pacer_;
  PullingSender puller_;
  // Written by the connection's thread, under the mutex: a caller that
  // gives up waiting for the end reads them.
  DeliveryLedger ledger_;
  bool delivery_followed_ = false;
  bool delivery_settled_ = false;
  // Connection's thread:
  SilenceWatch silence_{std::chrono::seconds(WEBSOCKET_SILENCE_LIMIT_S)};

  std::deque<WriteRequest*> writes_;
  bool writing_ = false;
};

namespace {

template <class Stream>
class StreamImpl final : public WebSocketConnection::Impl {
 public:
  StreamImpl()
      : ws_(make_stream()),
        opening_(ws_, io_),
        close_deadline_(io_, [this] { end_at_close_deadline(); }),
        delivery_timer_(io_),
        linger_timer_(io_) {}
  ~StreamImpl() override { stop_thread(); }

 private:
  static constexpr bool secure = std::is_same_v<Stream, TlsStream>;
  static constexpr std::size_t DRAIN_BYTES = 64 * 1024;

  Stream make_stream() {
    if constexpr (secure) {
      tls_ = make_tls_context();
      return Stream(io_, *tls_);
    } else {
      return Stream(io_);
    }
  }

  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }
  ObservedSocket& observed() {
    if constexpr (secure) {
      return ws_.next_layer().next_layer().next_layer();
    } else {
      return ws_.next_layer().next_layer();
    }
  }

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
  Stream ws_;
  StreamOpening<Stream> opening_;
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

}  // namespace

WebSocketConnection::WebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketConnection::~WebSocketConnection() = default;

std::shared_ptr<WebSocketConnection> WebSocketConnection::connect(const std::string& url,
                                                                  const WebSocketOpenOptions& options) {
  const auto parsed = parse_websocket_url(url);
  if (!parsed) throw InvalidUri("Invalid WebSocket URL");
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(WEBSOCKET_OPEN_TIMEOUT_S));
  const auto endpoints = opening_endpoints(*parsed, deadline, options.cancel);
  std::unique_ptr<Impl> impl;
  if (parsed->secure) {
    impl = std::make_unique<StreamImpl<TlsStream>>();
  } else {
    impl = std::make_unique<StreamImpl<PlainStream>>();
  }
  impl->open(*parsed, endpoints, deadline, options);
  return std::shared_ptr<WebSocketConnection>(new WebSocketConnection(std::move(impl)));
}

void WebSocketConnection::send_text(std::string_view text) { impl_->send(text.data(), text.size(), false); }

void WebSocketConnection::send_binary(const void* data, std::size_t size, std::optional<std::int64_t> tag) {
  impl_->send(data, size, true, tag);
}

PacedBatchEnd WebSocketConnection::send_binary_paced(const PacedBinaryBatch& batch) { return impl_->send_paced(batch); }

void WebSocketConnection::start_pulling(BinarySource& source) { impl_->start_pulling(source); }

void WebSocketConnection::wake_pulling() { impl_->wake_pulling(); }

bool WebSocketConnection::stop_pulling() { return impl_->stop_pulling(); }

std::optional<WebSocketMessage> WebSocketConnection::recv(std::chrono::duration<double> timeout,
                                                         const common::Event* wake) {
  return impl_->recv(timeout, wake);
}

void WebSocketConnection::close(int code, std::string_view reason) { impl_->close(code, reason); }

void WebSocketConnection::shutdown_transport() { impl_->shutdown_transport(); }

bool WebSocketConnection::is_closed() const { return impl_->is_closed(); }

bool WebSocketConnection::is_reading_paused() const { return impl_->is_reading_paused(); }

std::optional<CloseRecord> WebSocketConnection::close_record() const { return impl_->close_record(); }

std::uint64_t WebSocketConnection::binary_bytes_sent() const { return impl_->binary_bytes_sent(); }

std::optional<std::vector<UndeliveredMessage>> WebSocketConnection::undelivered() const {
  return impl_->undelivered();
}

UndeliveredAtEnd WebSocketConnection::take_undelivered(std::chrono::duration<double> wait,
                                                       const common::Event* cancel) {
  return impl_->take_undelivered(wait, cancel);
}

}  // namespace tirsano::net
