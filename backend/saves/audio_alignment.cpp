#include "saves/audio_alignment.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "common/json_numbers.h"
#include "common/saturating.h"
#include "common/wav_reader.h"
#include "saves/session_log.h"
#include "saves/wav_file.h"

namespace tirsano::saves {
namespace {

// Non-finite reals have no whole-millisecond value: they are left alone, as
// null times are.
bool is_usable_time(const ordered_json& v) {
  if (!common::is_json_number(v)) return false;
  return !v.is_number_float() || std::isfinite(v.get<double>());
}

std::int64_t window_peak(const unsigned char* p, std::size_t bytes) {
  std::int64_t peak = 0;
  for (std::size_t i = 0; i + 2 <= bytes; i += 2) {
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[i] | (p[i + 1] << 8)));
    peak = std::max<std::int64_t>(peak, std::abs(static_cast<std::int64_t>(sample)));
  }
  return peak;
}

// The onset search fed the recording in pieces of any size, up to `limit`
// bytes: it keeps one window's running peak, never the window itself, so
// memory does not grow with the rate or channel count.
class OnsetScan {
 public:
  OnsetScan(std::size_t win_bytes, std::size_t limit) : win_bytes_(win_bytes), limit_(limit) {}

  // False once the search is over (an onset found or `limit` bytes taken).
  bool feed(std::string_view bytes) {
    bytes = bytes.substr(0, limit_ - taken_);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0 && !onset_) {
      const std::size_t n = std::min(left, window_start_ + win_bytes_ - taken_);
      take(p, n);
      p += n;
      left -= n;
      if (taken_ == window_start_ + win_bytes_) end_window();
    }
    return !onset_ && taken_ < limit_;
  }

  // The first byte of the window that completed the onset.
  std::optional<std::size_t> onset() const { return onset_; }

 private:
  // Bytes of one window; a sample may be split between two pieces.
  void take(const unsigned char* p, std::size_t n) {
    taken_ += n;
    if (low_byte_) {
      const unsigned char pair[2] = {*low_byte_, p[0]};
      peak_ = std::max(peak_, window_peak(pair, 2));
      low_byte_.reset();
      ++p;
      --n;
    }
    peak_ = std::max(peak_, window_peak(p, n));
    if (n % 2 != 0) low_byte_ = p[n - 1];
  }

  void end_window() {
    if (peak_ >= ALIGN_THRESH) {
      if (++consec_ >= ALIGN_SUSTAIN_WINDOWS) onset_ = window_start_;
    } else {
      consec_ = 0;
    }
    window_start_ = taken_;
    peak_ = 0;
  }

  const std::size_t win_bytes_;
  const std::size_t limit_;
  std::size_t taken_ = 0;
  std::size_t window_start_ = 0;
  std::int64_t peak_ = 0;
  int consec_ = 0;
  std::optional<unsigned char> low_byte_;
  std::optional<std::size_t> onset_;
};

// Feeds `scan` the samples of a PCM WAV file written by the run (data after
// the 44-byte header) a bounded block at a time; a read that fails ends the
// file's part as its end would.
void scan_wav_data(const std::string& path, OnsetScan& scan) {
  std::ifstream in(path, std::ios::binary);
  if (!in.seekg(static_cast<std::streamoff>(WAV_HEADER_BYTES))) return;
  std::string block(common::WAV_READ_MAX_BYTES, '\0');
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount()));
    if (got == 0 || !scan.feed(std::string_view(block.data(), got))) return;
  }
}

}  // namespace

std::optional<std::int64_t> find_first_voice_ms(const RecordedPcm& pcm) {
  if (!pcm.sample_rate || !pcm.channels) return std::nullopt;
  const std::int64_t rate = *pcm.sample_rate;
  const std::int64_t channels = *pcm.channels;
  // Above 10 MHz or 1024 channels the format is nonsense, not audio.
  if (rate < 100 || rate > 10'000'000 || channels < 1 || channels > 1024) return std::nullopt;
  const std::int64_t bytes_per_frame = 2 * channels;
  const auto max_bytes_scan = static_cast<std::size_t>(static_cast<double>(rate) * 30.0 * bytes_per_frame);
  const auto win_frames = static_cast<std::int64_t>(static_cast<double>(rate) * 0.01);
  const auto win_bytes = static_cast<std::size_t>(win_frames * bytes_per_frame);

  // Only the first 30 s are read, however long the recording.
  OnsetScan scan(win_bytes, max_bytes_scan);
  if (pcm.wav_path) scan_wav_data(*pcm.wav_path, scan);
  for (const auto& chunk : pcm.chunks) {
    if (!scan.feed(chunk)) break;
  }
  if (const auto at = scan.onset()) {
    const auto first_frame_idx = static_cast<std::int64_t>(*at) / bytes_per_frame;
    // Division first, then the product, both in double: 96480 frames at
    // 48 kHz give 2009, not 2010.
    return static_cast<std::int64_t>(static_cast<double>(first_frame_idx) / static_cast<double>(rate) * 1000.0);
  }
  return std::nullopt;
}

std::int64_t align_chunks_to_first_voice(std::vector<TranscriptChunk>& chunks, const ordered_json& log,
                                         const RecordedPcm& pcm) {
  if ((pcm.chunks.empty() && !pcm.wav_path) || pcm.beside_live_encoder || !pcm.sample_rate || *pcm.sample_rate == 0 ||
      !pcm.channels || *pcm.channels == 0 || chunks.empty() || log_has_active_audio_clock(log))
    return 0;
  try {
    const auto first_voice_ms = find_first_voice_ms(pcm);
    if (!first_voice_ms) return 0;
    std::optional<std::int64_t> earliest_token_ms;
    for (const auto& chunk : chunks) {
      if (!is_usable_time(chunk.start_ms)) continue;
      const std::int64_t start = common::trunc_int(chunk.start_ms);
      if (!earliest_token_ms || start < *earliest_token_ms) earliest_token_ms = start;
    }
    if (!earliest_token_ms) return 0;
    const std::int64_t bias = common::saturating_sub(*earliest_token_ms, *first_voice_ms);
    if (bias < ALIGN_MIN_BIAS_MS || bias > ALIGN_MAX_BIAS_MS) return 0;
    const std::int64_t shift = bias - ALIGN_HEADROOM_MS;
    auto shifted = [shift](std::int64_t ms) -> std::int64_t { return ms <= shift ? 0 : ms - shift; };
    for (auto& chunk : chunks) {
      if (is_usable_time(chunk.start_ms)) chunk.start_ms = shifted(common::trunc_int(chunk.start_ms));
      if (is_usable_time(chunk.end_ms)) chunk.end_ms = shifted(common::trunc_int(chunk.end_ms));
      for (auto& mark : chunk.word_marks) mark.ms = shifted(mark.ms);
    }
    return shift;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace tirsano::saves
