#include "recording/recording_lines.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "recording/encoder_feed.h"
#include "recording/recording_file.h"
#include "recording/recording_stop.h"

namespace tirsano::recording {

std::string recording_held_line(double seconds_recorded, int seconds_kept) {
  char line[200];
  std::snprintf(line, sizeof line,
                "[warn] audio recording stopped at %.1f s: its writes were held longer than the %d s of audio kept "
                "for them; the rest is not recorded",
                seconds_recorded, seconds_kept);
  return line;
}

std::string save_room_stopped_line(double seconds, std::uint64_t free_bytes) {
  char line[240];
  std::snprintf(line, sizeof line,
                "[warn] audio recording stopped at %.1f s: %.1f MiB free in the saves folder, which the save needs "
                "for the transcript, the saves list and the audio",
                seconds, static_cast<double>(free_bytes) / (1u << 20));
  return line;
}

std::string wav_full_line() {
  return "[warn] audio recording reached the largest size a WAV file can hold; the rest is not recorded";
}

std::string wav_write_failed_line(const std::string& path, int err) {
  return "[warn] audio recording stopped: " +
         std::string(std::system_error(err, std::generic_category(), "cannot write " + path).what());
}

std::string recording_holds_line(double held_s, double lacking_s) {
  char line[160];
  std::snprintf(line, sizeof line,
                "[warn] the recording holds %.1f s of audio; the last %.1f s of the session's audio are not in it",
                held_s, lacking_s);
  return line;
}

std::string recording_incomplete_line(const std::string& path) {
  return "[warn] the audio recording is incomplete: " + path;
}

std::int64_t saved_recording_bytes(const SavedRecording& saved) {
  if (saved.live_saved && saved.live) return saved.live->fed_bytes();
  // The WAV stands in for the live file: the stop counted the encoder.
  if (saved.live && saved.wav) return saved.wav->data_bytes();
  if (saved.stopped_at) return *saved.stopped_at;
  if (saved.wav) return saved.wav->data_bytes();
  if (saved.live) return saved.live->fed_bytes();
  return saved.captured;
}

bool lost_audio_is_in_recording(bool records, bool whole, bool lacking, const RecordingStop* stop) {
  return records && whole && !lacking && !(stop && stop->stopped());
}

RecordingEndLines recording_end_lines(const SavedRecording& saved, bool records, bool whole,
                                      const RecordingStop* stop, std::int64_t bytes_per_second) {
  const std::int64_t held = saved_recording_bytes(saved);
  const bool lacking = held < saved.captured;
  RecordingEndLines lines;
  lines.lost_audio_recorded = lost_audio_is_in_recording(records, whole, lacking, stop);
  if (records && lacking && bytes_per_second > 0) {
    const auto seconds = [&](std::int64_t bytes) {
      return static_cast<double>(std::max<std::int64_t>(0, bytes)) / static_cast<double>(bytes_per_second);
    };
    lines.holds = recording_holds_line(seconds(held), seconds(saved.captured - held));
  }
  return lines;
}

}  // namespace tirsano::recording
