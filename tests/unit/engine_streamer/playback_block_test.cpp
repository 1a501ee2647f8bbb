#include "engine/playback_block.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "unit/support/temp_dir.h"
#include "unit/support/wav_fixtures.h"

namespace tirsano::engine {
namespace {

using testing::pattern_bytes;

// A real WAV file's reader that notes every read asked of it, in frames.
class RecordingReader : public common::WavReader {
 public:
  explicit RecordingReader(std::unique_ptr<common::WavReader> inner) : inner_(std::move(inner)) {
    sample_rate_ = inner_->sample_rate();
    channels_ = inner_->channels();
    total_frames_ = inner_->total_frames();
  }
  void read_frames(std::int64_t frames, std::string& out) override {
    reads.push_back(frames);
    inner_->read_frames(frames, out);
  }
  void set_pos(std::int64_t frame) override { inner_->set_pos(frame); }

  std::vector<std::int64_t> reads;

 private:
  std::unique_ptr<common::WavReader> inner_;
};

// Each row: a file, its chunk length, every read asked of the reader and the
// blocks handed out, in frames, until the first empty block.
TEST(ReadPlaybackBlock, ReadsAreBoundedAndBlocksHoldWholeChunks) {
  struct Case {
    const char* name;
    int rate;
    int channels;
    std::int64_t frames;
    std::int64_t chunk_frames;
    std::vector<std::int64_t> reads;
    std::vector<std::int64_t> blocks;
  } cases[] = {
      // 640-byte chunks: 409 in one read of 261760 bytes.
      {"16 kHz mono", 16000, 1, 160000, 320, {130880, 130880, 130880}, {130880, 29120, 0}},
      {"48 kHz stereo", 48000, 2, 70000, 960, {65280, 65280, 65280}, {65280, 4720, 0}},
      {"a chunk of exactly 256 KiB: one a read", 102400, 64, 3000, 2048, {2048, 2048, 2048}, {2048, 952, 0}},
      {"a chunk one frame larger: two pieces", 102450, 64, 3000, 2049, {2048, 1, 2048, 2048}, {2049, 951, 0}},
      // A 1.9 MB chunk in pieces of 2048 frames (256 KiB); a short piece is
      // the end of the data.
      {"768 kHz, 64 channels",
       768000,
       64,
       20000,
       15360,
       {2048, 2048, 2048, 2048, 2048, 2048, 2048, 1024, 2048, 2048, 2048, 2048},
       {15360, 4640, 0}},
  };
  testing::TempDir dir("tirsano-blocks");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = (dir / "in.wav").string();
    testing::write_pattern_wav(path, c.rate, c.channels, c.frames);
    RecordingReader wav(common::WavReader::open(path));
    const std::int64_t bytes_per_frame = 2 * c.channels;
    std::string block;
    std::string piece;
    std::string played;
    std::vector<std::int64_t> blocks;
    do {
      read_playback_block(wav, c.chunk_frames, block, piece);
      blocks.push_back(static_cast<std::int64_t>(block.size()) / bytes_per_frame);
      played += block;
    } while (!block.empty() && blocks.size() < 10);
    EXPECT_EQ(wav.reads, c.reads);
    EXPECT_EQ(blocks, c.blocks);
    for (auto frames : wav.reads) EXPECT_LE(frames * bytes_per_frame, PLAYBACK_READ_MAX_BYTES);
    EXPECT_TRUE(played == pattern_bytes(0, c.frames, c.channels));
  }
}

}  // namespace
}  // namespace tirsano::engine
