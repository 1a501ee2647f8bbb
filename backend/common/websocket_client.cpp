#include "common/websocket_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <thread>
#include <vector>

#include "common/net_lookup.h"
#include "common/threads.h"
#include "common/tls_trust.h"
#include "common/websocket_extensions.h"
#include "common/websocket_url.h"

namespace tirsano::common {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The longest wait for a paced message that the connection's thread sleeps
// through instead of arming a timer: one 20 ms audio frame and some.
constexpr auto MAX_INLINE_PACE_WAIT = std::chrono::milliseconds(25);

InvalidStatus::InvalidStatus(int status)
    : WebSocketError("server rejected WebSocket connection: HTTP " + std::to_string(status)), status_(status) {}

namespace {

bool is_normal_code(int code) { return code == CLOSE_NORMAL || code == CLOSE_GOING_AWAY || code == CLOSE_NO_STATUS; }

// What a queued message holds in memory besides its bytes, roughly: a flood
// of empty messages is bounded as well.
constexpr std::size_t INBOX_MESSAGE_OVERHEAD = 64;

std::size_t inbox_cost(const WebSocketMessage& message) { return message.data.size() + INBOX_MESSAGE_OVERHEAD; }

std::string describe_frame(int code, const std::string& reason) {
  std::string out = std::to_string(code);
  if (!reason.empty()) out += " " + reason;
  return out;
}

}  // namespace

bool CloseRecord::is_normal() const {
  return received && sent && is_normal_code(received_code) && is_normal_code(sent_code);
}

std::string CloseRecord::describe() const {
  if (received && sent) return "received " + describe_frame(received_code, received_reason) + "; then sent " +
                               describe_frame(sent_code, "");
  if (received) return "received " + describe_frame(received_code, received_reason) + "; no close frame sent";
  if (sent) return "sent " + describe_frame(sent_code, "") + "; no close frame received";
  return "no close frame received or sent";
}

ConnectionClosed::ConnectionClosed(CloseRecord record)
    : WebSocketError(record.describe()), record_(std::move(record)) {}

void throw_connection_closed(const CloseRecord& record) {
  if (record.is_normal()) throw ConnectionClosedOK(record);
  throw ConnectionClosedError(record);
}

// State shared between the callers' threads and the connection's own
// thread, which alone touches the Beast stream.
class WebSocketConnection::Impl {
 public:
  struct PacedJob;
  struct WriteRequest {
    const void* data;
    std::size_t size;
    bool binary;
    bool done = false;
    bool failed = false;
    PacedJob* job = nullptr;  // a message of a paced batch
  };
  struct PacedJob {
    explicit PacedJob(const PacedBinaryBatch& b) : batch(b), request{nullptr, 0, true} { request.job = this; }
    const PacedBinaryBatch& batch;
    std::size_t next = 0;
    std::size_t checkpoints_passed = 0;  // written under the mutex
    WriteRequest request;  // the message in flight
    bool done = false;
    bool failed = false;
  };

  Impl() : pace_timer_(io_), guard_(asio::make_work_guard(io_)) {}
  virtual ~Impl() = default;

