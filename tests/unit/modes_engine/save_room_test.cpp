#include "modes/save_room.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "unit/support/output_capture.h"
#include "unit/support/temp_dir.h"

namespace tirsano::modes {
namespace {

struct Chunks final : common::PcmSink {
  void append(std::string_view pcm) override { bytes += pcm.size(); }
  std::size_t bytes = 0;
};

constexpr std::uint64_t MiB = 1u << 20;

TEST(SaveRoom, TheSaveNeedsTheTranscriptTheListTwiceAndAMargin) {
  const testing::TempDir dir("tirsano-room");
  SaveRoom room(std::make_shared<Chunks>(), dir.path(), 32000);
  const std::uint64_t empty = 2 * SAVES_LIST_GROWTH_BYTES + SAVE_ROOM_MARGIN_BYTES;
  EXPECT_EQ(room.bytes_the_save_needs(), empty);
  room.set_held_token_bytes(1000);
  EXPECT_EQ(room.bytes_the_save_needs(), empty + 3000);
  std::ofstream(dir / "saves_list.json") << std::string(5000, ' ');
  EXPECT_EQ(room.bytes_the_save_needs(), empty + 3000 + 2 * 5000);
}

// With room the audio goes on; once the save would not fit, the recording
// stops with one line saying where, and everything later is dropped.
TEST(SaveRoom, TheRecordingStopsOnceTheSaveWouldNotFit) {
  const testing::TempDir dir("tirsano-room");
  auto recorded = std::make_shared<Chunks>();
  SaveRoom room(recorded, dir.path(), 32000);
  testing::StderrCapture err;
  room.append(std::string(48000, 'a'));
  EXPECT_EQ(recorded->bytes, 48000u);
  EXPECT_FALSE(room.stopped());
  // Looked at again only after a while, or once the audio since could
  // have used up half of what was spare: not at every chunk.
  room.set_held_token_bytes(std::numeric_limits<std::uint64_t>::max() / 8);
  room.append(std::string(16000, 'b'));
  EXPECT_EQ(recorded->bytes, 64000u);
  EXPECT_TRUE(err.lines().empty());

  SaveRoom full(recorded, dir.path(), 32000);
  full.set_held_token_bytes(std::numeric_limits<std::uint64_t>::max() / 8);
  for (int i = 0; i < 3; ++i) full.append(std::string(16000, 'c'));
  EXPECT_EQ(recorded->bytes, 64000u);
  EXPECT_TRUE(full.stopped());
  const auto lines = err.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[warn] audio recording stopped at 0.0 s: ", 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" MiB free in the saves folder, which the save needs for the transcript and the "
                                 "saves list"))
      << lines[0];
}

// Counts a file system reports whose product is past the range are as much
// room as can be told, never a wrapped remainder that reads as a full disk.
TEST(SaveRoom, FreeSpaceNeverWrapsAround) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t blocks, block_bytes, free;
  } cases[] = {
      {0, 4096, 0},
      {1536, 4096, 6 * MiB},
      {most / 4096, 4096, most / 4096 * 4096},
      {most / 4096 + 1, 4096, most},
      {std::uint64_t{1} << 62, 1u << 20, most},
      {most, most, most},
  };
  for (const auto& c : cases)
    EXPECT_EQ(free_bytes_of(c.blocks, c.block_bytes), c.free) << c.blocks << " x " << c.block_bytes;
}

// A saves folder removed mid-run: its nearest folder that exists answers.
TEST(SaveRoom, FreeSpaceOfAFolderThatIsGoneIsItsParents) {
  const testing::TempDir dir("tirsano-room");
  const auto here = free_bytes_at(dir.path());
  const auto gone = free_bytes_at((dir / "saves/deeper").string());
  ASSERT_TRUE(here && gone);
  // The same file system, read twice while others write to it.
  EXPECT_LT(*here > *gone ? *here - *gone : *gone - *here, 64 * MiB);
}

}  // namespace
}  // namespace tirsano::modes
