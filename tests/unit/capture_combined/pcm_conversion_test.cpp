#include "capture/pcm_conversion.h"
#include "common/pcm_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

using namespace tirsano::capture;

namespace {

std::string pcm(const std::vector<std::int16_t>& samples) {
  std::string out(samples.size() * 2, '\0');
  if (!samples.empty()) std::memcpy(out.data(), samples.data(), out.size());
  return out;
}
std::vector<std::int16_t> samples(const std::string& bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

std::vector<std::int16_t> tone_at(double hz, int rate, std::size_t n, double amplitude = 8000) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / rate)));
  return out;
}

// Converts mono `tone` in 20 ms reads, each given the state the one before
// left; `each` sees what every read gave out.
std::string convert_in_reads(const std::vector<std::int16_t>& tone, int from, int to,
                             const std::function<void(const std::string&)>& each = {}) {
  const std::size_t per_read = static_cast<std::size_t>(from / 50);
  RateState state;
  std::string out;
  for (std::size_t at = 0; at + per_read <= tone.size(); at += per_read) {
    auto r = normalize_pcm_to_mono(pcm({tone.begin() + at, tone.begin() + at + per_read}), 1, from, to, state);
    state = r.second;
    if (each) each(r.first);
    out += r.first;
  }
  return out;
}

TEST(NormalizePcmToMono, StereoFramesBecomeTheirAverage) {
  struct Case {
    std::int16_t l, r, mono;
  };
  for (auto c : {Case{1000, -1000, 0}, Case{32767, 32767, 32767}, Case{-32768, -32768, -32768}, Case{100, 300, 200}}) {
    auto [out, state] = normalize_pcm_to_mono(pcm({c.l, c.r}), 2, 48000, 48000, nullptr);
    EXPECT_EQ(samples(out), std::vector<std::int16_t>{c.mono}) << c.l << "," << c.r;
    EXPECT_EQ(state, nullptr);
  }
}

