#include "recording/recording_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "common/regular_file.h"
#include "common/wav_reader.h"
#include "recording/recording_stop.h"
#include "unit/support/output_capture.h"
#include "unit/support/recording_disk.h"
#include "unit/support/temp_dir.h"
#include "unit/support/wav_fixtures.h"

namespace tirsano::recording {
namespace {

using testing::Disk;
using testing::header_count;

using testing::pattern_bytes;

class RecordingFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // What a reader that trusts the header sees.
  static std::string samples(const std::string& file) {
    auto wav = common::WavReader::open(file);
    std::string out;
    wav->read_frames(wav->total_frames(), out);
    return out;
  }
  testing::TempDir dir_{"tirsano-rec"};
};

// What is gathered before a write is a second of audio, or 1 MiB when a
// second is more (a high rate with many channels).
TEST_F(RecordingFileTest, GatheredAudioIsOnDiskAndPlayableBeforeTheEnd) {
  const struct {
    const char* name;
    std::int64_t rate;
    int channels;
    std::int64_t frames;          // appended in all
    std::size_t chunk_bytes;      // each append
    std::size_t on_disk_before;   // what a crash before the end would leave
  } cases[] = {
      {"two whole seconds", 16000, 2, 40000, 4000, 2 * 64000},
      {"two whole MiB", 768000, 64, 20480, 65536, 2 * 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = path("rec.wav");
    auto rec = RecordingFile::create(file, c.rate, c.channels);
    const std::string audio = pattern_bytes(0, c.frames, c.channels);
    for (std::size_t at = 0; at < audio.size(); at += c.chunk_bytes)
      rec->append(std::string_view(audio).substr(at, c.chunk_bytes));
    EXPECT_EQ(rec->data_bytes(), static_cast<std::int64_t>(audio.size()));
    // Flushed, the header saying so (compared as a whole: megabytes of
    // bytes make no readable failure).
    const std::string before = samples(file);
    EXPECT_EQ(before.size(), c.on_disk_before);
    EXPECT_TRUE(before == audio.substr(0, c.on_disk_before));
    EXPECT_TRUE(rec->finish());
    EXPECT_TRUE(samples(file) == audio);
    EXPECT_EQ(std::filesystem::file_size(file), 44 + audio.size());
    rec->append("late");  // after the end: dropped
    EXPECT_EQ(std::filesystem::file_size(file), 44 + audio.size());
    std::filesystem::remove(file);
  }
}

// A name something already has (an earlier run's recording, a link) is
// left as it is, and the recording takes the next free name.
TEST_F(RecordingFileTest, ATakenNameGetsTheNextFreeOneAndIsLeftAlone) {
  const auto file = path("taken.wav");
  std::ofstream(file) << "someone's";
  const auto target = path("target.txt");
  std::filesystem::create_symlink(target, path("taken_1.wav"));
  auto rec = RecordingFile::create(file, 16000, 1);
  EXPECT_EQ(rec->path(), path("taken_2.wav"));
  rec->append(pattern_bytes(0, 100, 1));
  EXPECT_TRUE(rec->finish());
  EXPECT_EQ(samples(rec->path()), pattern_bytes(0, 100, 1));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone's");
  EXPECT_FALSE(std::filesystem::exists(target));

  // Every name taken: the recording is given up, nothing is touched.
  for (int n = 1; n < common::FREE_NAME_ATTEMPTS; ++n) std::ofstream(path("full_" + std::to_string(n) + ".wav")) << "x";
  std::ofstream(path("full.wav")) << "x";
  EXPECT_THROW(RecordingFile::create(path("full.wav"), 16000, 1), std::system_error);
  EXPECT_EQ(std::filesystem::file_size(path("full_99.wav")), 1u);
}

// The save reads the recording from its descriptor when the name is gone.
TEST_F(RecordingFileTest, TheFileStaysOpenAfterItsNameIsGone) {
  const auto file = path("gone.wav");
  auto rec = RecordingFile::create(file, 16000, 1);
  const std::string audio = pattern_bytes(0, 16000, 1);
  rec->append(audio);
  std::filesystem::remove(file);
  EXPECT_TRUE(rec->finish());
  std::string read(44 + audio.size() + 1, '\0');
  EXPECT_EQ(::pread(rec->descriptor(), read.data(), read.size(), 0), static_cast<ssize_t>(44 + audio.size()));
  EXPECT_TRUE(read.substr(44, audio.size()) == audio);
}

TEST_F(RecordingFileTest, RefusesBadFormats) {
  EXPECT_THROW(RecordingFile::create(path("a.wav"), 0, 1), std::invalid_argument);
  EXPECT_THROW(RecordingFile::create(path("b.wav"), 16000, 0), std::invalid_argument);
  EXPECT_THROW(RecordingFile::create(path("missing/c.wav"), 16000, 1), std::system_error);
}

// At the largest size a WAV file can have, the recording keeps what it
// holds and drops the rest; it says so only when nothing else records the
// rest (the live encoder goes on, and the save tells it if the WAV is used).
TEST_F(RecordingFileTest, AFullRecordingKeepsWhatItHolds) {
  set_max_wav_data_bytes_for_tests(2 * 32000);
  for (const bool say_when_full : {true, false}) {
    SCOPED_TRACE(say_when_full);
    const auto file = path("full.wav");
    auto rec = RecordingFile::create(file, 16000, 1, say_when_full);
    const std::string audio = pattern_bytes(0, 3 * 16000, 1);
    tirsano::testing::StderrCapture err;
    for (std::size_t at = 0; at < audio.size(); at += 640) rec->append(std::string_view(audio).substr(at, 640));
    EXPECT_FALSE(rec->finish());
    EXPECT_TRUE(samples(file) == audio.substr(0, 2 * 32000));
    // What it holds, not what it was given: the length the save weighs.
    EXPECT_EQ(rec->data_bytes(), 2 * 32000);
    const auto lines = err.lines();
    if (say_when_full) {
      EXPECT_EQ(lines, std::vector<std::string>{"[warn] audio recording reached the largest size a WAV file can "
                                                "hold; the rest is not recorded"});
    } else {
      EXPECT_TRUE(lines.empty());
    }
    std::filesystem::remove(file);
  }
  set_max_wav_data_bytes_for_tests(0);
}

// However the recording stops, the one fact of it, the header, the file's
// size and what it plays agree on what it holds: its flushed second. A
// write the disk held past the seal, or one that wrote half before the
// disk failed, leaves nothing past it.
TEST_F(RecordingFileTest, HoweverItStopsTheFileHoldsWhatItsHeaderCounted) {
  constexpr std::int64_t second = 32000;  // 16 kHz mono
  enum class Cause { sealed_while_held, short_then_full, failed_write, largest_size };
  const struct {
    const char* name;
    Cause cause;
    std::string line;  // what is told; the path follows "cannot write "
  } cases[] = {
      {"a write held past the seal", Cause::sealed_while_held, ""},
      {"half written, then a full disk", Cause::short_then_full, "No space left on device"},
      {"a failed write", Cause::failed_write, "Input/output error"},
      {"the largest size", Cause::largest_size,
       "[warn] audio recording reached the largest size a WAV file can hold; the rest is not recorded"},
  };
  const std::string audio = pattern_bytes(0, 2 * 16000, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Disk disk;
    const auto file = path("rec.wav");
    auto stop = std::make_shared<RecordingStop>(second);
    auto rec = RecordingFile::create(file, 16000, 1, true, stop);
    stop->set_seal(seal_of(rec));
    tirsano::testing::StderrCapture err;
    rec->append(std::string_view(audio).substr(0, second));  // flushed
    switch (c.cause) {
      case Cause::sealed_while_held: Disk::hold(); break;
      case Cause::short_then_full: Disk::short_first = true; Disk::fail = ENOSPC; break;
      case Cause::failed_write: Disk::fail = EIO; break;
      case Cause::largest_size: set_max_wav_data_bytes_for_tests(second + second / 3); break;
    }
    std::thread writer([&] { rec->append(std::string_view(audio).substr(second)); });
    if (c.cause == Cause::sealed_while_held) {
      ASSERT_TRUE(Disk::wait_entered(2));
      // Neither the seal nor the end waits for the held write.
      const auto started = std::chrono::steady_clock::now();
      EXPECT_TRUE(stop->stop({}));
      EXPECT_FALSE(rec->finish());
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
      Disk::release();
    }
    writer.join();
    EXPECT_FALSE(rec->finish());
    EXPECT_TRUE(stop->stopped());
    EXPECT_EQ(stop->held_bytes(), second);
    EXPECT_EQ(rec->data_bytes(), second);
    EXPECT_EQ(header_count(file), static_cast<std::uint32_t>(second));
    EXPECT_EQ(std::filesystem::file_size(file), 44u + second);
    EXPECT_TRUE(samples(file) == audio.substr(0, second));
    const auto lines = err.lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else if (c.line.starts_with("[warn]")) {
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{"[warn] audio recording stopped: cannot write " + file + ": " + c.line});
    }
    std::filesystem::remove(file);
  }
}

// A reader while the writer flushes never counts a chunk twice: what it
// reads is never more than what was appended.
TEST_F(RecordingFileTest, TheSizeReadDuringAFlushIsNeverMoreThanWasAppended) {
  Disk disk;
  Disk::slow_us = 200;
  auto rec = RecordingFile::create(path("rec.wav"), 8000, 1);  // a flush each 16000 bytes
  std::atomic<std::int64_t> upper{0};
  std::atomic<bool> done{false};
  std::atomic<int> above{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::int64_t read = rec->data_bytes();
      if (read > upper.load()) above.fetch_add(1);
    }
  });
  const std::string chunk(1000, 'x');
  for (int i = 0; i < 2000; ++i) {
    upper.fetch_add(static_cast<std::int64_t>(chunk.size()));
    rec->append(chunk);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(above.load(), 0);
  EXPECT_TRUE(rec->finish());
  EXPECT_EQ(rec->data_bytes(), 2000 * 1000);
}

TEST_F(RecordingFileTest, AnEmptyRecordingIsAnEmptyWav) {
  const auto file = path("empty.wav");
  RecordingFile::create(file, 48000, 1)->finish();
  EXPECT_EQ(samples(file), "");
  EXPECT_EQ(std::filesystem::file_size(file), 44u);
}

}  // namespace
}  // namespace tirsano::recording
