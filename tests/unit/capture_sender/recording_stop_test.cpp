// One fact, "the recording stopped at X s", whatever stopped it: X is what
// the file holds (written, in its header, its size), the line that tells it
// says that X, and from then on no loss is told as in the recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>

#include "engine/audio_resend.h"
#include "recording/recording_lines.h"
#include "recording/recording_file.h"
#include "recording/recording_queue.h"
#include "recording/recording_stop.h"
#include "recording/recording_writer.h"
#include "recording/save_room.h"
#include "unit/capture_sender/recording_rig.h"
#include "unit/support/output_capture.h"
#include "unit/support/recording_disk.h"
#include "unit/support/temp_dir.h"

using namespace tirsano;

namespace recording_stop_test {

using recording_rig::Capture;
using recording_rig::Clock;
using recording_rig::eventually;
using recording_rig::HeldSink;
using recording_rig::kRate;
namespace fake = tirsano::testing;
using namespace std::chrono_literals;

constexpr int kTenth = kRate / 10;               // frames a chunk
constexpr std::int64_t kChunk = kTenth * 2;      // bytes a chunk
constexpr std::int64_t kSecond = kRate * 2;      // bytes a second: one flush

// The saves folder's free space as the save-room watch reads it: some room
// at the first look, none at the next.
int g_looks = 0;
std::uint64_t g_room = 0;
std::optional<std::uint64_t> free_then_none(const std::string&) { return g_looks++ == 0 ? g_room : 0; }

std::optional<double> told_at(const std::vector<std::string>& lines) {
  static const std::regex at(R"(\[warn\] audio recording stopped at ([0-9.]+) s: .*)");
  for (const auto& line : lines)
    if (std::smatch m; std::regex_match(line, m, at)) return std::stod(m[1]);
  return std::nullopt;
}

TEST(RecordingStop, WhateverStopsTheRecordingOneFactTellsWhatTheFileHolds) {
  enum class Cause { store_bound, queue_bound, full_disk, failed_write, largest_size, save_room, save_room_held };
  const struct {
    const char* name;
    Cause cause;
    std::int64_t holds;  // bytes
    std::string line;    // the start of the one line told
  } cases[] = {
      {"the writer held past the store", Cause::store_bound, kSecond, "[warn] audio recording stopped at 1.0 s: "},
      {"the writer held past the file's hand-off", Cause::queue_bound, kSecond,
       "[warn] audio recording stopped at 1.0 s: "},
      {"a full disk", Cause::full_disk, kSecond, "[warn] audio recording stopped: cannot write "},
      {"a failed write", Cause::failed_write, kSecond, "[warn] audio recording stopped: cannot write "},
      {"a WAV file's largest size", Cause::largest_size, kSecond,
       "[warn] audio recording reached the largest size a WAV file can hold"},
      // The room runs out at its second look, due once 0.7 s was recorded
      // (half the spare): what was gathered is written first.
      {"the save-room watch", Cause::save_room, 7 * kChunk, "[warn] audio recording stopped at 0.7 s: "},
      // Due at 1.5 s, a second flushed: the disk holds the write of what was
      // gathered, and the stop is the fact all the same; the run's stop
      // tells it with what the file holds.
      {"the save-room watch, its sealing write held", Cause::save_room_held, kSecond,
       "[warn] audio recording stopped at 1.0 s: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Disk disk;
    const fake::TempDir dir("tirsano-stop");
    auto stop = std::make_shared<recording::RecordingStop>(kSecond);
    auto file = recording::RecordingFile::create((dir / "rec.wav").string(), kRate, 1, true, stop);
    stop->set_seal(recording::seal_of(file));
    auto gate = std::make_shared<HeldSink>(0ms, false, true, file);
    std::shared_ptr<common::PcmSink> sink = gate;
    if (c.cause == Cause::save_room || c.cause == Cause::save_room_held) {
      g_looks = 0;
      recording::SaveRoomFiles files;
      files.wav = file;
      g_room = recording::SaveRoom(gate, dir.path(), kSecond, nullptr, files).bytes_the_save_needs() +
               (c.cause == Cause::save_room ? 14 : 30) * kChunk;
      sink = std::make_shared<recording::SaveRoom>(gate, dir.path(), kSecond, stop, files, free_then_none);
    }
    fake::StderrCapture err;
    std::vector<std::string> lines;
    if (c.cause == Cause::queue_bound) {
      auto queue = std::make_shared<recording::RecordingQueue>(kSecond, 1, stop);
      recording::RecordingWriter writer(sink, queue, [file] { (void)file->finish(); });
      // A second flushed, 0.2 s gathered, at the pace the writer takes it.
      for (int i = 0; i < 12; ++i) {
        queue->append(std::string(kChunk, static_cast<char>(i)));
        ASSERT_TRUE(eventually([&] { return gate->entered() == i + 1; }));
      }
      gate->hold();
      for (int i = 12; i < 30; ++i) queue->append(std::string(kChunk, static_cast<char>(i)));
      gate->release();
      EXPECT_TRUE(writer.finish(Clock::now() + 5s));
    } else {
      Capture cap(1, kTenth);
      cap.pb->attach_recording(sink, nullptr, [file] { (void)file->finish(); }, stop);
      // A second flushed, 0.2 s gathered, at the pace the writer takes it
      // (the save-room watch stops it on the way).
      for (int i = 0; i < 12; ++i) {
        cap.feed(1, kTenth);
        ASSERT_TRUE(eventually([&] { return gate->entered() == i + 1 || stop->held_bytes(); }));
      }
      switch (c.cause) {
        case Cause::store_bound: gate->hold(); break;
        case Cause::full_disk: fake::Disk::short_first = true; fake::Disk::fail = ENOSPC; break;
        case Cause::failed_write: fake::Disk::fail = EIO; break;
        case Cause::largest_size: recording::set_max_wav_data_bytes_for_tests(kSecond + kSecond / 3); break;
        case Cause::save_room_held: fake::Disk::hold(); break;
        default: break;
      }
      // Past the store's bound while the gate holds; else at the pace the
      // writer takes it, so that the store's bound is not what stops it.
      // With the sealing write held, short of the store's bound: the stop
      // alone is what tells the loss unrecorded.
      const int more = c.cause == Cause::save_room_held ? 8 : 18;
      for (int i = 0; i < more; ++i) {
        const int entered = gate->entered();
        cap.feed(1, kTenth);
        // The store's bound: the writer is held in the gate with the first
        // chunk fed (it takes chunks a step at a time) before the rest come.
        if (c.cause != Cause::store_bound || i == 0) {
          ASSERT_TRUE(eventually([&] { return gate->entered() > entered || stop->stopped(); }));
        }
      }
      // Loss from here on, even a resend's that the caller thinks recorded,
      // is not told as in the recording.
      const auto loss_is_told_unrecorded = [&] {
        const engine::HeldChunks none = [](const std::vector<std::int64_t>&) {
          return std::vector<engine::ResendChunk>{};
        };
        (void)engine::capture_resend({{1, kChunk}}, none, kSecond, true, &cap.pb->unsent_teller());
        EXPECT_EQ(cap.pb->unsent_teller().due(),
                  std::vector<std::string>{engine::unsent_audio_line(kChunk, kSecond, false)});
      };
      if (c.cause == Cause::save_room_held) {
        ASSERT_TRUE(fake::Disk::wait_entered(2));
        ASSERT_TRUE(stop->stopped());
        loss_is_told_unrecorded();
        stop->settle();  // as the run's stop does
        EXPECT_EQ(stop->held_bytes(), c.holds);
        fake::Disk::release();
      }
      ASSERT_TRUE(eventually([&] { return stop->held_bytes().has_value(); }));
      gate->release();
      (void)cap.pb->record_what_remains(Clock::now() + 5s);
      if (c.cause != Cause::save_room_held) loss_is_told_unrecorded();
    }
    (void)file->finish();
    lines = err.lines();
    EXPECT_EQ(stop->held_bytes(), c.holds);
    EXPECT_EQ(file->data_bytes(), c.holds);
    EXPECT_EQ(fake::header_count(file->path()), static_cast<std::uint32_t>(c.holds));
    EXPECT_EQ(std::filesystem::file_size(file->path()), 44u + static_cast<std::uint64_t>(c.holds));
    std::size_t told = 0;
    for (const auto& line : lines) told += line.starts_with("[warn] audio recording ") ? 1 : 0;
    EXPECT_EQ(told, 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.line); }))
        << ::testing::PrintToString(lines);
    if (const auto at = told_at(lines)) {
      EXPECT_NEAR(*at, static_cast<double>(c.holds) / kSecond, 0.05);
    }
  }
}

// The first cause is the fact: a later one neither tells nor moves it.
TEST(RecordingStop, TheFirstCauseIsTheFactAndListenersHearItOnce) {
  recording::RecordingStop stop(100);
  int sealed = 0;
  int heard = 0;
  stop.set_seal([&](bool) {
    ++sealed;
    return std::int64_t{250};
  });
  stop.on_stop([&] { ++heard; });
  EXPECT_FALSE(stop.stopped());
  EXPECT_EQ(stop.held_bytes(), std::nullopt);
  fake::StderrCapture err;
  EXPECT_TRUE(stop.stop([](double s) { return "first " + std::to_string(s); }));
  EXPECT_FALSE(stop.stop([](double) { return std::string("second"); }));
  stop.on_stop([&] { ++heard; });  // after the fact: at once
  EXPECT_EQ(err.lines(), std::vector<std::string>{"first " + std::to_string(2.5)});
  EXPECT_EQ(stop.held_bytes(), 250);
  EXPECT_EQ(sealed, 1);
  EXPECT_EQ(heard, 2);
}

}  // namespace recording_stop_test
