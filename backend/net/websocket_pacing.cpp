#include "net/websocket_pacing.h"

#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

namespace tirsano::net {

using Clock = std::chrono::steady_clock;

// How far the schedule may fall behind before it starts anew from now: a
// slow write is made up for, a machine that slept or a stopped process is
// not rushed out at once (a real-time peer may refuse audio far ahead).
constexpr auto MAX_LATE = std::chrono::milliseconds(200);

PacedSender::PacedSender(boost::asio::io_context& io, std::mutex& mutex, std::condition_variable& cond,
                         std::function<bool()> is_open, std::function<void(WriteRequest*)> write)
    : io_(io), mutex_(mutex), cond_(cond), is_open_(std::move(is_open)), write_(std::move(write)) {}

void PacedSender::start(PacedRun* run) { pace(run); }

bool PacedSender::stopped(PacedRun* run) {
  std::lock_guard lock(mutex_);
  return run->stop;
}

// The next message: at once when its time has come, else once the
// connection's thread finds it due.
void PacedSender::pace(PacedRun* run) {
  if (run->next == run->batch.messages.size() || stopped(run)) return finish(run, false);
  const auto at = due_time(*run, run->next);
  const auto now = Clock::now();
  if (at <= now) {
    if (now - at > MAX_LATE) run->late_shift += now - at;
    return send(run);
  }
  waiting_ = run;
  due_at_ = at;
}

void PacedSender::due() {
  if (!waiting_ || Clock::now() < *due_at_) return;
  PacedRun* run = std::exchange(waiting_, nullptr);
  due_at_.reset();
  if (stopped(run)) return finish(run, false);
  send(run);
}

void PacedSender::end_wait(std::uint64_t serial, bool failed) {
  if (!waiting_ || waiting_->serial != serial) return;
  PacedRun* run = std::exchange(waiting_, nullptr);
  due_at_.reset();
  finish(run, failed);
}

void PacedSender::send(PacedRun* run) {
  if (!is_open_()) return finish(run, true);
  if (run->batch.may_send && !run->batch.may_send()) return finish(run, false);
  const std::string_view message = run->batch.messages[run->next];
  run->request.data = message.data();
  run->request.size = message.size();
  if (!run->batch.tags.empty()) run->request.tag = run->batch.tags[run->next];
  write_(&run->request);
}

void PacedSender::written(PacedRun* run, bool ok) {
  if (!ok) return finish(run, true);
  if (run->batch.on_sent) run->batch.on_sent(run->next);
  note_checkpoint(run);
  ++run->next;
  pace(run);
}

// Wakes the sending thread when the message just sent is a checkpoint; the
// batch's other messages cost it no wake-up.
void PacedSender::note_checkpoint(PacedRun* run) {
  const auto& points = run->batch.checkpoints;
  if (!run->batch.at_checkpoint) return;
  std::lock_guard lock(mutex_);
  if (run->checkpoints_passed == points.size() || points[run->checkpoints_passed] != run->next) return;
  ++run->checkpoints_passed;
  cond_.notify_all();
}

void PacedSender::finish(PacedRun* run, bool failed) {
  std::lock_guard lock(mutex_);
  run->done = true;
  run->failed = failed;
  cond_.notify_all();
}

void PacedSender::connection_ended() {
  if (waiting_) end_wait(waiting_->serial, true);
}

void PacedSender::wait(PacedRun& run, std::unique_lock<std::mutex>& lock) {
  const PacedBinaryBatch& batch = run.batch;
  std::size_t handled = 0;
  std::exception_ptr error;
  while (true) {
    while (!error && handled < run.checkpoints_passed) {
      const std::size_t index = batch.checkpoints[handled++];
      lock.unlock();
      try {
        batch.at_checkpoint(index);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      if (error) {
        // The connection's thread still holds the run: it ends it at the
        // next message, or now when it is waiting for one.
        run.stop = true;
        boost::asio::post(io_, [this, serial = run.serial] { end_wait(serial, false); });
      }
    }
    if (run.done) break;
    cond_.wait(lock, [&] { return run.done || (!error && run.checkpoints_passed > handled); });
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace tirsano::net
