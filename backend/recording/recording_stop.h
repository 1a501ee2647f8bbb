#pragma once
// Where the run's recording stopped: one fact, whatever stopped it (its
// writer held past what its source keeps, a full disk, a failed write, a
// WAV file's largest size, the save-room watch). The first cause sets it,
// sealing the recording where it stands, so the length it tells is what
// the saved file holds: never what was offered, held in a write or
// gathered for a flush. The capture store, the loss teller, the stop's
// lines and the save read it; once it is set, no line calls lost audio
// "in the recording".
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tirsano::recording {

class RecordingStop {
 public:
  // Seals the recording and returns the bytes of PCM it holds for good.
  // `write_gathered`: on the writer's own thread, what is gathered is
  // written first.
  using Seal = std::function<std::int64_t(bool write_gathered)>;
  // The line that tells the stop, given the seconds the recording holds;
  // empty: nothing is told. It may be told after stop() returned, on
  // another thread (see settle()): it holds what it tells.
  using Line = std::function<std::string(double seconds)>;

  explicit RecordingStop(std::int64_t bytes_per_second);
  RecordingStop(const RecordingStop&) = delete;
  RecordingStop& operator=(const RecordingStop&) = delete;

  // What the recording is; set before its audio flows. None: it holds
  // nothing to seal (0 bytes).
  void set_seal(Seal seal);
  // Runs `listener` once the recording stopped (at once when it has),
  // before its seal: from the stop on no audio goes in, whatever the seal
  // still writes. Listeners run on the stopping thread, with no lock of
  // this object held.
  void on_stop(std::function<void()> listener);

  // Stops the recording for good unless a cause came first: tells the
  // listeners, seals it, then tells `line`. True the first time. Safe from
  // any thread; never waits for a write unless `write_gathered`.
  bool stop(const Line& line, bool write_gathered = false);
  // The run's stop needs the length now: a seal still writing (a disk that
  // holds it) is given up, the recording sealed where its file stands, and
  // the stop told with that. Never waits for a write.
  void settle();

  bool stopped() const;
  // What the recording holds once stopped and sealed; none before, and
  // while a seal that writes is still under way (see settle()).
  std::optional<std::int64_t> held_bytes() const;
  double seconds(std::int64_t bytes) const;

 private:
  enum class State { recording, stopping, stopped };

  // Sets the fact unless a settle or the seal set it first; then tells it.
  void sealed_at(std::int64_t held);

  const std::int64_t bytes_per_second_;
  mutable std::mutex mutex_;
  Seal seal_;
  State state_ = State::recording;
  std::int64_t held_ = 0;
  Line line_;  // the first cause's
  std::vector<std::function<void()>> listeners_;
};

}  // namespace tirsano::recording
