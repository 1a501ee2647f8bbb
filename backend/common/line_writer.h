#pragma once
// Whole lines to a descriptor whose reader may stop reading (a pipe to the
// desktop shell), without ever blocking in write(2) and without O_NONBLOCK,
// which would change the descriptor for the terminal or shell sharing it.
// Each write is of at most PIPE_BUF bytes and comes after poll() found room:
// a pipe takes such a write whole, at once.
//
// A line whose first piece finds no room is dropped whole and counted. A
// line that ran out of room after its first piece is never left cut: its
// rest is kept and written before any later line, and later lines are
// dropped until then, so the reader never sees two lines run together.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/threads.h"

namespace tirsano::common {

// For a line the reader must have: once lines wait only briefly, it still
// waits for room up to `until` (none: as briefly as any line), unless
// `cancel` is set first.
struct LongerWait {
  std::optional<std::chrono::steady_clock::time_point> until;
  const Event* cancel = nullptr;
};

class LineWriter {
 public:
  enum class Outcome {
    written,  // whole
    started,  // in part: the rest is kept, to be written before any later line
    dropped,  // no room: nothing of it was written
    failed,   // the descriptor refused it (the reader closed it)
  };
  // How long a line waits for the reader to make room.
  enum class Patience {
    hold,   // as long as it takes: the reader sets the pace
    brief,  // ROOM_WAIT, and not at all while the reader is known to lag
  };

  static constexpr std::chrono::milliseconds ROOM_WAIT{100};
  // How often a holding wait looks whether it still must hold.
  static constexpr std::chrono::milliseconds HOLD_RECHECK{50};

  // `drop_notice`, when given, makes the line written ahead of the first
  // line that gets through after drops, from the number dropped.
  LineWriter(int fd, Patience patience, std::function<std::string(std::uint64_t)> drop_notice = {});

  // Writes `line` and a line feed. Safe from any thread. A line waits for
  // another one's turn as it would wait for room: one that waits longer
  // for the reader holds no other line past that line's own wait.
  Outcome write_line(std::string_view line, const LongerWait& longer = {});
  // From now on lines wait only briefly; a writer waiting for room notices
  // within HOLD_RECHECK. Safe from any thread.
  void stop_holding();
  // Lines dropped that no notice told yet; the count starts again at zero.
  std::uint64_t take_dropped();
  // For the end of the process: the rest of a started line and the drop
  // notice, each given one brief wait even while the reader lags.
  void finish();

  // Test seam: the writer on another descriptor, its state new.
  void reset(int fd, Patience patience);

 private:
  enum class Room { yes, no, closed };
  // What one write waits for beyond the writer's patience.
  struct RoomWait {
    bool despite_lag = false;  // one brief wait even while the reader is known to lag
    LongerWait longer;
  };
  // Takes the writer's turn within the wait a line has for room; false
  // when it did not come by then (the line is dropped).
  bool take_turn(std::unique_lock<std::timed_mutex>& lock, const LongerWait& longer);
  // Counts into `dropped_` the lines dropped without the turn. With the turn.
  void count_turnless_drops();
  Room wait_for_room(const RoomWait& wait);
  // Writes `data` from `written` on while there is room.
  Room write_pieces(std::string_view data, std::size_t& written, const RoomWait& wait);
  // Writes the rest of a started line; true when nothing is left of it.
  bool finish_started(const RoomWait& wait);

  std::timed_mutex mutex_;
  int fd_;
  std::atomic<Patience> patience_;
  const std::function<std::string(std::uint64_t)> drop_notice_;
  std::string started_rest_;
  std::uint64_t dropped_ = 0;
  std::atomic<std::uint64_t> turnless_drops_{0};  // dropped waiting for the turn
  bool lagging_ = false;  // the last wait found no room
};

}  // namespace tirsano::common
