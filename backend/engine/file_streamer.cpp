#include "engine/file_streamer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "common/json_output.h"
#include "common/output.h"
#include "engine/keepalive.h"
#include "engine/playback_block.h"
#include "engine/playback_position.h"

namespace tirsano::engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto PAUSE_POLL = std::chrono::milliseconds(50);
// While playing, a progress line after the chunk that brings the position
// this far past the last line printed.
constexpr std::int64_t PROGRESS_STEP_MS = 100;

std::mutex& opener_mutex() {
  static std::mutex m;
  return m;
}
WavOpener& opener_slot() {
  static WavOpener opener;
  return opener;
}

std::unique_ptr<common::WavReader> open_wav(const std::string& path) {
  WavOpener opener;
  {
    std::lock_guard lock(opener_mutex());
    opener = opener_slot();
  }
  return opener ? opener(path) : common::WavReader::open(path);
}

// The position of one call and its progress lines.
class Playback {
 public:
  Playback(std::int64_t rate, std::int64_t total_ms) : rate_(rate), total_ms_(total_ms) {}

  std::int64_t position() const { return frames_to_ms(sent_frames, rate_); }
  std::int64_t total_ms() const { return total_ms_; }

  void emit_if(bool due, std::int64_t current_ms) {
    if (!due) return;
    common::ordered_json event;
    event["event"] = "progress";
    event["current_ms"] = current_ms;
    event["total_ms"] = total_ms_;
    (void)common::print_json_line(event);
    last_emitted_ms = current_ms;
  }

  std::int64_t sent_frames = 0;
  std::int64_t last_emitted_ms = -1;

 private:
  std::int64_t rate_;
  std::int64_t total_ms_;
};

// Replaces `out` with `frames` frames from frame `at` (fewer at the end of
// the data), read in pieces of at most PLAYBACK_READ_MAX_BYTES.
void read_frames_at(common::WavReader& wav, std::int64_t at, std::int64_t frames, std::int64_t bytes_per_frame,
                    std::string& out, std::string& piece) {
  out.clear();
  wav.set_pos(std::clamp<std::int64_t>(at, 0, wav.total_frames()));
  const std::int64_t step = std::max<std::int64_t>(1, PLAYBACK_READ_MAX_BYTES / bytes_per_frame);
  while (frames > 0) {
    wav.read_frames(std::min(step, frames), piece);
    if (piece.empty()) return;
    out += piece;
    frames -= static_cast<std::int64_t>(piece.size()) / bytes_per_frame;
  }
}

std::string describe_format(std::int64_t rate, std::int64_t channels) {
  return std::to_string(rate) + " Hz with " + std::to_string(channels) + (channels == 1 ? " channel" : " channels");
}

// The file, when it still holds the run's format; none (told) otherwise.
std::unique_ptr<common::WavReader> open_run_file(const std::string& file_path, std::int64_t sample_rate,
                                                 std::int64_t channels) {
  try {
    auto wav = open_wav(file_path);
    // The file may have been replaced since the run started; the provider
    // and the recording were told the run's format. (The reader opens only
    // 16-bit PCM, so the sample format cannot differ.)
    if (wav->sample_rate() != sample_rate || wav->channels() != channels) {
      throw common::WavError(file_path + ": " + describe_format(wav->sample_rate(), wav->channels()) +
                             ", where the run streams " + describe_format(sample_rate, channels));
    }
    return wav;
  } catch (const std::exception& e) {
    common::_emit_error("FileOpenError", std::string("Failed to open audio file: ") + e.what());
    return nullptr;
  }
}

// A new connection's start: first what the last one never delivered, read
// again from the file (played, recorded and counted already, so none of
// that moves), then playback resumes where the last sent chunk ended.
// False when the connection ended during the resend.
bool resend_then_resume(net::WebSocketConnection& ws, common::WavReader& wav, Playback& play,
                        LiveControlState& control, AudioResend* resend, const common::Event& stop_event) {
  const std::int64_t rate = wav.sample_rate();
  const std::int64_t total_frames = wav.total_frames();
  const std::int64_t bytes_per_frame = wav.sample_width() * wav.channels();
  const bool resending = resend && !resend->chunks().empty();
  if (resending) {
    std::string piece;
    const auto read_again = [&](const ResendChunk& chunk, std::string& out) {
      read_frames_at(wav, read_file_chunk_tag(chunk.tag).frame, static_cast<std::int64_t>(chunk.size) / bytes_per_frame,
                     bytes_per_frame, out, piece);
    };
    if (!send_resend(ws, *resend, read_again, stop_event)) return false;
  }
  const std::int64_t start_ms = std::clamp<std::int64_t>(control.current_ms.load(), 0, play.total_ms());
  // The resend moved the file's read position.
  if (start_ms > 0 || resending) {
    const std::int64_t frame = ms_to_frame(start_ms, rate, total_frames);
    try {
      wav.set_pos(frame);
      play.sent_frames = frame;
    } catch (const std::exception&) {
    }
  }
  control.current_ms = play.position();
  return true;
}

