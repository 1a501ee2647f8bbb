#include "common/wav_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "unit/support/temp_dir.h"
#include "unit/support/wav_fixtures.h"

namespace tirsano::common {
namespace {

using testing::pattern_bytes;
using testing::write_pattern_wav;

class WavReaderTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  testing::TempDir dir_{"tirsano-wav"};
};

TEST_F(WavReaderTest, ReadsFramesAndSeeks) {
  const auto file = path("stereo.wav");
  write_pattern_wav(file, 44100, 2, 1000);
  auto wav = WavReader::open(file);
  EXPECT_EQ(wav->sample_rate(), 44100);
  EXPECT_EQ(wav->channels(), 2);
  EXPECT_EQ(wav->sample_width(), 2);
  EXPECT_EQ(wav->total_frames(), 1000);
  std::string out;
  wav->read_frames(300, out);
  EXPECT_EQ(out, pattern_bytes(0, 300, 2));
  wav->set_pos(900);
  wav->read_frames(300, out);  // only 100 left
  EXPECT_EQ(out, pattern_bytes(900, 100, 2));
  wav->read_frames(300, out);
  EXPECT_TRUE(out.empty());
  wav->set_pos(1000);  // the very end is a valid position
  wav->read_frames(10, out);
  EXPECT_TRUE(out.empty());
  wav->set_pos(0);
  wav->read_frames(1, out);
  EXPECT_EQ(out, pattern_bytes(0, 1, 2));
  EXPECT_THROW(wav->set_pos(1001), WavError);
  EXPECT_THROW(wav->set_pos(-1), WavError);
}

TEST_F(WavReaderTest, AcceptsExtensiblePcm16) {
  const auto file = path("ext.wav");
  write_pattern_wav(file, 16000, 1, 50, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16);
  auto wav = WavReader::open(file);
  std::string out;
  wav->read_frames(50, out);
  EXPECT_EQ(out, pattern_bytes(0, 50, 1));
}

TEST_F(WavReaderTest, RefusesAnythingButPcm16Wav) {
  const std::pair<const char*, int> formats[] = {
      {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8},   {"s24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
      {"s32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32},  {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
      {"ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW},   {"aiff16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
  };
  for (const auto& [name, format] : formats) {
    SCOPED_TRACE(name);
    write_pattern_wav(path(name), 16000, 1, 100, format);
    EXPECT_THROW(WavReader::open(path(name)), WavError);
  }
  EXPECT_THROW(WavReader::open(path("missing.wav")), WavError);
  std::ofstream(path("text.wav")) << "not a wav file at all";
  EXPECT_THROW(WavReader::open(path("text.wav")), WavError);
}

TEST_F(WavReaderTest, RefusesAbsurdRatesAndChannelCounts) {
  const struct {
    std::uint32_t rate;
    std::uint16_t channels;
    bool opens;
  } cases[] = {
      {2147483647, 1024, false},  // would size gigabytes of buffers
      {768001, 2, false},
      {16000, 65, false},
      {768000, 64, true},
      {8000, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    const auto file = path("header.wav");
    testing::write_raw_pcm_wav(file, c.rate, c.channels, 4u * c.channels);
    if (c.opens) {
      auto wav = WavReader::open(file);
      EXPECT_EQ(wav->sample_rate(), c.rate);
      EXPECT_EQ(wav->channels(), c.channels);
      EXPECT_EQ(wav->total_frames(), 2);
    } else {
      EXPECT_THROW(WavReader::open(file), WavError);
    }
  }
}

}  // namespace
}  // namespace tirsano::common
