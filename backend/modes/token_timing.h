#pragma once
// Puts provider token times on the run's one session timeline and numbers
// speakers run-wide. The provider restarts both at every connection; captions
// and the saved transcript must read as one session across reconnects.
//
// Two paths, fixed per run: with the audio clock, each connection is marked
// on the clock and provider times are moved to that mark less a one-time
// decoder-bias estimate; without it, each connection gets an offset that two
// one-time calibrations refine. The two streaming modes differ only in small
// rules of the fallback path, which `TokenTimingPolicy` carries.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_output.h"
#include "engine/audio_skips.h"
#include "engine/timekeeper_client.h"

namespace tirsano::modes {

using common::ordered_json;

struct TokenTimingPolicy {
  // Whether the recorded audio is measured at all (transcription: the
  // recording is held in memory; translation: --record-audio is given).
  bool measure_recording = false;
  // Unmeasured audio reads 0 for the initial correction (transcription) or
  // the last token end (translation).
  bool unmeasured_correction_reads_zero = true;
  // The initial correction is made once per connection (transcription) or
  // once per run (translation).
  bool initial_correction_per_connection = true;
  // The offset after the initial correction is never below 0 (transcription).
  bool floor_offset_after_initial_correction = true;
  // Upper bound of the global start bias, if any.
  std::optional<std::int64_t> global_bias_cap;
  // Debug line forms.
  bool translation_lines = false;
  bool first_token_line = true;

  static TokenTimingPolicy transcription(bool recording_in_memory, bool record_audio_or_endpoint_detection);
  static TokenTimingPolicy translation(bool record_audio);
};

struct TokenTimingSettings {
  TokenTimingPolicy policy;
  std::shared_ptr<engine::TimekeeperClient> tk;  // none: the fallback path
  // Total bytes recorded so far, none when it cannot be measured.
  std::function<std::optional<std::int64_t>()> recorded_bytes;
  std::int64_t sample_rate = 16000;
  std::int64_t channels = 1;
  bool debug = false;  // --debug-raw-log
  std::function<void(const std::string&)> debug_sink;  // default: standard error
};

inline constexpr std::int64_t MAX_POS = 40;
inline constexpr std::int64_t MAX_NEG = 150;
inline constexpr std::int64_t HEADROOM = 120;
inline constexpr std::int64_t MAX_BIAS = 2500;
inline constexpr std::int64_t MAX_POS_CORR = 2500;
inline constexpr std::int64_t MAX_NEG_CORR = 150;
inline constexpr std::int64_t SOFT_CAP = 400;

class TokenTiming {
 public:
  explicit TokenTiming(TokenTimingSettings settings);

  // Once per provider connection, after its start request and before its
  // audio sender starts. `resent_frames`: audio an earlier connection never
  // delivered, which this one's sender sends first; the provider's times
  // then start that much earlier in the recording. `skips`: where this
  // connection's audio jumps over recorded audio it never got; its times
  // from there on are that much later in the recording.
  // `undelivered_frames`: what the last connection that sent anything sent
  // and its provider never got (sent again now or not).
  void start_connection(std::int64_t resent_frames = 0, std::shared_ptr<const engine::AudioSkips> skips = nullptr,
                        std::int64_t undelivered_frames = 0);
  // Every provider message without error code or finished mark. Throws
  // std::invalid_argument when `tokens` is not a list.
  ordered_json time_message(const ordered_json& tokens);

  // Where the current connection's audio at its own time `provider_ms` lies
  // on the session's timeline, in ms, when its start there is known.
  std::optional<std::int64_t> timeline_ms_at(double provider_ms) const;

  // Recorded length in ms: (bytes / (2 x channels)) / rate x 1000, truncated.
  std::optional<std::int64_t> recorded_audio_ms() const;

  const ordered_json& last_global_end_ms() const { return last_global_end_ms_; }
  std::int64_t highest_speaker_number() const { return highest_speaker_number_; }
  std::int64_t speaker_number_offset() const { return speaker_number_offset_; }
  std::optional<std::int64_t> decoder_bias_ms() const { return decoder_bias_ms_; }
  std::int64_t session_base_ms() const { return session_base_ms_; }
  std::optional<std::int64_t> session_base_frames() const { return session_base_frames_; }
  const ordered_json& session_offset_ms() const { return session_offset_ms_; }
  const std::vector<engine::SessionSegment>& session_segments() const { return session_segments_; }
  bool bias_applied() const { return bias_applied_; }
  bool initial_corr_applied() const { return initial_corr_applied_; }
  bool clock_path() const { return settings_.tk != nullptr; }

 private:
  void debug_line(const std::string& line) const;
  // The three steps of start_connection. Where the audio the provider got
  // so far ends on the timeline, from the last connection's skips.
  void note_received_end(std::int64_t undelivered_frames);
  // With the clock: this connection's mark on it, moved back by the resent
  // audio, and its segment.
  void mark_on_clock(std::int64_t resent_frames);
  // Without the clock: where this connection's audio starts, from the audio
  // counted, and the offset that follows the run's last token toward it.
  void set_fallback_offset(std::int64_t resent_frames);
  // The recorded length when the policy measures it (the last token end
  // when measuring fails), else `unmeasured`.
  ordered_json audio_sent(const ordered_json& unmeasured) const;
  void estimate_decoder_bias(const ordered_json& tokens);
  void initial_correction(const ordered_json& tokens);
  void global_bias(ordered_json& adj_tokens, ordered_json& max_end);
  void first_token_line(const ordered_json& adj_tokens);
  ordered_json token_pass(const ordered_json& tokens, ordered_json& max_end);
  // Frames the recording holds beyond this connection's audio before the
  // provider time `provider_ms` (after the decoder bias): what its sender
  // skipped. 0 without skips.
  std::int64_t skipped_frames_before(double provider_ms) const;

  TokenTimingSettings settings_;
  ordered_json last_global_end_ms_ = 0;
  std::int64_t highest_speaker_number_ = 0;
  std::int64_t speaker_number_offset_ = 0;
  std::vector<engine::SessionSegment> session_segments_;
  std::optional<std::int64_t> decoder_bias_ms_;
  bool bias_applied_ = false;
  bool first_sync_log_done_ = false;
  ordered_json session_offset_ms_ = 0;
  std::int64_t session_base_ms_ = 0;
  std::optional<std::int64_t> session_base_frames_;
  bool initial_corr_applied_ = false;
  std::shared_ptr<const engine::AudioSkips> skips_;
  // Where this connection's audio starts on the timeline, in frames, when
  // known: the audio clock's mark, or the audio counted so far.
  std::optional<std::int64_t> connection_start_frames_;
  // Where on the timeline the audio the provider got so far ends: after the
  // last frame delivered by the last connection that sent anything.
  std::optional<std::int64_t> received_end_frames_;
};

// The smallest numeric `start_ms` of the map tokens that are not "<end>".
std::optional<ordered_json> smallest_start(const ordered_json& tokens);

}  // namespace tirsano::modes
