#include "recording/encoder_feed.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "common/byte_queue.h"
#include "common/output.h"

namespace tirsano::recording {
namespace {

constexpr double PIPE_SECONDS = 2.0;
constexpr std::size_t MIN_PIPE_BYTES = 64 * 1024;    // the system's default
constexpr std::size_t MAX_PIPE_BYTES = 1024 * 1024;  // the unprivileged limit
constexpr double QUEUE_SECONDS = 30.0;
// 30 s of 48 kHz audio in 8 channels is 23 MB; a wider or faster stream
// gets less time rather than more memory.
constexpr std::size_t MAX_QUEUE_BYTES = 32 * 1024 * 1024;
constexpr std::size_t QUEUE_BLOCK_BYTES = 64 * 1024;
// How long the writer waits for room at a time before it looks at the
// feed again: how soon it sees an end while the encoder takes nothing.
constexpr std::chrono::milliseconds ROOM_WAIT{20};

std::size_t seconds_of(double seconds, std::int64_t bytes_per_second, std::size_t least, std::size_t most) {
  const double wanted = seconds * static_cast<double>(std::max<std::int64_t>(0, bytes_per_second));
  if (wanted >= static_cast<double>(most)) return most;
  return std::max(least, static_cast<std::size_t>(wanted));
}

void say(const std::optional<std::string>& line) {
  if (line) common::write_stderr_line(*line);
}

// full: the queue had no room; gone: the encoder took no more; cut: a close
// was cut short, or the feed went away unclosed.
enum class End { none, full, gone, cut, closed };

}  // namespace

struct EncoderFeed::State {
  State(std::shared_ptr<common::ChildProcess> child, std::int64_t bps)
      : encoder(std::move(child)), bytes_per_second(std::max<std::int64_t>(1, bps)), queue_limit(queue_bytes(bps)) {}

  const std::shared_ptr<common::ChildProcess> encoder;
  const std::int64_t bytes_per_second;
  const std::size_t queue_limit;
  std::mutex mutex;
  std::condition_variable wake;  // the writer: audio queued, a close, an end
  std::condition_variable done;  // a close: the writer closed the pipe
  std::condition_variable room;  // the writer took from the queue, or an end
  common::ByteQueue queue{QUEUE_BLOCK_BYTES};
  std::int64_t taken_bytes = 0;  // written into the pipe
  End end = End::none;
  bool closing = false;
  bool sealed = false;  // takes no more audio
  bool pipe_closed = false;

  std::optional<std::string> fault_locked() const {
    char at[64];
    std::snprintf(at, sizeof at, " at %.1f s of audio",
                  static_cast<double>(taken_bytes) / static_cast<double>(bytes_per_second));
    switch (end) {
      case End::none:
      case End::cut:
      case End::closed:
        return std::nullopt;
      case End::full:
        return std::string("fell behind") + at + ": its input was full";
      case End::gone:
        if (const auto status = encoder->poll()) return common::describe_exit_status(*status, true) + at;
        return std::string("stopped reading its input") + at;
    }
    return std::nullopt;
  }

  // Nothing more goes in; the writer drops what is queued and closes the
  // pipe. The line to say, the first time only.
  std::optional<std::string> end_locked(End how) {
    if (end != End::none) return std::nullopt;
    end = how;
    wake.notify_one();
    room.notify_all();
    if (how != End::full && how != End::gone) return std::nullopt;
    return "[warn] live audio encoder " + *fault_locked() + "; it is fed no more audio";
  }