  // Runs the opening on the calling thread, then hands the connection to a
  // thread of its own: nobody else can reach the connection before it is
  // open, and the caller waiting for the opening anyway saves two hand-offs
  // on the way to the first message. Throws the opening's failure.
  void open(const WebSocketUrl& url, const std::vector<tcp::endpoint>& endpoints, Clock::time_point deadline,
            const WebSocketOpenOptions& options) {
    Event::Subscription cancelled;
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
      io_.run();
    });
  }

  void send(const void* data, std::size_t size, bool binary) {
    WriteRequest request{data, size, binary};
    run_on_connection(request, [this, &request] { queue_write(&request); });
  }

  std::size_t send_paced(const PacedBinaryBatch& batch) {
    PacedJob job(batch);
    run_on_connection(job, [this, &job] { pace_next(&job); },
                      [this, &job](std::unique_lock<std::mutex>& lock) { wait_paced(job, lock); });
    return job.next;
  }

  // Waits on a condition of its own: write completions never wake it, a
  // set of `wake` does.
  std::optional<WebSocketMessage> recv(std::chrono::duration<double> timeout, const Event* wake) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    Event::Subscription woken;
    if (wake) {
      woken = wake->subscribe([this] {
        std::lock_guard lock(mutex_);
        recv_cond_.notify_all();
      });
    }
    std::unique_lock lock(mutex_);
    while (true) {
      if (!inbox_.empty()) {
        WebSocketMessage message = std::move(inbox_.front());
        inbox_.pop_front();
        inbox_bytes_ -= inbox_cost(message);
        // Reading stopped at the bound resumes once half of it is free, so
        // a full queue does not resume and stop again for every message.
        if (read_paused_ && inbox_bytes_ <= WEBSOCKET_INBOX_LIMIT_BYTES / 2) {
          read_paused_ = false;
          lock.unlock();
          asio::post(io_, [this] { resume_read(); });
        }
        return message;
      }
      if (state_ == State::closed) throw_connection_closed(record_);
      if (wake && wake->is_set()) return std::nullopt;
      if (recv_cond_.wait_until(lock, deadline) == std::cv_status::timeout && inbox_.empty() &&
          state_ != State::closed)
        return std::nullopt;
    }
  }

  void close(int code, std::string_view reason) {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::closed) return;
    }
    std::string reason_text(reason.substr(0, 123));
    asio::post(io_, [this, code, reason_text] { start_close(code, reason_text); });
    // The connection's thread ends the transport at the closing deadline;
    // the margin covers a thread held up by the system.
    const auto limit = std::chrono::duration<double>(WEBSOCKET_CLOSE_TIMEOUT_S + 1.0);
    std::unique_lock lock(mutex_);
    if (cond_.wait_for(lock, limit, [this] { return state_ == State::closed; })) return;
    lock.unlock();
    shutdown_transport();
    lock.lock();
    (void)cond_.wait_for(lock, limit, [this] { return state_ == State::closed; });
  }

  void shutdown_transport() {
    asio::post(io_, [this] { abort_transport(); });
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return state_ == State::closed;
  }

  std::optional<CloseRecord> close_record() const {
    std::lock_guard lock(mutex_);
    if (state_ != State::closed) return std::nullopt;
    return record_;
  }

 protected:
  enum class State { opening, open, closing, closed };

  // Stops the connection's thread; the derived stream is destroyed after.
  void stop_thread() {
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  virtual void start_open(const WebSocketUrl& url, const std::vector<tcp::endpoint>& endpoints,
                          Clock::time_point deadline, const WebSocketOpenOptions& options) = 0;
  // Ends an opening under way with OpenCancelled; later, it does nothing.
  virtual void cancel_open() = 0;
  virtual void start_close(int code, const std::string& reason) = 0;
  // Ends the TCP connection at once; the operations under way fail.
  virtual void abort_transport() = 0;
  virtual void start_write(WriteRequest* request) = 0;
  // Reading goes on after deliver() stopped it.
  virtual void resume_read() = 0;

  // On the thread running the opening, which is the only one waiting for it.
  void finish_open(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    open_error_ = error;
    open_done_ = true;
    if (!error) state_ = State::open;
  }

  // Hands `start` to the connection's thread and waits for `work` (a write
  // request or a paced batch) to be done; throws when the connection ended
  // first.
  template <class Work, class Start>
  void run_on_connection(Work& work, Start start) {
    run_on_connection(work, start, [&](std::unique_lock<std::mutex>& lock) {
      cond_.wait(lock, [&] { return work.done; });
    });
  }
  // The same, with `wait(lock)` returning once `work` is done.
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

  // Runs the batch's checkpoints, without the lock, as their messages go out.
  void wait_paced(PacedJob& job, std::unique_lock<std::mutex>& lock) {
    const PacedBinaryBatch& batch = job.batch;
    std::size_t handled = 0;
    while (true) {
      while (handled < job.checkpoints_passed) {
        const std::size_t index = batch.checkpoints[handled++];
        lock.unlock();
        batch.at_checkpoint(index);
        lock.lock();
      }
      if (job.done) return;
      cond_.wait(lock, [&] { return job.done || job.checkpoints_passed > handled; });
    }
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

  // The next message of a paced batch: waits for its time, then queues it
  // behind whatever else is being written.
  void pace_next(PacedJob* job) {
    if (job->next == job->batch.messages.size()) return finish_job(job, false);
    const auto at = job->batch.first_at + job->batch.interval * static_cast<long>(job->next);
    const auto now = Clock::now();
    if (at - now <= MAX_INLINE_PACE_WAIT) {
      // A short wait is slept here, to the absolute time: a timer would re-arm
      // the reactor's timerfd twice and wake it once more for every message.
      // Reads and other requests wait at most that long, between messages.
      if (at > now) sleep_until(at);
      return send_paced(job);
    }
    pace_timer_.expires_at(at);
    pace_timer_.async_wait([this, job](const beast::error_code& ec) {
      if (ec) return finish_job(job, true);  // cancelled: the connection ended
      send_paced(job);
    });
  }

  static void sleep_until(Clock::time_point at) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    timespec ts{static_cast<time_t>(since_epoch / 1000000000), static_cast<long>(since_epoch % 1000000000)};
    // steady_clock is CLOCK_MONOTONIC; an interrupted sleep resumes.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }

  void send_paced(PacedJob* job) {
    if (!is_open()) return finish_job(job, true);
    if (job->batch.may_send && !job->batch.may_send()) return finish_job(job, false);
    const std::string_view message = job->batch.messages[job->next];
    job->request.data = message.data();
    job->request.size = message.size();
    writes_.push_back(&job->request);
    pump_writes();
  }

  // Wakes the batch's waiting thread when the message just sent is a
  // checkpoint; its other messages cost no wake-up.
  void note_checkpoint(PacedJob* job) {
    const auto& points = job->batch.checkpoints;
    if (!job->batch.at_checkpoint || job->checkpoints_passed == points.size() ||
        points[job->checkpoints_passed] != job->next)
      return;
    std::lock_guard lock(mutex_);
    ++job->checkpoints_passed;
    cond_.notify_all();
  }

  void finish_job(PacedJob* job, bool failed) {
    std::lock_guard lock(mutex_);
    job->done = true;
    job->failed = failed;
    cond_.notify_all();
  }

  // The end of one request's write; a paced message goes on with its batch.
  void complete(WriteRequest* request, bool ok) {
    if (PacedJob* job = request->job) {
      if (!ok) return finish_job(job, true);
      if (job->batch.on_sent) job->batch.on_sent(job->next);
      note_checkpoint(job);
      ++job->next;
      return pace_next(job);
    }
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
    } else {
      pump_writes();
    }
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

  // Queues a message for recv(); false when the queue is full, and reading
  // must wait for resume_read().
  bool deliver(WebSocketMessage message) {
    std::lock_guard lock(mutex_);
    inbox_bytes_ += inbox_cost(message);
    inbox_.push_back(std::move(message));
    recv_cond_.notify_all();
    if (inbox_bytes_ < WEBSOCKET_INBOX_LIMIT_BYTES) return true;
    read_paused_ = true;
    return false;
  }

  void note_close_received(int code, std::string reason) {
    std::lock_guard lock(mutex_);
    if (record_.received) return;
    record_.received = true;
    record_.received_code = code == 0 ? CLOSE_NO_STATUS : code;
    record_.received_reason = std::move(reason);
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

  // The read loop ended: the connection is over.
  void finish_connection(const beast::error_code& ec) {
    {
      std::lock_guard lock(mutex_);
      // A close frame answered by the stream itself echoes the peer's code;
      // a message over the limit or a protocol fault is answered with a
      // close frame of its own.
      if (record_.received && !record_.sent) {
        record_.sent = true;
        record_.sent_code = record_.received_code;
      } else if (!record_.sent && ec == websocket::error::message_too_big) {
        record_.sent = true;
        record_.sent_code = CLOSE_TOO_BIG;
      } else if (!record_.sent && ec.category() == websocket::make_error_code(websocket::error::closed).category() &&
                 ec != websocket::error::closed) {
        record_.sent = true;
        record_.sent_code = 1002;
      }
      state_ = State::closed;
      cond_.notify_all();
      recv_cond_.notify_all();
    }
    // A batch waiting for its next message's time ends now.
    pace_timer_.cancel();
    fail_queued_writes();
  }

  asio::io_context io_;
  asio::steady_timer pace_timer_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable cond_;       // writes, the end
  std::condition_variable recv_cond_;  // the inbox, the end
  State state_ = State::opening;
  bool open_done_ = false;
  std::exception_ptr open_error_;
  CloseRecord record_;
  std::deque<WebSocketMessage> inbox_;
  std::size_t inbox_bytes_ = 0;
  bool read_paused_ = false;

  std::deque<WriteRequest*> writes_;
  bool writing_ = false;
};

namespace {

using PlainStream = websocket::stream<tcp::socket>;
using TlsStream = websocket::stream<asio::ssl::stream<tcp::socket>>;

std::unique_ptr<asio::ssl::context> make_tls_context() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  use_environment_trust_store(native);
  return ctx;
}

std::string tls_failure_text(SSL* ssl, const beast::error_code& ec) {
  std::string text = "TLS handshake failed: " + ec.message();
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  return text;
}

template <class Stream>
class StreamImpl final : public WebSocketConnection::Impl {
 public:
  StreamImpl() : ws_(make_stream()), timer_(io_), close_timer_(io_), watch_timer_(io_) {}
  ~StreamImpl() override { stop_thread(); }

 private:
  static constexpr bool secure = !std::is_same_v<Stream, PlainStream>;

  Stream make_stream() {
    if constexpr (secure) {
      tls_ = make_tls_context();
      return Stream(io_, *tls_);
    } else {
      return Stream(io_);
    }
  }

  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  void start_open(const WebSocketUrl& url, const std::vector<tcp::endpoint>& endpoints, Clock::time_point deadline,
                  const WebSocketOpenOptions& options) override {
    url_ = url;
    timer_.expires_at(deadline);
    timer_.async_wait([this](const beast::error_code& ec) {
      if (ec) return;
      timed_out_ = true;
      beast::error_code ignored;
      socket().close(ignored);
    });

    websocket::permessage_deflate deflate;
    deflate.client_enable = true;
    ws_.set_option(deflate);
    ws_.read_message_max(WEBSOCKET_MAX_MESSAGE_BYTES);
    ws_.set_option(websocket::stream_base::decorator(
        [this, bearer = options.bearer_token ? "Bearer " + *options.bearer_token : std::string()](
            websocket::request_type& request) {
          offer_ = std::string(request[beast::http::field::sec_websocket_extensions]);
          if (!bearer.empty()) request.set(beast::http::field::authorization, bearer);
        }));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      note_close_received(ws_.reason().code, std::string(ws_.reason().reason.c_str()));
      arm_close_deadline(close_timeout());
    });

    asio::async_connect(socket(), endpoints, [this](const beast::error_code& ec, const tcp::endpoint&) {
      if (ec) return fail_open(ConnectFailure("Connect call failed (" + url_.host + ", " + url_.port + "): " +
                                              ec.message()));
      beast::error_code ignored;
      socket().set_option(tcp::no_delay(true), ignored);
      if constexpr (secure) {
        start_tls();
      } else {
        start_handshake();
      }
    });
  }

  void cancel_open() override {
    if (opened_ || cancelled_) return;
    cancelled_ = true;
    beast::error_code ignored;
    socket().close(ignored);
  }

  void start_tls() {
    if constexpr (secure) {
      SSL* ssl = ws_.next_layer().native_handle();
      beast::error_code ec;
      asio::ip::make_address(url_.host, ec);
      const bool literal = !ec;
      if (!literal) SSL_set_tlsext_host_name(ssl, url_.host.c_str());
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      const int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str())
                             : X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), 0);
      if (ok != 1) return fail_open(ConnectFailure("TLS set-up failed for host " + url_.host));
      ws_.next_layer().async_handshake(asio::ssl::stream_base::client, [this, ssl](const beast::error_code& ec) {
        if (ec) return fail_open(ConnectFailure(tls_failure_text(ssl, ec)));
        start_handshake();
      });
    }
  }

  void start_handshake() {
    ws_.async_handshake(response_, url_.host_header(), url_.target, [this](const beast::error_code& ec) {
      if (ec) {
        const int status = response_.result_int();
        if (status != 0 && status != 101) return fail_open(InvalidStatus(status));
        if (ec.category() == websocket::make_error_code(websocket::error::closed).category() ||
            ec.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category())
          return fail_open(WebSocketError("invalid opening handshake: " + ec.message()));
        return fail_open(ConnectFailure("opening handshake failed: " + ec.message()));
      }
      if (auto fault = deflate_answer_fault(offer_, answered_extensions()))
        return fail_open(ConnectFailure("invalid permessage-deflate answer: " + *fault));
      timer_.cancel();
      response_ = {};
      opened_ = true;
      finish_open(nullptr);
      start_read();
      watch_closing();
    });
  }

  // Every Sec-WebSocket-Extensions field of the answer, as one list.
  std::string answered_extensions() const {
    std::string joined;
    const auto [first, last] = response_.equal_range(beast::http::field::sec_websocket_extensions);
    for (auto it = first; it != last; ++it) {
      if (!joined.empty()) joined += ", ";
      joined += std::string(it->value());
    }
    return joined;
  }

  template <class Error>
  void fail_open(Error error) {
    timer_.cancel();
    beast::error_code ignored;
    socket().close(ignored);
    if (cancelled_) return finish_open(std::make_exception_ptr(OpenCancelled()));
    if (timed_out_) return finish_open(std::make_exception_ptr(OpenTimeout()));
    finish_open(std::make_exception_ptr(std::move(error)));
  }

  // Reads with room for the rest of a whole message: this stream's inflater
  // corrupts its state when the end of a compressed message does not fit
  // the space given to one read (it then re-reads the closing empty block).
  void start_read() {
    const std::size_t room = WEBSOCKET_MAX_MESSAGE_BYTES + 1 - std::min(buffer_.size(), WEBSOCKET_MAX_MESSAGE_BYTES);
    read_pending_ = true;
    ws_.async_read_some(buffer_.prepare(room), [this](const beast::error_code& ec, std::size_t bytes) {
      read_pending_ = false;
      if (ec) {
        if (ec == websocket::error::closed) note_close_received(ws_.reason().code, ws_.reason().reason.c_str());
        read_ended_ = true;
        read_error_ = ec;
        return settle();
      }
      buffer_.commit(bytes);
      if (!ws_.is_message_done()) return start_read();
      WebSocketMessage message;
      message.binary = ws_.got_binary();
      message.data = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      // A full queue stops reading: TCP then holds the peer back.
      if (deliver(std::move(message))) start_read();
    });
  }

  void resume_read() override {
    if (!read_pending_ && !read_ended_ && !ended_) start_read();
  }

  void start_write(WriteRequest* request) override {
    ws_.binary(request->binary);
    // PCM does not compress: deflating it costs CPU for nothing.
    ws_.compress(!request->binary);
    ws_.async_write(asio::buffer(request->data, request->size),
                    [this](const beast::error_code& ec, std::size_t) { write_done(!ec); });
  }

  void start_close(int code, const std::string& reason) override {
    arm_close_deadline(close_timeout());
    if (!note_close_sent(code)) return;
    websocket::close_reason why(static_cast<std::uint16_t>(code));
    why.reason = reason;
    closing_ = true;
    ws_.async_close(why, [this](const beast::error_code& ec) {
      closing_ = false;
      // Without an error the closing handshake completed: the peer's close
      // frame was read here.
      if (!ec) note_close_received(ws_.reason().code, ws_.reason().reason.c_str());
      settle();
    });
  }

  static Clock::duration close_timeout() {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(WEBSOCKET_CLOSE_TIMEOUT_S));
  }

  // Once a close frame went either way the peer has `limit` to end TCP;
  // then the client ends it (RFC 6455 7.1.1), whatever is still waiting:
  // the peer's close frame, its end of TCP, or a write it does not read.
  void arm_close_deadline(Clock::duration limit) {
    if (close_deadline_armed_ || ended_) return;
    close_deadline_armed_ = true;
    close_timer_.expires_after(limit);
    close_timer_.async_wait([this](const beast::error_code& ec) {
      if (!ec) abort_transport();
    });
  }

  // The stream answers a peer's close, and fails the connection on a
  // protocol fault, inside a read, and then waits for the peer's end of TCP
  // without telling anyone: a look once a second catches that, and leaves
  // the rest of the deadline from there.
  void watch_closing() {
    watch_timer_.expires_after(std::chrono::seconds(1));
    watch_timer_.async_wait([this](const beast::error_code& ec) {
      if (ec || ended_ || close_deadline_armed_) return;
      if (!ws_.is_open()) return arm_close_deadline(close_timeout() - std::chrono::seconds(1));
      watch_closing();
    });
  }

  // Called where the connection may have ended (a read failed, a close
  // finished, the transport was dropped): it is over once no operation of
  // the stream is left under way (a read stopped by a full queue is none).
  void settle() {
    if (read_pending_ || closing_) return;
    end_transport();
  }

  void end_transport() {
    if (ended_) return;
    ended_ = true;
    close_timer_.cancel();
    watch_timer_.cancel();
    finish_connection(read_error_);
    beast::error_code ignored;
    socket().close(ignored);
  }

  void abort_transport() override {
    aborted_ = true;
    beast::error_code ignored;
    // A reset, not a FIN: a FIN would wait behind the bytes that a peer
    // which stopped reading never takes, and the peer would not learn of
    // the end.
    socket().set_option(asio::socket_base::linger(true, 0), ignored);
    socket().close(ignored);
    settle();
  }

  std::unique_ptr<asio::ssl::context> tls_;
  Stream ws_;
  asio::steady_timer timer_;
  asio::steady_timer close_timer_;
  asio::steady_timer watch_timer_;
  WebSocketUrl url_;
  std::string offer_;
  bool timed_out_ = false;
  bool cancelled_ = false;
  bool opened_ = false;
  bool closing_ = false;
  bool read_pending_ = false;
  bool read_ended_ = false;
  bool aborted_ = false;
  bool ended_ = false;
  bool close_deadline_armed_ = false;
  beast::error_code read_error_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
};

