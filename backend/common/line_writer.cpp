#include "common/line_writer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <utility>

namespace tirsano::common {
namespace {

using Clock = std::chrono::steady_clock;

int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

LineWriter::LineWriter(int fd, Patience patience, std::function<std::string(std::uint64_t)> drop_notice)
    : fd_(fd), patience_(patience), drop_notice_(std::move(drop_notice)) {}

void LineWriter::stop_holding() { patience_.store(Patience::brief); }

void LineWriter::reset(int fd, Patience patience) {
  std::lock_guard lock(mutex_);
  fd_ = fd;
  patience_.store(patience);
  started_rest_.clear();
  dropped_ = 0;
  turnless_drops_.store(0);
  lagging_ = false;
}

std::uint64_t LineWriter::take_dropped() {
  std::lock_guard lock(mutex_);
  count_turnless_drops();
  return std::exchange(dropped_, 0);
}

void LineWriter::count_turnless_drops() { dropped_ += turnless_drops_.exchange(0); }

bool LineWriter::take_turn(std::unique_lock<std::timed_mutex>& lock, const LongerWait& longer) {
  // While lines hold, a line waits for its turn as long as it takes, as it
  // would for room; a release lets it go on as below.
  while (patience_.load() == Patience::hold) {
    if (lock.try_lock_for(HOLD_RECHECK)) return true;
  }
  const Clock::time_point brief_end = Clock::now() + ROOM_WAIT;
  for (;;) {
    const bool waiting_longer = longer.until && !(longer.cancel && longer.cancel->is_set());
    const Clock::time_point end = waiting_longer ? std::max(brief_end, *longer.until) : brief_end;
    const Clock::time_point now = Clock::now();
    if (now >= end) return lock.try_lock();
    // A longer wait looks again for its cancel.
    if (lock.try_lock_until(std::min(end, now + HOLD_RECHECK))) return true;
  }
}

LineWriter::Room LineWriter::wait_for_room(const RoomWait& wait) {
  // A reader that let the last wait run out is not waited for again until
  // it makes room: one stalled reader costs one wait, not one a line.
  Clock::time_point brief_end =
      Clock::now() + (lagging_ && !wait.despite_lag ? Clock::duration::zero() : ROOM_WAIT);
  const int recheck_ms = static_cast<int>(HOLD_RECHECK.count());
  for (;;) {
    const bool holding = patience_.load() == Patience::hold;
    const LongerWait& longer = wait.longer;
    const bool waiting_longer = longer.until && !(longer.cancel && longer.cancel->is_set());
    const Clock::time_point end = waiting_longer ? std::max(brief_end, *longer.until) : brief_end;
    // A holding wait looks again for a release, a longer one for a cancel.
    const int timeout_ms =
        holding ? recheck_ms : waiting_longer ? std::min(ms_until(end), recheck_ms) : ms_until(end);
    pollfd p{fd_, POLLOUT, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) {
      if (p.revents & POLLNVAL) return Room::closed;
      // Room, or an error (the reader closed the pipe) that write reports.
      lagging_ = false;
      return Room::yes;
    }
    if (n < 0 && errno != EINTR) {
      // Not known to have room: a holding writer keeps waiting.
      if (!holding) {
        lagging_ = true;
        return Room::no;
      }
      std::this_thread::sleep_for(HOLD_RECHECK);
    }
    if (holding) {
      // Released while waiting: the reader has already had its brief time.
      if (patience_.load() != Patience::hold) brief_end = Clock::now();
      continue;
    }
    if (Clock::now() >= end) {
      lagging_ = true;
      return Room::no;
    }
  }
}

LineWriter::Room LineWriter::write_pieces(std::string_view data, std::size_t& written, const RoomWait& wait) {
  while (written < data.size()) {
    const Room room = wait_for_room(wait);
    if (room != Room::yes) return room;
    // At most PIPE_BUF: a pipe with room takes it whole without waiting.
    const std::size_t piece = std::min<std::size_t>(PIPE_BUF, data.size() - written);
    const ssize_t n = ::write(fd_, data.data() + written, piece);
    if (n < 0) {
      // Another holder of the descriptor may have made it non-blocking.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Room::closed;
    }
    written += static_cast<std::size_t>(n);
  }
  return Room::yes;
}

bool LineWriter::finish_started(const RoomWait& wait) {
  if (started_rest_.empty()) return true;
  std::size_t written = 0;
  const Room room = write_pieces(started_rest_, written, wait);
  // A reader that closed the pipe reads nothing more: nothing to keep.
  if (room == Room::closed) started_rest_.clear();
  started_rest_.erase(0, written);
  return started_rest_.empty();
}

LineWriter::Outcome LineWriter::write_line(std::string_view line, const LongerWait& longer) {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!take_turn(lock, longer)) {
    turnless_drops_.fetch_add(1);
    return Outcome::dropped;
  }
  count_turnless_drops();
  const RoomWait wait{false, longer};
  if (!finish_started(wait)) {
    ++dropped_;
    return Outcome::dropped;
  }
  std::string data;
  const bool with_notice = dropped_ > 0 && drop_notice_;
  if (with_notice) {
    data = drop_notice_(dropped_);
    data += '\n';
  }
  data.append(line);
  data += '\n';
  std::size_t written = 0;
  const Room room = write_pieces(data, written, wait);
  if (room == Room::closed) return Outcome::failed;
  if (written == 0) {
    ++dropped_;
    return Outcome::dropped;
  }
  if (with_notice) dropped_ = 0;
  if (room == Room::yes) return Outcome::written;
  started_rest_.assign(data, written, std::string::npos);
  return Outcome::started;
}

void LineWriter::finish() {
  std::lock_guard lock(mutex_);
  count_turnless_drops();
  const RoomWait wait{.despite_lag = true, .longer = {}};
  if (!finish_started(wait) || dropped_ == 0 || !drop_notice_) return;
  std::string data = drop_notice_(dropped_);
  data += '\n';
  std::size_t written = 0;
  if (write_pieces(data, written, wait) == Room::yes) dropped_ = 0;
}

}  // namespace tirsano::common
