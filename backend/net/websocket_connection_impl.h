#pragma once
// The WebSocket client's connection behind WebSocketConnection: the part
// shared by both kinds of stream. Private to the client's own files.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <thread>

#include "common/threads.h"
#include "net/websocket_client.h"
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

// Over TLS when `secure`. Beast's operations for the stream are a large part
// of the build: they compile in a unit of their own.
std::unique_ptr<WebSocketConnection::Impl> make_stream_connection(bool secure);

}  // namespace tirsano::net