// Plays the file to one connection from where playback stands: follows
// SEEK and PAUSE, reads a block of chunks at a time and hands each block to
// the connection as one paced batch, which its own thread sends on an
// absolute schedule (one wake-up of this thread per progress line, none per
// chunk). A chunk is recorded, counted on the clock and moves the position
// only once sent.
class FilePlayer {
 public:
  FilePlayer(net::WebSocketConnection& ws, common::WavReader& wav, LiveControlState& control,
             std::shared_ptr<TimekeeperClient> tk, const common::Event& stop, common::PcmSink* recording)
      : ws_(ws),
        wav_(wav),
        control_(control),
        tk_(std::move(tk)),
        stop_(stop),
        recording_(recording),
        rate_(wav.sample_rate()),
        total_frames_(wav.total_frames()),
        total_ms_(frames_to_ms(total_frames_, rate_)),
        chunk_frames_(std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(rate_) * 0.02))),
        bytes_per_frame_(wav.sample_width() * wav.channels()),
        chunk_bytes_(static_cast<std::size_t>(chunk_frames_ * bytes_per_frame_)),
        playback_(rate_, total_ms_) {
    control_.total_ms = total_ms_;
    batch_.interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(chunk_frames_) / static_cast<double>(std::max<std::int64_t>(1, rate_))));
    batch_.may_send = [this] { return !stop_.is_set() && !control_.paused.load() && !control_.pending_seek(); };
    // The lines are printed on this thread, which waits for the batch
    // anyway, so standard output never holds up the connection's thread. A
    // line comes after the audio it reports is handed to the recording.
    batch_.at_checkpoint = [this](std::size_t i) {
      record_sent_until(i + 1);
      const auto it = std::lower_bound(batch_.checkpoints.begin(), batch_.checkpoints.end(), i);
      playback_.emit_if(true, checkpoint_ms_[static_cast<std::size_t>(it - batch_.checkpoints.begin())]);
    };
    batch_.on_sent = [this](std::size_t i) { count_sent(i); };
  }

  Playback& playback() { return playback_; }

  // Until the stop, or until the connection ends.
  void play() {
    while (!stop_.is_set()) {
      // Taking the seek clears it in the same step: a SEEK that arrives
      // while this one is applied waits for the next pass instead of being
      // lost.
      const auto seek = control_.take_seek();
      // Read after the take: a seek asked for from here on stops the batch
      // before any chunk tagged with this count goes out.
      const std::int64_t seek_generation = control_.seek_generation();
      if (seek) go_to(*seek);
      if (control_.paused.load()) {
        idle();
        continue;
      }
      // Chunks read but not yet sent (a pause came) are sent on RESUME.
      if (block_at_ == block_.size()) {
        read_playback_block(wav_, chunk_frames_, block_, piece_);
        block_at_ = 0;
      }
      if (block_.empty()) {
        pause_at_end();
        continue;
      }
      plan_batch(seek_generation);
      if (!send_batch()) return;
    }
  }

 private:
  void idle() {
    next_at_.reset();
    std::this_thread::sleep_for(PAUSE_POLL);
  }

  void go_to(std::int64_t ms) {
    next_at_.reset();
    const std::int64_t frame = ms_to_frame(ms, rate_, total_frames_);
    try {
      wav_.set_pos(frame);
    } catch (const std::exception&) {
      return;
    }
    block_.clear();
    block_at_ = 0;
    playback_.sent_frames = frame;
    const std::int64_t position = playback_.position();
    control_.current_ms = position;
    if (tk_) {
      try {
        tk_->set_ms(static_cast<double>(position));
      } catch (const std::exception&) {
      }
    }
    playback_.emit_if(position != playback_.last_emitted_ms, position);
    if (frame >= total_frames_) control_.paused = true;
  }

  void pause_at_end() {
    playback_.sent_frames = total_frames_;
    control_.current_ms = total_ms_;
    control_.paused = true;
    playback_.emit_if(total_ms_ != playback_.last_emitted_ms, total_ms_);
    idle();
  }

  // The rest of the block as the batch's chunks, each tagged with its first
  // frame (where to read it again if it never arrives), and the chunks
  // after which a progress line is due with the position each line shows:
  // the rule is followed chunk by chunk, in advance.
  void plan_batch(std::int64_t seek_generation) {
    batch_.messages.clear();
    batch_.tags.clear();
    batch_.checkpoints.clear();
    checkpoint_ms_.clear();
    std::int64_t frames = playback_.sent_frames;
    std::int64_t last_line_ms = playback_.last_emitted_ms;
    for (std::size_t at = block_at_; at < block_.size(); at += chunk_bytes_) {
      const std::size_t size = std::min(chunk_bytes_, block_.size() - at);
      batch_.messages.emplace_back(block_.data() + at, size);
      batch_.tags.push_back(file_chunk_tag({seek_generation, frames}));
      frames += static_cast<std::int64_t>(size) / bytes_per_frame_;
      const std::int64_t position = frames_to_ms(frames, rate_);
      if (position - last_line_ms >= PROGRESS_STEP_MS) {
        batch_.checkpoints.push_back(batch_.messages.size() - 1);
        checkpoint_ms_.push_back(position);
        last_line_ms = position;
      }
    }
  }

  // False once the connection ended.
  bool send_batch() {
    // An absolute schedule does not drift; after a stall (here or inside a
    // batch) the connection starts it anew rather than rushing the missed
    // audio out.
    if (!next_at_) next_at_ = Clock::now();
    batch_.first_at = *next_at_;
    sent_ = 0;
    recorded_ = 0;
    bool ended = false;
    try {
      // The batch's own schedule, moved when it fell far behind, goes on in
      // the next one: starting that one anew instead would send its first
      // chunk one interval early, and the playback would run ahead.
      next_at_ = ws_.send_binary_paced(batch_).next_at;
    } catch (const std::exception&) {
      ended = true;
    }
    record_sent_until(sent_);
    for (std::size_t i = 0; i < sent_; ++i) block_at_ += batch_.messages[i].size();
    return !ended;
  }

  void count_sent(std::size_t i) {
    sent_ = i + 1;
    const std::size_t size = batch_.messages[i].size();
    if (tk_) {
      try {
        tk_->inc_bytes(static_cast<std::int64_t>(size));
      } catch (const std::exception&) {
      }
    }
    playback_.sent_frames += static_cast<std::int64_t>(size) / bytes_per_frame_;
    control_.current_ms = playback_.position();
  }

  // Chunks count as recorded only once sent: the batch's chunks before
  // `end` were.
  void record_sent_until(std::size_t end) {
    if (recording_) {
      for (std::size_t i = recorded_; i < end; ++i) recording_->append(batch_.messages[i]);
    }
    recorded_ = std::max(recorded_, end);
  }

  net::WebSocketConnection& ws_;
  common::WavReader& wav_;
  LiveControlState& control_;
  const std::shared_ptr<TimekeeperClient> tk_;
  const common::Event& stop_;
  common::PcmSink* const recording_;  // none: not recorded
  const std::int64_t rate_;
  const std::int64_t total_frames_;
  const std::int64_t total_ms_;
  const std::int64_t chunk_frames_;
  const std::int64_t bytes_per_frame_;
  const std::size_t chunk_bytes_;
  Playback playback_;
  std::string block_;
  std::string piece_;
  std::size_t block_at_ = 0;  // bytes of `block_` already sent
  net::PacedBinaryBatch batch_;
  std::size_t sent_ = 0;  // of the batch under way
  std::size_t recorded_ = 0;  // of the batch under way
  std::vector<std::int64_t> checkpoint_ms_;  // the line of each of the batch's checkpoints
  std::optional<Clock::time_point> next_at_;  // none: playback starts anew
};

