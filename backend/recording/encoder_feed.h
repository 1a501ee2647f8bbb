#pragma once
// The live encoder's input, fed so that it never holds a sender. A chunk
// goes straight into the pipe when nothing waits before it; what the pipe
// cannot take now waits in a queue in memory (about 30 s of audio) that a
// writer thread of the feed's own moves into the pipe as the encoder makes
// room, so a capture backlog delivered at once is encoded whole. Only a
// queue that fills (an encoder that stopped taking input) or an encoder
// that is gone ends the feed, for good: the queue is dropped and nothing is
// written after it, so the encoded file holds a whole stretch from the
// start and lacks the rest; the run's WAV recording is there for that.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/child_process.h"
#include "common/pcm_sink.h"
#include "common/threads.h"

namespace tirsano::recording {

class EncoderFeed final : public common::PcmSink {
 public:
  using Clock = std::chrono::steady_clock;

  // `bytes_per_second` of the PCM, to size the queue and to tell where in
  // the audio the feed ended. Throws std::system_error when the writer
  // cannot be started.
  EncoderFeed(std::shared_ptr<common::ChildProcess> encoder, std::int64_t bytes_per_second);
  // Drops what is queued; the writer closes the pipe and ends on its own.
  ~EncoderFeed() override;
  EncoderFeed(const EncoderFeed&) = delete;
  EncoderFeed& operator=(const EncoderFeed&) = delete;

  // The pipe's size for a stream of `bytes_per_second`: about two seconds
  // of audio, so an encoder that is briefly slow costs no wake-up of the
  // writer, within what a pipe may hold without privileges.
  static std::size_t pipe_bytes(std::int64_t bytes_per_second);
  // The most the queue holds: about 30 s of audio, and never more than a
  // bound in bytes, whatever the rate and channel count.
  static std::size_t queue_bytes(std::int64_t bytes_per_second);

  // Thread-safe, never waits on the encoder. Once the feed ended or is
  // closing, `pcm` is dropped. The end is said once on standard error.
  void append(std::string_view pcm) override;
  // Until `deadline` or `cancel`: the queue has room for `bytes`, or the
  // feed ended (true then).
  bool wait_for_room(std::size_t bytes, Clock::time_point deadline, const common::Event* cancel = nullptr) override;
  // Ends the feed when the encoder exited while it was still being fed.
  void check_exit();
  // Ends the input: what is queued still goes into the pipe as the encoder
  // takes it, until `deadline` or `cancel`; then the pipe is closed, so
  // that the encoder finishes its file. True when every chunk taken
  // reached the pipe. False after an earlier end (see fault()) or when the
  // deadline or the cancel cut the drain short (the rest is dropped, and
  // fault() has nothing to say about it: the caller knows why).
  bool close(Clock::time_point deadline, const common::Event* cancel = nullptr);
  // What went wrong, worded to follow "the encoder" ("fell behind at 3.2 s
  // of audio: its input was full"); none while every chunk was taken. Ask
  // before ending the encoder: an exit status it has by then is told.
  std::optional<std::string> fault() const;
  // The audio the encoder's input took, in seconds: what its file can hold.
  double taken_seconds() const;
  // Bytes of PCM it took into its pipe, and while it goes on, into its
  // queue: what its file holds once what is queued is written.
  std::int64_t fed_bytes() const;
  // Takes no more audio (what is queued still goes in, and a close still
  // finishes the file): the recording stopped. Returns fed_bytes(), which
  // stays so.
  std::int64_t seal();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tirsano::recording
