#include "pcm_pipe.h"

#include <gtest/gtest.h>

#include "pipe_reader.h"

namespace tirsano::audio_tap {
namespace {

using testing::PipeHarness;
using namespace std::chrono_literals;

std::vector<std::uint8_t> numbered(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return v;
}

TEST(PCMPipe, KeepsTheNewestBytesAndReportsTheDropBeforeTheBatch) {
  PipeHarness h(960000);
  auto data = numbered(1000000);
  // Two appends while no writer runs: the oldest 40000 bytes go.
  h.pipe->append(data.data(), 600000);
  h.pipe->append(data.data() + 600000, 400000);
  ::testing::internal::CaptureStderr();
  h.start_writer();
  auto got = h.read(960000, 5s);
  h.close_reader_and_join();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[audio-tap] reader fell behind; dropped 40000 bytes\n");
  ASSERT_EQ(got.size(), 960000u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 40000));
}

TEST(PCMPipe, OneAppendLongerThanTheBoundKeepsItsTail) {
  PipeHarness h(1000);
  auto data = numbered(4000);
  h.pipe->append(data.data(), data.size());
  ::testing::internal::CaptureStderr();
  h.start_writer();
  auto got = h.read(1000, 5s);
  // Nothing more was dropped after the first batch: a second batch has no line.
  h.pipe->append(data.data(), 10);
  auto more = h.read(10, 5s);
  h.close_reader_and_join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[audio-tap] reader fell behind; dropped 3000 bytes\n");
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 3000));
  EXPECT_EQ(more, std::vector<std::uint8_t>(data.begin(), data.begin() + 10));
}

TEST(PCMPipe, ManySmallAppendsBehindAStalledReaderKeepTheNewest) {
  PipeHarness h(1000);
  auto data = numbered(10000);
  for (std::size_t off = 0; off < data.size(); off += 100) h.pipe->append(data.data() + off, 100);
  ::testing::internal::CaptureStderr();
  h.start_writer();
  auto got = h.read(1000, 5s);
  EXPECT_TRUE(h.read(1, 200ms).empty());
  h.close_reader_and_join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[audio-tap] reader fell behind; dropped 9000 bytes\n");
  EXPECT_EQ(got, std::vector<std::uint8_t>(data.end() - 1000, data.end()));
}

TEST(PCMPipe, EmptyAppendWritesNothing) {
  PipeHarness h(1000);
  h.start_writer();
  h.pipe->append(nullptr, 0);
  EXPECT_TRUE(h.read(1, 200ms).empty());
  h.pipe->append("ab", 2);
  auto got = h.read(2, 2s);
  EXPECT_EQ(std::string(got.begin(), got.end()), "ab");
}

TEST(PCMPipe, ClosedReaderEndsTheWriterSilently) {
  PipeHarness h(1000);
  ::testing::internal::CaptureStderr();
  h.start_writer();
  ::close(h.fds[0]);
  h.fds[0] = -1;
  h.pipe->append("abcd", 4);
  h.writer.join();  // returns: the write failed with EPIPE
  h.writer_started = false;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tirsano::audio_tap
