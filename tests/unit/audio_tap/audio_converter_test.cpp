#include "platform/audio_converter.h"

#include <cmath>
#include <gtest/gtest.h>

namespace tirsano::audio_tap::platform {
namespace {

std::vector<float> interleaved_stereo(std::size_t frames, double rate, std::size_t offset, double left_dc,
                                      double right_dc, double sine_hz = 0, double amp = 0) {
  std::vector<float> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    double s = amp * std::sin(2 * M_PI * sine_hz * double(offset + i) / rate);
    v[2 * i] = float(left_dc + s);
    v[2 * i + 1] = float(right_dc + s);
  }
  return v;
}

PCMBufferView view_of(std::vector<float>& samples, const AudioFormat& f, AudioBuffer& buffer) {
  buffer = AudioBuffer{f.channels, std::uint32_t(samples.size() * 4), samples.data()};
  auto v = wrap_buffer_list(f, BufferList{1, &buffer});
  EXPECT_TRUE(v.has_value());
  return *v;
}

const AudioFormat kTap{SampleType::Float32, 48000, 2, true};

TEST(AudioConverter, DownmixAveragesTheChannels) {
  auto conv = AudioConverter::create(kTap, AudioFormat{SampleType::Int16, 16000, 1, true});
  ASSERT_TRUE(conv);
  conv->set_downmix(true);
  std::vector<std::int16_t> all, out;
  std::string error;
  for (int cycle = 0; cycle < 50; ++cycle) {
    auto samples = interleaved_stereo(480, 48000, cycle * 480, 0.5, 0.1);
    AudioBuffer b;
    ASSERT_TRUE(conv->convert(view_of(samples, kTap, b), out, error)) << error;
    all.insert(all.end(), out.begin(), out.end());
  }
  // 50 cycles of 10 ms at 16 kHz, less the resampler's delay.
  EXPECT_GT(all.size(), 7000u);
  EXPECT_LE(all.size(), 8000u);
  int expected = int(std::lround(0.3 * 32768));
  EXPECT_NEAR(all[all.size() - 10], expected, 40);
}

TEST(AudioConverter, KeepsItsStateAcrossCycles) {
  // A 440 Hz tone cut into 10 ms cycles comes out as one smooth tone: the
  // largest step between two samples stays that of the tone itself.
  AudioFormat out_format{SampleType::Int16, 16000, 2, true};
  auto conv = AudioConverter::create(kTap, out_format);
  ASSERT_TRUE(conv);
  std::vector<std::int16_t> all, out;
  std::string error;
  for (int cycle = 0; cycle < 100; ++cycle) {
    auto samples = interleaved_stereo(480, 48000, cycle * 480, 0, 0, 440, 0.5);
    AudioBuffer b;
    ASSERT_TRUE(conv->convert(view_of(samples, kTap, b), out, error));
    ASSERT_EQ(out.size() % 2, 0u);
    all.insert(all.end(), out.begin(), out.end());
  }
  ASSERT_GT(all.size(), 2u * 15000);
  int peak = 0, max_step = 0;
  for (std::size_t i = 2 * 2000; i + 2 < all.size(); i += 2) {
    peak = std::max(peak, std::abs(int(all[i])));
    max_step = std::max(max_step, std::abs(int(all[i + 2]) - int(all[i])));
    EXPECT_EQ(all[i], all[i + 1]);
  }
  EXPECT_NEAR(peak, 16384, 300);
  double tone_step = 2 * M_PI * 440 / 16000 * 16384;  // the tone's steepest slope per sample
  EXPECT_LT(max_step, tone_step * 1.1);
}

TEST(AudioConverter, NonInterleavedInputAndFractionalRate) {
  AudioFormat planar{SampleType::Float32, 48000, 2, false};
  auto conv = AudioConverter::create(planar, AudioFormat{SampleType::Int16, 44100.5, 2, true});
  ASSERT_TRUE(conv);
  std::vector<float> left(480, 0.25f), right(480, -0.25f);
  AudioBuffer buffers[2] = {{1, 480 * 4, left.data()}, {1, 480 * 4, right.data()}};
  auto view = wrap_buffer_list(planar, BufferList{2, buffers});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->frame_length, 480u);
  std::vector<std::int16_t> out, all;
  std::string error;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(conv->convert(*view, out, error));
    all.insert(all.end(), out.begin(), out.end());
  }
  out = all;
  ASSERT_GE(out.size(), 2u * 8000);
  EXPECT_NEAR(out[out.size() - 2], 8192, 40);
  EXPECT_NEAR(out[out.size() - 1], -8192, 40);
}

TEST(AudioConverter, OneRateOnlyChangesTheFormat) {
  // Every frame comes out at once (no resampler delay), rounded and clipped.
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {{0.25f, 8192},      {-0.25f, -8192}, {1.0f, 32767},   {-1.0f, -32768},
                        {1.5f, 32767},      {-1.5f, -32768}, {0.0f, 0},       {2.6f / 32768, 3},
                        {-2.4f / 32768, -2}, {NAN, 0},       {INFINITY, 32767}, {-INFINITY, -32768}};
  auto conv = AudioConverter::create(kTap, AudioFormat{SampleType::Int16, 48000, 2, true});
  ASSERT_TRUE(conv);
  std::vector<float> samples;
  for (const auto& c : cases) samples.insert(samples.end(), {c.in, -0.5f});
  AudioBuffer b;
  std::vector<std::int16_t> out;
  std::string error;
  ASSERT_TRUE(conv->convert(view_of(samples, kTap, b), out, error)) << error;
  ASSERT_EQ(out.size(), samples.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(out[2 * i], cases[i].out) << cases[i].in;
    EXPECT_EQ(out[2 * i + 1], -16384);
  }

  // Down to mono, and 16-bit in: the same samples out.
  auto mono = AudioConverter::create(kTap, AudioFormat{SampleType::Int16, 48000, 1, true});
  mono->set_downmix(true);
  auto stereo = interleaved_stereo(480, 48000, 0, 0.5, 0.1);
  ASSERT_TRUE(mono->convert(view_of(stereo, kTap, b), out, error));
  ASSERT_EQ(out.size(), 480u);
  EXPECT_EQ(out[0], std::lround(0.3f * 32768));
  const AudioFormat int16{SampleType::Int16, 16000, 1, true};
  auto same = AudioConverter::create(int16, int16);
  std::vector<std::int16_t> pcm = {0, 1, -1, 12345, -32768, 32767};
  AudioBuffer pb{1, std::uint32_t(pcm.size() * 2), pcm.data()};
  ASSERT_TRUE(same->convert(*wrap_buffer_list(int16, BufferList{1, &pb}), out, error));
  EXPECT_EQ(out, pcm);
}

TEST(AudioFormats, DescriptionsAndWrapping) {
  auto d = description_from_format(kTap);
  EXPECT_EQ(d.bytes_per_frame, 8u);
  EXPECT_EQ(format_from_description(d)->channels, 2u);
  StreamDescription aac = d;
  aac.format_id = fourcc("aac ");
  EXPECT_FALSE(format_from_description(aac));
  StreamDescription zero{};
  EXPECT_FALSE(format_from_description(zero));
  // A stereo planar format needs two buffers.
  std::vector<float> s(10);
  AudioBuffer one{1, 40, s.data()};
  EXPECT_FALSE(wrap_buffer_list(AudioFormat{SampleType::Float32, 48000, 2, false}, BufferList{1, &one}));
  EXPECT_FALSE(AudioConverter::create(kTap, AudioFormat{SampleType::Float32, 16000, 1, true}));
}

}  // namespace
}  // namespace tirsano::audio_tap::platform
