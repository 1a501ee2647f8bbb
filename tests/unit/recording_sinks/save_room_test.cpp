#include "recording/save_room.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/wav_header.h"
#include "recording/live_encoder.h"
#include "saves/saves_list_entries.h"
#include "unit/support/output_capture.h"
#include "unit/support/temp_dir.h"

namespace tirsano::recording {
namespace {

struct Chunks final : common::PcmSink {
  void append(std::string_view pcm) override { bytes += pcm.size(); }
  std::size_t bytes = 0;
};

constexpr std::uint64_t MiB = 1u << 20;

// A file system with all the room there is, or what a test sets.
std::optional<std::uint64_t> plenty(const std::string&) { return std::numeric_limits<std::uint64_t>::max(); }
std::uint64_t g_free_bytes = 0;
std::optional<std::uint64_t> set_free(const std::string&) { return g_free_bytes; }

// Each rewrite of the list (the entry, its audio link) writes a copy beside
// it and then the backup: the list twice and its growth three times.
TEST(SaveRoom, TheSaveNeedsTheTranscriptTheListThroughItsRewritesAndAMargin) {
  const testing::TempDir dir("tirsano-room");
  SaveRoom room(std::make_shared<Chunks>(), dir.path(), 32000, nullptr);
  const std::uint64_t empty = 3 * SAVES_LIST_GROWTH_BYTES + SAVE_ROOM_MARGIN_BYTES;
  EXPECT_EQ(room.bytes_the_save_needs(), empty);
  room.set_held_token_bytes(1000);
  EXPECT_EQ(room.bytes_the_save_needs(), empty + 3000);
  std::ofstream(dir / "saves_list.json") << std::string(5000, ' ');
  EXPECT_EQ(room.bytes_the_save_needs(), empty + 3000 + 2 * 5000);
}

// What the audio still takes is counted too: the AI title's rewrite of the
// list, what the live encoder has yet to write for the audio it was given
// (its index included), and the copy the save makes of a recording whose
// folder went away (the larger of the two, since one of them is kept).
TEST(SaveRoom, TheSaveNeedsRoomForWhatTheAudioStillTakes) {
  constexpr std::int64_t kBytesPerSecond = 32000;  // 16 kHz mono
  constexpr std::uint64_t kRecorded = 2 * kBytesPerSecond;
  const std::uint64_t live_bound = 2 * static_cast<std::uint64_t>(live_file_bytes_per_second(16000));
  const std::uint64_t wav_copy = common::WAV_HEADER_BYTES + kRecorded;
  struct Case {
    const char* name;
    bool wav, live, ai_title;
    std::uint64_t live_written;  // bytes in the live file
    bool folder_moved;
    std::uint64_t more;  // than the transcript, the list and the margin
  };
  const Case cases[] = {
      {"no audio files", false, false, false, 0, false, 0},
      {"the AI title asked for", false, false, true, 0, false, 3 * saves::AI_PATCH_MAX_BYTES},
      {"the WAV in its folder", true, false, false, 0, false, 0},
      {"the live encoder behind its input", false, true, false, 10000, false, live_bound - 10000},
      {"the live encoder past its bound", false, true, false, live_bound + 5, false, 0},
      {"the WAV's folder moved", true, false, false, 0, true, wav_copy},
      {"both moved", true, true, false, 10000, true, (live_bound - 10000) + std::max(live_bound, wav_copy)},
      {"the live file moved, alone", false, true, false, 10000, true, (live_bound - 10000) + live_bound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir("tirsano-room");
    const std::string saves = (dir / "saves").string();
    std::filesystem::create_directory(saves);
    SaveRoomFiles files;
    files.ai_title = c.ai_title;
    // The WAV records what the room lets through.
    std::shared_ptr<common::PcmSink> sink = std::make_shared<Chunks>();
    if (c.wav) {
      auto wav = RecordingFile::create(saves + "/rec.wav", 16000, 1);
      files.wav = wav;
      sink = wav;
    }
    if (c.live) {
      std::string live = saves + "/live.m4a";
      common::RegularFileOpen made = common::create_new_file(live, 0644, O_RDWR);
      ASSERT_TRUE(made);
      ASSERT_EQ(::ftruncate(made.fd.get(), static_cast<off_t>(c.live_written)), 0);
      files.live_path = live;
      files.live_file = std::make_shared<const common::FileDescriptor>(std::move(made.fd));
      files.live_bytes_per_second = live_file_bytes_per_second(16000);
    }
    SaveRoom room(sink, saves, kBytesPerSecond, nullptr, files, plenty);
    const std::uint64_t base = room.bytes_the_save_needs() - (c.ai_title ? 3 * saves::AI_PATCH_MAX_BYTES : 0);
    EXPECT_EQ(base, 3 * SAVES_LIST_GROWTH_BYTES + SAVE_ROOM_MARGIN_BYTES);
    room.append(std::string(kRecorded, 'a'));
    ASSERT_FALSE(room.stopped());
    if (c.folder_moved) std::filesystem::rename(saves, (dir / "moved").string());
    EXPECT_EQ(room.bytes_the_save_needs(), base + c.more);
  }
}

// A look at the free space comes sooner than its interval once what was
// recorded since could have taken half of what was spare: on disk that is
// the WAV's bytes and what the live encoder makes of them.
TEST(SaveRoom, WhatTheLiveEncoderWritesBringsTheNextLookSooner) {
  constexpr std::int64_t kBytesPerSecond = 32000;
  constexpr std::uint64_t kSpare = 1u << 20;
  struct Case {
    const char* name;
    bool wav, live;
    std::uint64_t recorded;  // between the two looks
    bool looked;
  };
  const Case cases[] = {
      {"the WAV alone, under half", true, false, 300000, false},
      {"the WAV alone, half", true, false, 530000, true},
      {"the live file alone, half", false, true, 450000, true},
      {"both, half together", true, true, 300000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir("tirsano-room");
    SaveRoomFiles files;
    if (c.wav) files.wav = RecordingFile::create((dir / "rec.wav").string(), 16000, 1);
    if (c.live) {
      common::RegularFileOpen made = common::create_new_file((dir / "live.m4a").string(), 0644, O_RDWR);
      ASSERT_TRUE(made);
      files.live_path = (dir / "live.m4a").string();
      files.live_file = std::make_shared<const common::FileDescriptor>(std::move(made.fd));
      files.live_bytes_per_second = live_file_bytes_per_second(16000);
    }
    auto recorded = std::make_shared<Chunks>();
    SaveRoom room(recorded, dir.path(), kBytesPerSecond, nullptr, files, set_free);
    g_free_bytes = room.bytes_the_save_needs() + kSpare;
    room.append("");  // the first look: this much spare
    room.append(std::string(c.recorded, 'a'));
    // The disk is full now; only a look sees it.
    g_free_bytes = 0;
    testing::StderrCapture err;
    room.append(std::string(2, 'b'));
    EXPECT_EQ(room.stopped(), c.looked);
    EXPECT_EQ(recorded->bytes, c.recorded + (c.looked ? 0 : 2));
  }
}

// With room the audio goes on; once the save would not fit, the recording
// stops with one line saying where, and everything later is dropped.
TEST(SaveRoom, TheRecordingStopsOnceTheSaveWouldNotFit) {
  const testing::TempDir dir("tirsano-room");
  auto recorded = std::make_shared<Chunks>();
  SaveRoom room(recorded, dir.path(), 32000, nullptr);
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

  SaveRoom full(recorded, dir.path(), 32000, nullptr);
  full.set_held_token_bytes(std::numeric_limits<std::uint64_t>::max() / 8);
  for (int i = 0; i < 3; ++i) full.append(std::string(16000, 'c'));
  EXPECT_EQ(recorded->bytes, 64000u);
  EXPECT_TRUE(full.stopped());
  const auto lines = err.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[warn] audio recording stopped at 0.0 s: ", 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" MiB free in the saves folder, which the save needs for the transcript, the "
                                 "saves list and the audio"))
      << lines[0];
}

// From the run's stop on, the file system is asked nothing (only the save
// touches the saves folder then): the last chunks are measured against what
// was spare at the last look, and the line tells what is left of what it
// found.
int g_looks = 0;
std::optional<std::uint64_t> counted_free(const std::string&) {
  ++g_looks;
  return g_free_bytes;
}
TEST(SaveRoom, AfterTheRunsStopTheFileSystemIsNotAsked) {
  constexpr std::uint64_t kSpare = 1u << 20;
  struct Case {
    const char* name;
    bool looked_before;  // a look before the stop
    std::uint64_t after;  // recorded after the stop
    bool stops;
  };
  const Case cases[] = {
      // Past half of what was spare: before the stop, a look.
      {"within what was spare", true, 600000, false},
      {"past what was spare", true, kSpare + 1, true},
      {"never looked before", false, 3 * kSpare, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir("tirsano-room");
    SaveRoomFiles files;
    files.wav = RecordingFile::create((dir / "rec.wav").string(), 16000, 1);
    auto recorded = std::make_shared<Chunks>();
    auto run_stopped = std::make_shared<common::Event>();
    SaveRoom room(recorded, dir.path(), 32000, nullptr, files, counted_free, run_stopped);
    const std::uint64_t found = room.bytes_the_save_needs() + kSpare;
    g_free_bytes = found;
    g_looks = 0;
    if (c.looked_before) room.append("");
    ASSERT_EQ(g_looks, c.looked_before ? 1 : 0);
    run_stopped->set();
    g_free_bytes = 0;  // only a look would see a full disk
    testing::StderrCapture err;
    room.append(std::string(c.after, 'a'));
    room.append(std::string(2, 'b'));
    EXPECT_EQ(g_looks, c.looked_before ? 1 : 0);
    EXPECT_EQ(room.stopped(), c.stops);
    EXPECT_EQ(recorded->bytes, c.stops ? 0 : c.after + 2);
    const auto lines = err.lines();
    if (!c.stops) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    char free[32];
    std::snprintf(free, sizeof free, ": %.1f MiB free", static_cast<double>(found - c.after) / MiB);
    EXPECT_NE(lines[0].find(free), std::string::npos) << lines[0];
  }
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
}  // namespace tirsano::recording