TEST(NormalizePcmToMono, EmptyDataAndChannelCounts) {
  auto given = std::make_shared<tirsano::common::PcmRateConverter>(16000, 48000);
  auto [out, state] = normalize_pcm_to_mono("", 5, 16000, 48000, given);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(state, given);
  auto mono = pcm({1, 2, 3});
  EXPECT_EQ(normalize_pcm_to_mono(mono, 1, 16000, 16000, nullptr).first, mono);
  try {
    normalize_pcm_to_mono(mono, 3, 16000, 16000, nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unsupported capture channel count: 3");
  }
}

TEST(NormalizePcmToMono, SuccessiveReadsResampleLikeOneStream) {
  // 2 s of a 440 Hz tone at 16 kHz, converted in 20 ms reads.
  const std::string out = convert_in_reads(tone_at(440, 16000, 32000), 16000, 48000);
  const double produced = out.size() / 2.0;
  EXPECT_NEAR(produced, 96000, 96000 * 0.01);
  // The tone survives: the middle of the output swings near full amplitude.
  auto s = samples(out);
  std::int16_t peak = 0;
  for (std::size_t i = 40000; i < 50000; ++i) peak = std::max<std::int16_t>(peak, s[i]);
  EXPECT_NEAR(peak, 8000, 200);
}

// Capture times are counted back from the newest converted sample, so each
// read's audio must come out with that read, less a short, steady stretch the
// converter keeps for its filter.
TEST(NormalizePcmToMono, EachReadComesOutWithItsReadLessAShortSteadyHold) {
  struct Case {
    int from, to;
  };
  for (auto c : {Case{16000, 48000}, Case{16000, 44100}, Case{48000, 16000}, Case{44100, 48000}, Case{8000, 48000}}) {
    int reads = 0;
    double out_s = 0, least = 1, most = 0;
    convert_in_reads(tone_at(440, c.from, static_cast<std::size_t>(c.from) * 2), c.from, c.to, [&](const auto& got) {
      out_s += double(got.size() / 2) / c.to;
      if (++reads <= 5) return;  // the filter fills first
      const double held = reads * 0.02 - out_s;
      least = std::min(least, held);
      most = std::max(most, held);
    });
    EXPECT_LE(most, 0.031) << c.from << " -> " << c.to;
    EXPECT_LE(most - least, 0.002) << c.from << " -> " << c.to;
  }
}

TEST(NormalizePcmToMono, DownsamplingDropsWhatTheLowerRateCannotCarry) {
  // A 10 kHz tone has no place at 16 kHz: folded back it would sound at 6 kHz.
  auto s = samples(convert_in_reads(tone_at(10000, 48000, 48000), 48000, 16000));
  ASSERT_GT(s.size(), 15000u);
  int peak = 0;
  for (std::size_t i = 1000; i < s.size(); ++i) peak = std::max(peak, std::abs(int(s[i])));
  EXPECT_LT(peak, 80);  // under 1 % of the input's 8000
}

// Appending keeps what the buffer held (a source's part of a chunk) and adds
// what a fresh conversion gives, whatever the channels and rates.
TEST(NormalizePcmToMono, AppendingAddsWhatAFreshConversionGives) {
  struct Case {
    int channels, from, to;
  };
  for (auto c : {Case{1, 16000, 16000}, Case{2, 44100, 44100}, Case{1, 16000, 48000}, Case{2, 48000, 16000}}) {
    std::vector<std::int16_t> input;
    for (int i = 0; i < 960 * c.channels; ++i) input.push_back(static_cast<std::int16_t>(i * 37 % 20000 - 10000));
    const std::string data = pcm(input);
    const auto fresh = normalize_pcm_to_mono(data, c.channels, c.from, c.to, nullptr);
    RateState state;
    std::string out = pcm({7, -7});
    append_pcm_as_mono(data, c.channels, c.from, c.to, state, out);
    EXPECT_EQ(out, pcm({7, -7}) + fresh.first) << c.channels << " " << c.from << "->" << c.to;
    EXPECT_EQ(state == nullptr, c.from == c.to);
  }
}

TEST(InterleaveCombinedStereo, ComputerLeftMicrophoneRight) {
  EXPECT_EQ(samples(interleave_combined_stereo(pcm({1, 2}), pcm({3, 4}))), (std::vector<std::int16_t>{1, 3, 2, 4}));
  EXPECT_EQ(interleave_combined_stereo("", ""), "");
  try {
    interleave_combined_stereo(std::string(4, '\0'), std::string(6, '\0'));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Combined PCM inputs must contain the same number of samples");
  }
}

TEST(CenterCombinedStereo, BothChannelsCarryTheMix) {
  EXPECT_EQ(samples(center_combined_stereo_for_recording(pcm({100, 300, -10, 10}))),
            (std::vector<std::int16_t>{200, 200, 0, 0}));
  EXPECT_EQ(center_combined_stereo_for_recording(""), "");
}

// Into a reused buffer, whatever it held before, the recording gets what the
// mix to mono and back to stereo gives: rounding and the ends of the range
// included.
TEST(CenterCombinedStereo, IntoAReusedBufferGivesTheMixOfAFreshOne) {
  const std::vector<std::vector<std::int16_t>> cases = {
      {1, 2, -1, -2, 3, 4},
      {32767, 32767, -32768, -32768, 32767, -32768},
      {-7, 0, 0, 7},
      {},
  };
  std::string out(4096, '\x5a');
  for (const auto& c : cases) {
    const std::string data = pcm(c);
    center_combined_stereo_for_recording_into(data, out);
    EXPECT_EQ(out, tirsano::common::pcm_mono_to_stereo(tirsano::common::pcm_stereo_to_mono(data, 0.5, 0.5), 1.0, 1.0))
        << ::testing::PrintToString(c);
  }
}

}  // namespace