// The lookup may block in the system resolver past the opening time-out, so
// it runs on a thread of its own that is left behind when time runs out.
std::vector<tcp::endpoint> lookup_endpoints(const WebSocketUrl& url, Clock::time_point deadline,
                                           const Event* cancel) {
  // An address needs no lookup, nor a thread to wait for one.
  beast::error_code not_literal;
  const auto address = asio::ip::make_address(url.host, not_literal);
  if (!not_literal) return {tcp::endpoint(address, static_cast<unsigned short>(std::stoul(url.port)))};

  struct Shared {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    std::vector<AddressEntry> answer;
    std::string error;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host = url.host, port = url.port] {
    std::vector<AddressEntry> answer;
    std::string error;
    try {
      answer = resolve_addresses(host, port, AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP, 0);
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::lock_guard lock(shared->mutex);
    shared->answer = std::move(answer);
    shared->error = std::move(error);
    shared->done = true;
    shared->cond.notify_all();
  }).detach();
  Event::Subscription cancelled;
  if (cancel) {
    cancelled = cancel->subscribe([shared] {
      std::lock_guard lock(shared->mutex);
      shared->cond.notify_all();
    });
  }
  const auto given_up = [&] { return cancel && cancel->is_set(); };
  std::unique_lock lock(shared->mutex);
  if (!shared->cond.wait_until(lock, deadline, [&] { return shared->done || given_up(); })) throw OpenTimeout();
  if (!shared->done) throw OpenCancelled();
  if (!shared->error.empty()) throw ConnectFailure(shared->error);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : shared->answer) {
    if (entry.family != AF_INET && entry.family != AF_INET6) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), &entry.addr, entry.addrlen);
    endpoint.resize(entry.addrlen);
    endpoints.push_back(endpoint);
  }
  if (endpoints.empty()) throw ConnectFailure("No address found for " + url.host);
  return endpoints;
}

}  // namespace

