#include "common/recording_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/wav_reader.h"
#include "unit/support/temp_dir.h"
#include "unit/support/wav_fixtures.h"

namespace tirsano::common {
namespace {

using testing::pattern_bytes;

class RecordingFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // What a reader that trusts the header sees.
  static std::string samples(const std::string& file) {
    auto wav = WavReader::open(file);
    std::string out;
    wav->read_frames(wav->total_frames(), out);
    return out;
  }
  testing::TempDir dir_{"tirsano-rec"};
};

TEST_F(RecordingFileTest, EachWholeSecondIsOnDiskAndPlayableBeforeTheEnd) {
  const auto file = path("rec.wav");
  auto rec = RecordingFile::create(file, 16000, 2);
  const std::string audio = pattern_bytes(0, 40000, 2);  // 2.5 s in 1000-frame chunks
  for (std::size_t at = 0; at < audio.size(); at += 4000) rec->append(std::string_view(audio).substr(at, 4000));
  EXPECT_EQ(rec->data_bytes(), static_cast<std::int64_t>(audio.size()));
  // Two whole seconds flushed, the header saying so: what a crash would leave.
  EXPECT_EQ(samples(file), audio.substr(0, 2 * 64000));
  EXPECT_TRUE(rec->finish());
  EXPECT_EQ(samples(file), audio);
  EXPECT_EQ(std::filesystem::file_size(file), 44 + audio.size());
  rec->append("late");  // after the end: dropped
  EXPECT_EQ(std::filesystem::file_size(file), 44 + audio.size());
}

TEST_F(RecordingFileTest, RefusesAnExistingFileAndBadFormats) {
  const auto file = path("taken.wav");
  std::ofstream(file) << "someone's";
  EXPECT_THROW(RecordingFile::create(file, 16000, 1), std::system_error);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone's");
  EXPECT_THROW(RecordingFile::create(path("a.wav"), 0, 1), std::invalid_argument);
  EXPECT_THROW(RecordingFile::create(path("b.wav"), 16000, 0), std::invalid_argument);
  EXPECT_THROW(RecordingFile::create(path("missing/c.wav"), 16000, 1), std::system_error);
}

TEST_F(RecordingFileTest, AnEmptyRecordingIsAnEmptyWav) {
  const auto file = path("empty.wav");
  RecordingFile::create(file, 48000, 1)->finish();
  EXPECT_EQ(samples(file), "");
  EXPECT_EQ(std::filesystem::file_size(file), 44u);
}

}  // namespace
}  // namespace tirsano::common
