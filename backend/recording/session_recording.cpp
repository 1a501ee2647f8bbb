#include "recording/session_recording.h"

#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "common/output.h"
#include "common/paths.h"
#include "common/wav_header.h"
#include "saves/appdata.h"

namespace tirsano::recording {

std::shared_ptr<SessionRecording> SessionRecording::start(const Settings& settings) {
  std::shared_ptr<SessionRecording> recording(new SessionRecording(settings));
  if (settings.live_aac) recording->live_encoder_ = LiveEncoder::start(settings.sample_rate, settings.channels);
  const std::int64_t bytes_per_second = common::pcm_bytes_per_second(settings.sample_rate, settings.channels);
  recording->stop_ = std::make_shared<RecordingStop>(bytes_per_second);
  const auto& live = recording->live_encoder_;
  auto& wav = recording->wav_;
  try {
    const std::string path = common::join_path(saves::get_saves_dir(), "streaming_audio_" +
                                                                          saves::get_formatted_timestamp() + "_" +
                                                                          std::to_string(::getpid()) + ".wav");
    // Beside the live encoder the file is the stand-in for the encoder's:
    // reaching a WAV file's largest size is told only when it is used.
    wav = RecordingFile::create(path, settings.sample_rate, settings.channels, /*say_when_full=*/!live,
                                recording->stop_);
  } catch (const std::exception& e) {
    common::write_stderr_line(std::string("[warn] audio is not recorded: ") + e.what());
  }
  // What a stop seals: the WAV file, the live encoder's input beside it,
  // or without one what the live encoder was fed.
  if (wav && live) {
    recording->stop_->set_seal(seal_beside_encoder(wav, live->feed));
  } else if (wav) {
    recording->stop_->set_seal(seal_of(wav));
  } else if (live) {
    recording->stop_->set_seal([feed = std::weak_ptr(live->feed)](bool) -> std::int64_t {
      const auto fed = feed.lock();
      return fed ? fed->fed_bytes() : 0;
    });
  }
  std::vector<std::shared_ptr<common::PcmSink>> sinks;
  if (wav) sinks.push_back(wav);
  if (live) sinks.push_back(live->feed);
  recording->tee_ = std::make_shared<PcmTee>(std::move(sinks));
  if (!recording->records()) return recording;
  SaveRoomFiles files;
  files.wav = wav;
  if (live) {
    files.live_path = live->out;
    files.live_file = live->file;
    files.live_bytes_per_second = live_file_bytes_per_second(settings.sample_rate);
  }
  files.ai_title = settings.ai_title;
  try {
    recording->save_room_ = std::make_shared<SaveRoom>(recording->tee_, saves::get_saves_dir(), bytes_per_second,
                                                       recording->stop_, std::move(files));
  } catch (const std::exception&) {
    // No saves folder to look at: nothing to keep room in either.
  }
  return recording;
}

std::shared_ptr<common::PcmSink> SessionRecording::sink() const {
  if (!records()) return nullptr;
  if (save_room_) return save_room_;
  return tee_;
}

std::function<void()> SessionRecording::at_writer_end() const {
  if (!wav_) return {};
  return [wav = wav_] { (void)wav->finish(); };
}

void SessionRecording::start_file_writer(int seconds_kept) {
  if (!records() || file_writer_) return;
  file_queue_ = std::make_shared<RecordingQueue>(
      common::pcm_bytes_per_second(settings_.sample_rate, settings_.channels), seconds_kept, stop_);
  file_writer_ = std::make_shared<RecordingWriter>(sink(), file_queue_, at_writer_end());
}

}  // namespace tirsano::recording