WebSocketConnection::WebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketConnection::~WebSocketConnection() = default;

std::shared_ptr<WebSocketConnection> WebSocketConnection::connect(const std::string& url,
                                                                  const WebSocketOpenOptions& options) {
  const auto parsed = parse_websocket_url(url);
  if (!parsed) throw InvalidUri("Invalid WebSocket URL");
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(WEBSOCKET_OPEN_TIMEOUT_S));
  const auto endpoints = lookup_endpoints(*parsed, deadline, options.cancel);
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

void WebSocketConnection::send_binary(const void* data, std::size_t size) { impl_->send(data, size, true); }

std::size_t WebSocketConnection::send_binary_paced(const PacedBinaryBatch& batch) { return impl_->send_paced(batch); }

std::optional<WebSocketMessage> WebSocketConnection::recv(std::chrono::duration<double> timeout, const Event* wake) {
  return impl_->recv(timeout, wake);
}

void WebSocketConnection::close(int code, std::string_view reason) { impl_->close(code, reason); }

void WebSocketConnection::shutdown_transport() { impl_->shutdown_transport(); }

bool WebSocketConnection::is_closed() const { return impl_->is_closed(); }

std::optional<CloseRecord> WebSocketConnection::close_record() const { return impl_->close_record(); }

}  // namespace tirsano::common
