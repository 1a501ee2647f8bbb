// A WAV file of a file-input run: its header and body read as the file
// streamer reads them (20 ms chunks, seeks), then scanned for the first
// voiced audio as saving does with a recording.
#include <string>
#include <vector>

#include "common/wav_reader.h"
#include "fuzz_support.h"
#include "saves/audio_alignment.h"

using namespace tirsano;

namespace {

constexpr int MAX_READS = 256;

// Reads on from the current position; the chunks read are kept in `kept`
// while it holds fewer than `keep`.
void read_chunks(common::WavReader& wav, std::int64_t chunk_frames, std::vector<std::string>& kept,
                 std::size_t keep) {
  const auto frame_bytes = static_cast<std::size_t>(wav.sample_width() * wav.channels());
  std::string chunk;
  for (int i = 0; i < MAX_READS; ++i) {
    wav.read_frames(chunk_frames, chunk);
    if (chunk.empty()) return;
    fuzz::check(chunk.size() % frame_bytes == 0, "a read ended inside a frame");
    fuzz::check(chunk.size() <= static_cast<std::size_t>(chunk_frames) * frame_bytes, "a read gave too much");
    if (kept.size() < keep) kept.push_back(chunk);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = fuzz::memory_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (fd < 0) return 0;
  try {
    auto wav = common::WavReader::open("/proc/self/fd/" + std::to_string(fd));
    fuzz::check(wav->sample_rate() >= 1 && wav->sample_rate() <= common::MAX_WAV_SAMPLE_RATE, "rate out of bounds");
    fuzz::check(wav->channels() >= 1 && wav->channels() <= common::MAX_WAV_CHANNELS, "channels out of bounds");
    fuzz::check(wav->total_frames() >= 0, "a negative length");
    // The streamer's chunk: 20 ms of frames, at least one.
    const auto chunk_frames =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(wav->sample_rate()) * 0.02));
    std::vector<std::string> kept;
    read_chunks(*wav, chunk_frames, kept, 50);
    wav->set_pos(wav->total_frames() / 2);
    read_chunks(*wav, chunk_frames, kept, 0);
    wav->set_pos(0);
    read_chunks(*wav, chunk_frames, kept, 0);
    (void)saves::find_first_voice_ms(saves::RecordedPcm{kept, wav->sample_rate(), wav->channels()});
  } catch (const common::WavError&) {
  }
  ::close(fd);
  return 0;
}
