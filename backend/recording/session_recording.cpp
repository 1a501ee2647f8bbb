#include "recording/session_recording.h"

#include <unistd.h>

#include <algorithm>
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
                                                       recording->stop_, std::move(files), free_bytes_at,
                                                       settings.run_stopped);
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

std::optional<SessionRecording::FileWriterEnd> SessionRecording::end_file_writer(
    std::chrono::steady_clock::time_point deadline, const common::Event* cancel) {
  if (!file_writer_) return std::nullopt;
  FileWriterEnd end;
  // A hand-off that stopped at its bound left the recording short, as a
  // capture store's does.
  end.whole = file_writer_->finish(deadline, cancel) && !file_queue_->stopped();
  end.offered = file_queue_->offered_bytes();
  return end;
}

SessionRecording::Ending SessionRecording::end(bool writer_whole, bool saving, const net::StopBound& stop,
                                               std::chrono::steady_clock::time_point finish_by,
                                               const common::Event* cancel) {
  Ending ending;
  // A writer left behind writes nothing more into either; the file keeps
  // what its header counts.
  end_input();
  if (!writer_whole && wav_) (void)wav_->seal();
  bool wav_finished = true;
  if (writer_whole && wav_) {
    // What it gathered and its last header; a write the disk holds is left
    // behind, the file then sealed as its header counts it.
    const std::optional<bool> finished =
        common::call_within<bool>("recording-finish", finish_by, cancel, [wav = wav_] { return wav->finish(); });
    wav_finished = finished.value_or(false);
    if (!finished) (void)wav_->seal();
  }
  ending.recorded = writer_whole && wav_finished && !stop_->stopped();
  // A stop whose sealing write the disk still holds is told with what the
  // file holds now.
  stop_->settle();
  ending.wav_whole = wav_ && ending.recorded;
  if (saving && wav_) {
    const auto bytes_per_second = common::pcm_bytes_per_second(wav_->sample_rate(), wav_->channels());
    ending.wav = WavBeside{ending.wav_whole,
                           static_cast<double>(wav_->data_bytes()) / static_cast<double>(bytes_per_second)};
  }
  if (live_encoder_) ending.encoder = finish_live_encoder(*live_encoder_, stop, ending.wav);
  // Once the encoder has what it will hold, when it records alone.
  ending.live_saved = live_encoder_ && live_file_is_saved(ending.encoder, ending.wav);
  return ending;
}

void SessionRecording::publish(const Ending& ending) const {
  if (live_encoder_) publish_live_file(*live_encoder_, ending.encoder, ending.wav);
}

SavedRecording SessionRecording::saved(const Ending& ending, std::int64_t captured) const {
  SavedRecording saved;
  saved.stopped_at = stop_->held_bytes();
  saved.wav = wav_.get();
  saved.live = live_encoder_ ? live_encoder_->feed.get() : nullptr;
  saved.live_saved = ending.live_saved;
  saved.captured = captured;
  return saved;
}

saves::RecordedPcm SessionRecording::for_save(const Ending& ending) const {
  saves::RecordedPcm pcm;
  if (wav_) {
    pcm.wav_path = wav_->path();
    pcm.wav_fd = wav_->descriptor();
    pcm.wav_data_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, wav_->data_bytes()));
    pcm.sample_rate = settings_.sample_rate;
    pcm.channels = settings_.channels;
    pcm.beside_live_encoder = live_encoder_ != nullptr;
    pcm.live_encoder_fault = ending.encoder.fault;
    pcm.wav_incomplete = !ending.wav_whole;
  }
  if (live_encoder_) {
    pcm.live_fd = live_encoder_->file->get();
    pcm.live_path = live_encoder_->out;
  }
  return pcm;
}

saves::RecordedPcm SessionRecording::files_to_remove() const {
  saves::RecordedPcm files;
  if (wav_) {
    files.wav_path = wav_->path();
    files.wav_fd = wav_->descriptor();
  }
  if (live_encoder_) {
    files.live_path = live_encoder_->out;
    files.live_fd = live_encoder_->file->get();
  }
  return files;
}

std::vector<std::pair<std::string, std::string>> SessionRecording::whereabouts() const {
  std::vector<std::pair<std::string, std::string>> audio;
  if (wav_) audio.emplace_back("the audio recording", wav_->path());
  if (live_encoder_) audio.emplace_back("the live AAC file", live_encoder_->out);
  return audio;
}

}  // namespace tirsano::recording
