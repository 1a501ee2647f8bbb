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

// Chunks count as recorded only once sent: `chunks` [from, to) were.
void record_chunks(bool record_audio, common::PcmSink& audio_frames, const std::vector<std::string_view>& chunks,
                   std::size_t from, std::size_t to) {
  if (!record_audio) return;
  for (std::size_t i = from; i < to; ++i) audio_frames.append(chunks[i]);
}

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

}  // namespace

void set_wav_opener_for_tests(WavOpener opener) {
  std::lock_guard lock(opener_mutex());
  opener_slot() = std::move(opener);
}

void stream_audio(const std::shared_ptr<net::WebSocketConnection>& ws, std::optional<int> /*device_index*/,
                  std::int64_t sample_rate, std::int64_t channels, bool record_audio,
                  common::PcmSink& audio_frames, bool enable_keepalive,
                  const std::shared_ptr<common::Event>& stop_event, const std::string& file_path,
                  const std::shared_ptr<LiveControlState>& control, const std::shared_ptr<TimekeeperClient>& tk,
                  const std::shared_ptr<AudioResend>& resend) try {
  if (enable_keepalive) {
    common::start_background_thread("keepalive", [ws, stop_event] { send_keepalive(ws, stop_event); });
  }

  const std::unique_ptr<common::WavReader> wav = open_run_file(file_path, sample_rate, channels);
  if (!wav) return;

  const std::int64_t rate = wav->sample_rate();
  const std::int64_t total_frames = wav->total_frames();
  const std::int64_t total_ms = frames_to_ms(total_frames, rate);
  control->total_ms = total_ms;

  const auto chunk_frames = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(rate) * 0.02));
  const std::int64_t bytes_per_frame = wav->sample_width() * wav->channels();
  const auto pace = std::chrono::duration<double>(static_cast<double>(chunk_frames) /
                                                  static_cast<double>(std::max<std::int64_t>(1, rate)));
  Playback play(rate, total_ms);
  if (!resend_then_resume(*ws, *wav, play, *control, resend.get(), *stop_event)) return;

  // The file is read a block of chunks at a time and each block handed to
  // the connection as one batch, which its own thread sends on an absolute
  // schedule: one wake-up of this thread per progress line, none per chunk.
  const std::size_t chunk_bytes = static_cast<std::size_t>(chunk_frames * bytes_per_frame);
  const auto interval = std::chrono::duration_cast<Clock::duration>(pace);
  std::string block;
  std::string piece;
  std::size_t block_at = 0;  // bytes of `block` already sent
  net::PacedBinaryBatch batch;
  batch.interval = interval;
  batch.may_send = [&] { return !stop_event->is_set() && !control->paused.load() && !control->pending_seek(); };
  std::size_t sent = 0;  // of the batch under way
  std::size_t recorded = 0;  // of the batch under way
  std::vector<std::int64_t> checkpoint_ms;  // the line of each of the batch's checkpoints
  // The lines are printed on this thread, which waits for the batch anyway,
  // so standard output never holds up the connection's thread. A line comes
  // after the recording of the audio it reports.
  batch.at_checkpoint = [&](std::size_t i) {
    record_chunks(record_audio, audio_frames, batch.messages, recorded, i + 1);
    recorded = i + 1;
    const auto it = std::lower_bound(batch.checkpoints.begin(), batch.checkpoints.end(), i);
    play.emit_if(true, checkpoint_ms[static_cast<std::size_t>(it - batch.checkpoints.begin())]);
  };
  batch.on_sent = [&](std::size_t i) {
    sent = i + 1;
    const std::size_t size = batch.messages[i].size();
    if (tk) {
      try {
        tk->inc_bytes(static_cast<std::int64_t>(size));
      } catch (const std::exception&) {
      }
    }
    play.sent_frames += static_cast<std::int64_t>(size) / bytes_per_frame;
    control->current_ms = play.position();
  };
  std::optional<Clock::time_point> next_at;  // none: playback starts anew
  while (!stop_event->is_set()) {
    // Taking the seek clears it in the same step: a SEEK that arrives while
    // this one is applied waits for the next pass instead of being lost.
    const auto seek = control->take_seek();
    // Read after the take: a seek asked for from here on stops the batch
    // before any chunk tagged with this count goes out.
    const std::int64_t seek_generation = control->seek_generation();
    if (seek) {
      next_at.reset();
      const std::int64_t frame = ms_to_frame(*seek, rate, total_frames);
      bool moved = false;
      try {
        wav->set_pos(frame);
        moved = true;
      } catch (const std::exception&) {
      }
      if (moved) {
        block.clear();
        block_at = 0;
        play.sent_frames = frame;
        const std::int64_t position = play.position();
        control->current_ms = position;
        if (tk) {
          try {
            tk->set_ms(static_cast<double>(position));
          } catch (const std::exception&) {
          }
        }
        play.emit_if(position != play.last_emitted_ms, position);
        if (frame >= total_frames) control->paused = true;
      }
    }

    if (control->paused.load()) {
      next_at.reset();
      std::this_thread::sleep_for(PAUSE_POLL);
      continue;
    }

    // Chunks read but not yet sent (a pause came) are sent on RESUME.
    if (block_at == block.size()) {
      read_playback_block(*wav, chunk_frames, block, piece);
      block_at = 0;
    }

    if (block.empty()) {
      next_at.reset();
      play.sent_frames = total_frames;
      control->current_ms = total_ms;
      control->paused = true;
      play.emit_if(total_ms != play.last_emitted_ms, total_ms);
      std::this_thread::sleep_for(PAUSE_POLL);
      continue;
    }

    // The chunks after which a progress line is due, with the position each
    // line shows: the rule is followed chunk by chunk, in advance.
    batch.messages.clear();
    batch.tags.clear();
    batch.checkpoints.clear();
    checkpoint_ms.clear();
    std::int64_t frames = play.sent_frames;
    std::int64_t last_line_ms = play.last_emitted_ms;
    for (std::size_t at = block_at; at < block.size(); at += chunk_bytes) {
      const std::size_t size = std::min(chunk_bytes, block.size() - at);
      batch.messages.emplace_back(block.data() + at, size);
      // The chunk's first frame: where to read it again if it never arrives.
      batch.tags.push_back(file_chunk_tag({seek_generation, frames}));
      frames += static_cast<std::int64_t>(size) / bytes_per_frame;
      const std::int64_t position = frames_to_ms(frames, rate);
      if (position - last_line_ms >= PROGRESS_STEP_MS) {
        batch.checkpoints.push_back(batch.messages.size() - 1);
        checkpoint_ms.push_back(position);
        last_line_ms = position;
      }
    }
    // An absolute schedule does not drift; after a stall (here or inside a
    // batch) the connection starts it anew rather than rushing the missed
    // audio out.
    if (!next_at) next_at = Clock::now();
    batch.first_at = *next_at;
    sent = 0;
    recorded = 0;
    bool ended = false;
    try {
      // The batch's own schedule, moved when it fell far behind, goes on in
      // the next one: starting that one anew instead would send its first
      // chunk one interval early, and the playback would run ahead.
      next_at = ws->send_binary_paced(batch).next_at;
    } catch (const std::exception&) {
      ended = true;
    }
    record_chunks(record_audio, audio_frames, batch.messages, recorded, sent);
    for (std::size_t i = 0; i < sent; ++i) block_at += batch.messages[i].size();
    if (ended) break;
  }
} catch (const std::exception& e) {
  // Whatever ends playback early (a read error, memory), the shell must
  // learn that the file stopped playing.
  common::_emit_error("FileOpenError", std::string("Failed to read audio file: ") + e.what());
}

}  // namespace tirsano::engine
