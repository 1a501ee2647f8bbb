#pragma once
// The run's recording as one object: the WAV file in the saves folder, the
// live encoder beside it, the one fact of where the recording stopped, and
// what the writer writes into (both together, behind the save-room watch).
// The run holds this and nothing else of its recording, so every step on
// the recording's files, on the stop's path too, goes through one place.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/pcm_sink.h"
#include "common/threads.h"
#include "net/io_limit.h"
#include "recording/live_encoder.h"
#include "recording/pcm_tee.h"
#include "recording/recording_lines.h"
#include "recording/recording_file.h"
#include "recording/recording_queue.h"
#include "recording/recording_stop.h"
#include "recording/recording_writer.h"
#include "recording/save_room.h"
#include "saves/recorded_pcm.h"

namespace tirsano::recording {

class SessionRecording {
 public:
  struct Settings {
    std::int64_t sample_rate = 0;
    std::int64_t channels = 0;
    // The live encoder beside the WAV (the format aac).
    bool live_aac = false;
    // The save asks for an AI title (see SaveRoomFiles).
    bool ai_title = false;
    // The run's stop, from which the save-room watch asks the file system
    // nothing more (see SaveRoom).
    std::shared_ptr<const common::Event> run_stopped;
  };
  // The live encoder first, when asked for, then the WAV file in the saves
  // folder ("streaming_audio_" + timestamp + "_" + process id + ".wav"),
  // beside it too, whose file is used only when known good. Either failing
  // leaves the run without it, with a "[warn]" line.
  static std::shared_ptr<SessionRecording> start(const Settings& settings);

  SessionRecording(const SessionRecording&) = delete;
  SessionRecording& operator=(const SessionRecording&) = delete;

  // Something records the audio.
  bool records() const { return wav_ || live_encoder_; }
  // The WAV file; none when it could not be made.
  const std::shared_ptr<RecordingFile>& wav() const { return wav_; }
  // The live encoder; none without the format aac or when it did not start.
  const std::shared_ptr<LiveEncoder>& live_encoder() const { return live_encoder_; }
  const std::shared_ptr<RecordingStop>& stop() const { return stop_; }
  // The save-room watch; none when nothing records or the saves folder
  // could not be looked at.
  const std::shared_ptr<SaveRoom>& save_room() const { return save_room_; }
  // What the writer writes into; none when nothing records.
  std::shared_ptr<common::PcmSink> sink() const;
  // Runs on the writer once it wrote the last: the WAV's last gathered
  // second and its final sizes, so that no write of the recording happens
  // on the stop's path. None without a WAV.
  std::function<void()> at_writer_end() const;
  // A writer left behind writes nothing more into the WAV or the encoder.
  void end_input() { tee_->end(); }

  // File input: the hand-off queue the streamer gives each chunk it sent
  // to, and the writer of its own that drains it into sink(); holds
  // `seconds_kept` of audio. Live input: the capture store holds the writer.
  void start_file_writer(int seconds_kept);
  const std::shared_ptr<RecordingQueue>& file_queue() const { return file_queue_; }
  const std::shared_ptr<RecordingWriter>& file_writer() const { return file_writer_; }

  // The run's end. File input: the writer writes what is left until
  // `deadline`, or ends at once on `cancel`; none without a file writer.
  struct FileWriterEnd {
    bool whole = false;  // it wrote all it was given, and the hand-off kept to its bound
    std::int64_t offered = 0;  // bytes given to it, recorded or not
  };
  std::optional<FileWriterEnd> end_file_writer(std::chrono::steady_clock::time_point deadline,
                                               const common::Event* cancel);

  // How the recording ended, for the save and the stop's lines.
  struct Ending {
    // It holds all the run gave it, and nothing stopped it.
    bool recorded = false;
    // The WAV file is whole (recorded) and there is one.
    bool wav_whole = false;
    // The WAV as saving keeps it beside the live file; none when the run
    // saves nothing or there is no WAV.
    std::optional<WavBeside> wav;
    LiveEncoderEnd encoder;
    // The live file is the session's audio.
    bool live_saved = false;
  };
  // Seals and finishes the recording once its writer is done with it
  // (`writer_whole`: the writer wrote all it was given): what the WAV
  // gathered and its header by `finish_by` (at once on `cancel`), the stop's
  // fact settled, then the live encoder's finish within `stop`. `saving`:
  // the session is saved. Decides from what it holds, never by asking the
  // file system.
  Ending end(bool writer_whole, bool saving, const net::StopBound& stop,
             std::chrono::steady_clock::time_point finish_by, const common::Event* cancel);
  // Names the live file for the save when it is the session's audio.
  void publish(const Ending& ending) const;
  // What the stop's lines read of the saved recording; `captured`: the
  // run's audio, recorded or not.
  SavedRecording saved(const Ending& ending, std::int64_t captured) const;
  // What the save places: the WAV and the live file, with the descriptors
  // held on them.
  saves::RecordedPcm for_save(const Ending& ending) const;
  // A run that saves nothing: its files, for the save's removal step.
  saves::RecordedPcm files_to_remove() const;
  // Where the recording's files are, named for the save's lines.
  std::vector<std::pair<std::string, std::string>> whereabouts() const;

 private:
  explicit SessionRecording(const Settings& settings) : settings_(settings) {}

  const Settings settings_;
  // In this order: what writes into the files goes before them.
  std::shared_ptr<RecordingFile> wav_;
  std::shared_ptr<LiveEncoder> live_encoder_;
  std::shared_ptr<RecordingStop> stop_;
  std::shared_ptr<PcmTee> tee_;
  std::shared_ptr<SaveRoom> save_room_;
  std::shared_ptr<RecordingQueue> file_queue_;
  std::shared_ptr<RecordingWriter> file_writer_;
};

}  // namespace tirsano::recording
