#pragma once
// The live encoder's input, fed so that it never holds a sender: each chunk
// goes into the pipe in one write that never waits. The first chunk the
// encoder cannot take whole (its pipe full, a part of it written, the
// encoder gone) ends the feed for good. Nothing is written after that
// chunk, so a chunk written in part can only be the last bytes of the
// stream and never shifts the frames of what follows; the encoded file then
// lacks audio, and the run's WAV recording stands in for it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/child_process.h"
#include "common/pcm_sink.h"

namespace tirsano::common {

class EncoderFeed final : public PcmSink {
 public:
  // `bytes_per_second` of the PCM, to tell where in the audio the feed ended.
  EncoderFeed(std::shared_ptr<ChildProcess> encoder, std::int64_t bytes_per_second);

  // The pipe's size for a stream of `bytes_per_second`: about two seconds
  // of audio, so an encoder that is briefly slow loses nothing, within what
  // a pipe may hold without privileges.
  static std::size_t pipe_bytes(std::int64_t bytes_per_second);

  // Thread-safe, never waits. Once the feed ended, `pcm` is dropped. The
  // end is said once on standard error.
  void append(std::string_view pcm) override;
  // Ends the feed when the encoder exited while it was still being fed.
  void check_exit();
  // Ends the input, so that the encoder finishes its file.
  void close();
  // What went wrong, worded to follow "the encoder" ("fell behind at 3.2 s
  // of audio: its input was full"); none while every chunk was taken. Ask before ending
  // the encoder: an exit status it has by then is told.
  std::optional<std::string> fault() const;

 private:
  enum class End { none, full, gone, closed };
  // The line to say, the first time only.
  std::optional<std::string> end_locked(End how);
  std::optional<std::string> fault_locked() const;

  const std::shared_ptr<ChildProcess> encoder_;
  const std::int64_t bytes_per_second_;
  mutable std::mutex mutex_;
  std::int64_t taken_bytes_ = 0;
  End end_ = End::none;
};

}  // namespace tirsano::common