  // The writer: drains the queue as the pipe has room, and closes the pipe
  // once the feed ended or what a close left is written. Only this thread
  // takes from the queue, drops it or closes the pipe, and senders write
  // into the pipe only while nothing is queued: so it writes and waits for
  // room without the lock, and holds no sender.
  void run_writer() {
    std::unique_lock lock(mutex);
    while (true) {
      wake.wait(lock, [&] { return !queue.empty() || closing || end != End::none; });
      if (end != End::none) break;
      if (queue.empty()) {  // closing, and everything is in the pipe
        end = End::closed;
        break;
      }
      // Stays in place while senders push more.
      const std::string_view front = queue.front();
      lock.unlock();
      std::size_t written = 0;
      const common::StdinWrite result = encoder->try_write_stdin(front, &written);
      lock.lock();
      taken_bytes += static_cast<std::int64_t>(written);
      queue.pop(written);
      if (written > 0) room.notify_all();
      if (result == common::StdinWrite::closed) {
        const std::optional<std::string> line = end_locked(End::gone);
        lock.unlock();
        say(line);
        lock.lock();
      } else if (result != common::StdinWrite::taken && end == End::none) {
        lock.unlock();
        encoder->wait_stdin_room(ROOM_WAIT);
        lock.lock();
      }
    }
    queue.clear();
    lock.unlock();
    encoder->close_stdin();
    lock.lock();
    pipe_closed = true;
    done.notify_all();
  }
};

EncoderFeed::EncoderFeed(std::shared_ptr<common::ChildProcess> encoder, std::int64_t bytes_per_second)
    : state_(std::make_shared<State>(std::move(encoder), bytes_per_second)) {
  common::start_background_thread("encoder-feed", [state = state_] { state->run_writer(); });
}

EncoderFeed::~EncoderFeed() {
  std::lock_guard lock(state_->mutex);
  (void)state_->end_locked(End::cut);
}

std::size_t EncoderFeed::pipe_bytes(std::int64_t bytes_per_second) {
  return seconds_of(PIPE_SECONDS, bytes_per_second, MIN_PIPE_BYTES, MAX_PIPE_BYTES);
}

std::size_t EncoderFeed::queue_bytes(std::int64_t bytes_per_second) {
  return seconds_of(QUEUE_SECONDS, bytes_per_second, QUEUE_BLOCK_BYTES, MAX_QUEUE_BYTES);
}

void EncoderFeed::append(std::string_view pcm) {
  State& s = *state_;
  std::optional<std::string> line;
  {
    std::lock_guard lock(s.mutex);
    if (s.end != End::none || s.closing || s.sealed) return;
    if (s.queue.empty()) {
      std::size_t written = 0;
      const common::StdinWrite result = s.encoder->try_write_stdin(pcm, &written);
      s.taken_bytes += static_cast<std::int64_t>(written);
      pcm.remove_prefix(written);
      if (result == common::StdinWrite::taken) return;
      if (result == common::StdinWrite::closed) line = s.end_locked(End::gone);
    }
    if (s.end == End::none) {
      if (s.queue.size() + pcm.size() > s.queue_limit) {
        line = s.end_locked(End::full);
      } else {
        if (s.queue.empty()) s.wake.notify_one();
        s.queue.push(pcm);
      }
    }
  }
  say(line);
}

bool EncoderFeed::wait_for_room(std::size_t bytes, Clock::time_point deadline, const common::Event* cancel) {
  State& s = *state_;
  const auto room = [&] { return s.end != End::none || s.closing || s.queue.size() + bytes <= s.queue_limit; };
  {
    // The common case, a chunk at a time: no subscription to make.
    std::lock_guard lock(s.mutex);
    if (room()) return true;
  }
  common::Event::Subscription cancelled;
  if (cancel) {
    cancelled = cancel->subscribe([&s] {
      std::lock_guard lock(s.mutex);
      s.room.notify_all();
    });
  }
  std::unique_lock lock(s.mutex);
  (void)s.room.wait_until(lock, deadline, [&] { return room() || (cancel && cancel->is_set()); });
  return room();
}

void EncoderFeed::check_exit() {
  State& s = *state_;
  std::optional<std::string> line;
  {
    std::lock_guard lock(s.mutex);
    if (s.end == End::none && s.encoder->poll()) line = s.end_locked(End::gone);
  }
  say(line);
}

bool EncoderFeed::close(Clock::time_point deadline, const common::Event* cancel) {
  State& s = *state_;
  // Made before the lock is taken: a set() on another thread runs the
  // callback, which takes the lock, while it holds the event's own.
  common::Event::Subscription woken;
  if (cancel) woken = cancel->subscribe([state = state_] {
    std::lock_guard lock(state->mutex);
    state->done.notify_all();
  });
  std::unique_lock lock(s.mutex);
  s.closing = true;
  s.wake.notify_one();
  while (!s.pipe_closed) {
    if ((cancel && cancel->is_set()) || Clock::now() >= deadline) {
      // The rest is dropped; the writer closes the pipe on its own.
      (void)s.end_locked(End::cut);
      break;
    }
    s.done.wait_until(lock, deadline);
  }
  return s.end == End::closed;
}

std::optional<std::string> EncoderFeed::fault() const {
  std::lock_guard lock(state_->mutex);
  return state_->fault_locked();
}

double EncoderFeed::taken_seconds() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<double>(state_->taken_bytes) / static_cast<double>(state_->bytes_per_second);
}

std::int64_t EncoderFeed::fed_bytes() const {
  std::lock_guard lock(state_->mutex);
  const bool going_on = state_->end == End::none || state_->end == End::closed;
  return state_->taken_bytes + (going_on ? static_cast<std::int64_t>(state_->queue.size()) : 0);
}

std::int64_t EncoderFeed::seal() {
  {
    std::lock_guard lock(state_->mutex);
    state_->sealed = true;
  }
  return fed_bytes();
}

}  // namespace tirsano::recording
