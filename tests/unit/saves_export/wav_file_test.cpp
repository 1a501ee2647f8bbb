#include "saves/wav_file.h"

#include <gtest/gtest.h>

#include "export_support.h"

using saves_export_test::read_wav;
using saves_export_test::tone;
using saves_test::TempDir;
using tirsano::saves::write_wav_file;

TEST(WavFile, CanonicalHeaderAndChunksInOrder) {
  TempDir tmp;
  const std::string a = tone(16000, 2, 300), b = tone(16000, 2, 700);
  const std::vector<std::string> chunks = {a, "", b};
  const std::string path = tmp / "out.wav";
  write_wav_file(path, chunks, 16000, 2);

  const std::string bytes = saves_test::read_file(path);
  ASSERT_EQ(bytes.size(), 44 + a.size() + b.size());
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8 |
                                      static_cast<unsigned char>(bytes[at + 2]) << 16 |
                                      static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24);
  };
  auto u16 = [&](std::size_t at) { return u32(at) & 0xFFFF; };
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(4), 36 + a.size() + b.size());
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1u);  // PCM
  EXPECT_EQ(u16(22), 2u);
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(28), 16000u * 4);
  EXPECT_EQ(u16(32), 4u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32(40), a.size() + b.size());

  const auto wav = read_wav(path);
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.sample_rate, 16000);
  EXPECT_EQ(wav.frames, 1000);
  EXPECT_EQ(wav.data, a + b);
}

TEST(WavFile, NoDataIsAValidEmptyFileAndAnOldFileIsTruncated) {
  TempDir tmp;
  const std::string path = tmp / "empty.wav";
  saves_test::write_file(path, std::string(5000, 'x'));
  write_wav_file(path, std::vector<std::string>{"", ""}, 48000, 1);
  const auto wav = read_wav(path);
  EXPECT_EQ(wav.frames, 0);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(saves_test::read_file(path).size(), 44u);
}

TEST(WavFile, InvalidFormatsCreateNothing) {
  TempDir tmp;
  const std::vector<std::string> chunks = {tone(8000, 1, 10)};
  const std::vector<std::pair<std::int64_t, std::int64_t>> bad = {{0, 1}, {-8000, 1}, {8000, 0}, {8000, -1},
                                                                  {8000, 40000}, {5'000'000'000, 2}};
  for (auto [rate, channels] : bad) {
    EXPECT_THROW(write_wav_file(tmp / "bad.wav", chunks, rate, channels), std::invalid_argument)
        << rate << " " << channels;
    EXPECT_FALSE(saves_test::exists(tmp / "bad.wav"));
  }
}

TEST(WavFile, UnwritablePlaceThrows) {
  TempDir tmp;
  EXPECT_THROW(write_wav_file(tmp / "no/such/dir/x.wav", std::vector<std::string>{"ab"}, 8000, 1), std::system_error);
}