// Frames below 2^40 (a WAV file holds fewer than 2^32); the seek count
// above them, wrapping after 2^23 seeks.
constexpr int kFrameBits = 40;
constexpr std::int64_t kFrameMask = (std::int64_t{1} << kFrameBits) - 1;
constexpr std::int64_t kSeekMask = (std::int64_t{1} << (63 - kFrameBits)) - 1;

}  // namespace

std::int64_t file_chunk_tag(const FileChunkTag& tag) {
  return ((tag.seek_generation & kSeekMask) << kFrameBits) | (tag.frame & kFrameMask);
}

FileChunkTag read_file_chunk_tag(std::int64_t tag) { return {tag >> kFrameBits, tag & kFrameMask}; }

bool read_before_latest_seek(std::int64_t tag, std::int64_t seek_generation) {
  return read_file_chunk_tag(tag).seek_generation != (seek_generation & kSeekMask);
}

void set_wav_opener_for_tests(WavOpener opener) {
  std::lock_guard lock(opener_mutex());
  opener_slot() = std::move(opener);
}

void stream_audio(const std::shared_ptr<net::WebSocketConnection>& ws, std::optional<int> /*device_index*/,
                  std::int64_t sample_rate, std::int64_t channels, common::PcmSink* recording,
                  bool enable_keepalive, const std::shared_ptr<common::Event>& stop_event,
                  const std::string& file_path,
                  const std::shared_ptr<LiveControlState>& control, const std::shared_ptr<TimekeeperClient>& tk,
                  const std::shared_ptr<AudioResend>& resend) try {
  if (enable_keepalive) {
    common::start_background_thread("keepalive", [ws, stop_event] { send_keepalive(ws, stop_event); });
  }
  const std::unique_ptr<common::WavReader> wav = open_run_file(file_path, sample_rate, channels);
  if (!wav) return;
  FilePlayer player(*ws, *wav, *control, tk, *stop_event, recording);
  if (!resend_then_resume(*ws, *wav, player.playback(), *control, resend.get(), *stop_event)) return;
  player.play();
} catch (const std::exception& e) {
  // Whatever ends playback early (a read error, memory), the shell must
  // learn that the file stopped playing.
  common::_emit_error("FileOpenError", std::string("Failed to read audio file: ") + e.what());
}

}  // namespace tirsano::engine
