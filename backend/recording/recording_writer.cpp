#include "recording/recording_writer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ratio>

namespace tirsano::recording {
namespace {

// How long a take or a wait for room lasts before the writer looks at its
// own state again; a store's writer also takes what came each step.
constexpr std::chrono::milliseconds kStep{100};
// After a later stop, or at a deadline that had passed already, the writer
// still gets this long to put what it holds into a sink that takes it at
// once (a healthy disk) and end the file: only a write the disk holds is
// abandoned.
constexpr std::chrono::milliseconds kEndGrace{500};
// Of the time left at the stop, the share the writer may wait for a sink's
// room (the live encoder's queue); the rest is for writing without waiting.
using RoomWaitShare = std::ratio<3, 4>;

}  // namespace

struct RecordingWriter::State {
  State(std::shared_ptr<common::PcmSink> s, std::shared_ptr<RecordingSource> src, std::function<void()> end)
      : sink(std::move(s)), source(std::move(src)), at_end(std::move(end)) {}

  const std::shared_ptr<common::PcmSink> sink;
  std::shared_ptr<RecordingSource> source;  // under `mutex`; dropped at the end
  const std::function<void()> at_end;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  Clock::time_point room_until = Clock::time_point::max();
  std::atomic<bool> abandoned{false};
  common::Event no_more_waits;  // a later stop, or abandoned
  std::atomic<std::int64_t> written{0};

  Clock::time_point room_limit() {
    std::lock_guard lock(mutex);
    return room_until;
  }

  // Waits for the sink's room while the source can keep what comes after;
  // past that the chunk goes in anyway, and a sink without room (the live
  // encoder) drops it and says so, while the others take it.
  void wait_for_room(RecordingSource& from, std::size_t bytes) {
    while (!abandoned.load() && !no_more_waits.is_set()) {
      const Clock::time_point limit = room_limit();
      if (sink->wait_for_room(bytes, std::min(Clock::now() + kStep, limit), &no_more_waits)) return;
      if (Clock::now() >= limit || !from.can_hold_unwritten()) return;
    }
  }

  void run() {
    std::shared_ptr<RecordingSource> from;
    {
      std::lock_guard lock(mutex);
      from = source;
    }
    while (!abandoned.load()) {
      const RecordingSource::Taken taken = from->take_for_recording(Clock::now() + kStep);
      if (taken.ended) break;
      if (!taken.pcm) continue;
      wait_for_room(*from, taken.pcm->size());
      if (abandoned.load()) break;
      try {
        sink->append(*taken.pcm);
        written.fetch_add(static_cast<std::int64_t>(taken.pcm->size()));
      } catch (...) {
      }
    }
    if (!abandoned.load() && at_end) {
      try {
        at_end();
      } catch (...) {
      }
    }
    std::lock_guard lock(mutex);
    source.reset();  // the source may hold its writer
    done = true;
    ended.notify_all();
  }
};

RecordingWriter::RecordingWriter(std::shared_ptr<common::PcmSink> sink, std::shared_ptr<RecordingSource> source,
                                 std::function<void()> at_end)
    : state_(std::make_shared<State>(std::move(sink), std::move(source), std::move(at_end))) {
  common::start_background_thread("audio-recorder", [state = state_] { state->run(); });
}

RecordingWriter::~RecordingWriter() {
  state_->abandoned.store(true);
  state_->no_more_waits.set();
}

bool RecordingWriter::finish(Clock::time_point deadline, const common::Event* cancel) {
  State& s = *state_;
  std::shared_ptr<RecordingSource> source;
  {
    std::lock_guard lock(s.mutex);
    source = s.source;
    const Clock::time_point now = Clock::now();
    s.room_until = deadline > now ? now + (deadline - now) * RoomWaitShare::num / RoomWaitShare::den : now;
  }
  if (source) source->end_recording_input();
  source.reset();
  common::Event::Subscription later_stop;
  if (cancel) {
    later_stop = cancel->subscribe([state = state_] {
      state->no_more_waits.set();
      std::lock_guard lock(state->mutex);
      state->ended.notify_all();
    });
  }
  const Clock::time_point grace_end = Clock::now() + kEndGrace;
  std::unique_lock lock(s.mutex);
  std::optional<Clock::time_point> cut;
  while (!s.done) {
    const Clock::time_point now = Clock::now();
    if (!cut && cancel && cancel->is_set()) cut = std::min(deadline, now + kEndGrace);
    // A writer with nothing left to write but its end is never abandoned.
    const Clock::time_point until = std::max(cut ? *cut : deadline, grace_end);
    if (now >= until) break;
    s.ended.wait_until(lock, until);
  }
  if (s.done) return true;
  lock.unlock();
  s.abandoned.store(true);
  s.no_more_waits.set();
  return false;
}

std::int64_t RecordingWriter::written_bytes() const { return state_->written.load(); }

}  // namespace tirsano::recording
