#include "common/wav_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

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

TEST_F(WavReaderTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
  const auto wav = path("real.wav");
  write_pattern_wav(wav, 16000, 1, 100);
  const auto fifo = path("fifo.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto fed_fifo = path("fed.wav");
  ASSERT_EQ(::mkfifo(fed_fifo.c_str(), 0600), 0);
  // A writer that keeps the FIFO open, holding a whole WAV file.
  const int writer = ::open(fed_fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  {
    std::ifstream in(wav, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::filesystem::create_symlink("/dev/zero", path("zero.wav"));
  std::filesystem::create_symlink(wav, path("link.wav"));
  std::filesystem::create_directory(path("dir.wav"));

  const struct {
    const char* name;
    std::string file;
    const char* error;  // none: opens
  } cases[] = {
      {"fifo_without_writer", fifo, "not a regular file"},
      {"fifo_with_writer", fed_fifo, "not a regular file"},
      {"link_to_device", path("zero.wav"), "not a regular file"},
      {"device", "/dev/null", "not a regular file"},
      {"directory", path("dir.wav"), "Is a directory"},
      {"missing", path("missing.wav"), "No such file or directory"},
      {"link_to_regular_file", path("link.wav"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Twice, as the streamer opens the file again for each connection.
    for (int round = 0; round < 2; ++round) {
      if (!c.error) {
        EXPECT_EQ(WavReader::open(c.file)->total_frames(), 100);
        continue;
      }
      try {
        WavReader::open(c.file);
        ADD_FAILURE() << "opened";
      } catch (const WavError& e) {
        EXPECT_EQ(std::string(e.what()), c.file + ": " + c.error);
      }
    }
  }
  ::close(writer);
}

}  // namespace
}  // namespace tirsano::common
