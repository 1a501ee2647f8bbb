#pragma once
// Every line that tells the recording's state and end, and the choices
// behind them: where it stopped, what it holds and lacks, whether it is
// incomplete, and whether audio the provider never got is in it.
#include <cstdint>
#include <optional>
#include <string>

namespace tirsano::recording {

class RecordingFile;
class RecordingStop;
class EncoderFeed;

// "[warn] audio recording stopped at 12.3 s: its writes were held longer
// than the N s of audio kept for them; ..." for a writer that fell further
// behind than its source keeps (a disk that holds its writes).
std::string recording_held_line(double seconds_recorded, int seconds_kept);
// The save-room watch stopped it at `seconds`, `free_bytes` free.
std::string save_room_stopped_line(double seconds, std::uint64_t free_bytes);
// The WAV file reached the largest size a WAV file can hold.
std::string wav_full_line();
// A write into the WAV file at `path` failed with `err`.
std::string wav_write_failed_line(const std::string& path, int err);
// At the stop: the recording holds `held_s` and lacks the last `lacking_s`
// of the session's audio.
std::string recording_holds_line(double held_s, double lacking_s);
// At the save: the WAV at `path` lacks audio the run gave it.
std::string recording_incomplete_line(const std::string& path);

// What the session's saved recording holds, in bytes of PCM.
struct SavedRecording {
  std::optional<std::int64_t> stopped_at;  // where the recording stopped, once sealed
  const RecordingFile* wav = nullptr;      // the WAV recording, sealed by now
  const EncoderFeed* live = nullptr;       // the live encoder's input
  bool live_saved = false;                 // the live encoder's file is the session's audio
  std::int64_t captured = 0;               // the run's audio, recorded or not
};
// The live file what its encoder took; else the WAV standing in for it;
// else where the recording stopped, else the WAV, else what the live
// encoder alone took; else all the run's.
std::int64_t saved_recording_bytes(const SavedRecording& saved);

// Audio the provider never got is in the recording only when the run
// records, its writer wrote all it was given, the recording holds all the
// run's audio, and nothing stopped it.
bool lost_audio_is_in_recording(bool records, bool whole, bool lacking, const RecordingStop* stop);

// What the stop tells of a run's recording, true of the file the save
// finds: whether the audio the provider never got is in it, and, when it
// lacks any of the run's audio, the line on what it holds and lacks.
struct RecordingEndLines {
  bool lost_audio_recorded = false;
  std::optional<std::string> holds;
};
// `records`: the run records its audio; `whole`: its writer wrote all it
// was given; `stop`: the one fact of where it stopped.
RecordingEndLines recording_end_lines(const SavedRecording& saved, bool records, bool whole,
                                      const RecordingStop* stop, std::int64_t bytes_per_second);

}  // namespace tirsano::recording
