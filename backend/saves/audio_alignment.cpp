#include "saves/audio_alignment.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "common/json_numbers.h"
#include "common/saturating.h"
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

// Up to `max_bytes` of the samples of a PCM WAV file written by the run
// (data after the 44-byte header); empty when it cannot be read.
std::string read_wav_data_prefix(const std::string& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string data(max_bytes, '\0');
  in.seekg(static_cast<std::streamoff>(WAV_HEADER_BYTES));
  in.read(data.data(), static_cast<std::streamsize>(max_bytes));
  data.resize(in ? max_bytes : static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  return data;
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

  // Only the first 30 s are copied, however long the recording.
  std::string scan;
  if (pcm.wav_path) scan = read_wav_data_prefix(*pcm.wav_path, max_bytes_scan);
  for (const auto& chunk : pcm.chunks) {
    if (chunk.empty()) continue;
    if (scan.size() >= max_bytes_scan) break;
    const std::size_t need = max_bytes_scan - scan.size();
    if (chunk.size() <= need) {
      scan += chunk;
    } else {
      scan.append(chunk, 0, need);
      break;
    }
  }

  const auto* bytes = reinterpret_cast<const unsigned char*>(scan.data());
  int consec = 0;
  for (std::size_t idx = 0; idx + win_bytes <= scan.size(); idx += win_bytes) {
    if (window_peak(bytes + idx, win_bytes) >= ALIGN_THRESH) {
      if (++consec >= ALIGN_SUSTAIN_WINDOWS) {
        const auto first_frame_idx = static_cast<std::int64_t>(idx) / bytes_per_frame;
        // Division first, then the product, both in double: 96480 frames at
        // 48 kHz give 2009, not 2010.
        return static_cast<std::int64_t>(static_cast<double>(first_frame_idx) / static_cast<double>(rate) * 1000.0);
      }
    } else {
      consec = 0;
    }
  }
  return std::nullopt;
}

std::int64_t align_chunks_to_first_voice(std::vector<TranscriptChunk>& chunks, const ordered_json& log,
                                         const RecordedPcm& pcm) {
  if ((pcm.chunks.empty() && !pcm.wav_path) || !pcm.sample_rate || *pcm.sample_rate == 0 || !pcm.channels || *pcm.channels == 0 ||
      chunks.empty() || log_has_active_audio_clock(log))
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
