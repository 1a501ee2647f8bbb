#pragma once
// The PCM a streaming run recorded, as handed to saving: 16-bit signed
// little-endian samples, interleaved, either as chunks in recording order or
// as a WAV file the run wrote as it went.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tirsano::saves {

struct RecordedPcm {
  // Borrowed from the caller for the length of the save; empty when the run
  // kept no PCM (the live encoder recorded the audio instead).
  std::span<const std::string> chunks;
  std::optional<std::int64_t> sample_rate;  // frames per second
  std::optional<std::int64_t> channels;
  // A 44-byte-header PCM WAV file holding the recording (chunks empty then);
  // saving moves it into the saved session or encodes it, and removes it.
  std::optional<std::string> wav_path = std::nullopt;
  // A descriptor open on that file, for as long as the save runs: when the
  // path no longer names it (its folder renamed or removed mid-run), the
  // recording is copied from here. -1 when there is none.
  int wav_fd = -1;
  // The PCM bytes that file holds for good, as its header counts them; none:
  // read from its size.
  std::optional<std::uint64_t> wav_data_bytes = std::nullopt;
  // The live encoder ran beside the recording: the WAV file stands in for
  // the encoder's file, and is saved as it is, never encoded, when that file
  // is not the session's audio (the mode then names none). It is not the
  // run's audio data for the transcript's alignment either.
  bool beside_live_encoder = false;
  // Why the encoder's file is not known whole, in words following "the
  // encoder"; none when it is known good. The mode may still have named
  // that file, when it holds the most.
  std::optional<std::string> live_encoder_fault = std::nullopt;
  // A descriptor open on the live encoder's file, which
  // TIRSANO_STREAMED_AUDIO_PATH names: when that path no longer names it,
  // the file is copied from here. -1 when there is none.
  int live_fd = -1;
  // The live encoder's file's path: when the mode names none (it is not the
  // session's audio), the save removes it while it names that file.
  std::optional<std::string> live_path = std::nullopt;
  // The WAV file lacks audio the run recorded (it reached the largest size
  // a WAV file can have, or a write failed).
  bool wav_incomplete = false;
};

}  // namespace tirsano::saves
