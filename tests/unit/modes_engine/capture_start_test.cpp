#include "modes/capture_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "common/env.h"
#include "modes/stream_options.h"
#include "unit/support/output_capture.h"
#include "unit/support/temp_dir.h"

namespace tirsano::modes {
namespace {

// The names a file of the run takes in the next few seconds (a second may
// turn while the test runs): `folder`/`prefix` + timestamp + `suffix`.
std::vector<std::string> coming_paths(const std::string& folder, const std::string& prefix, const std::string& suffix) {
  std::vector<std::string> paths;
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now - 1; t <= now + 4; ++t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    paths.push_back(folder + "/" + prefix + stamp + suffix);
  }
  return paths;
}

std::string regex_quoted(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

class AppdataScope {
 public:
  explicit AppdataScope(const std::string& dir) : previous_(common::env_get("APPDATA")) {
    common::env_set("APPDATA", dir);
  }
  ~AppdataScope() {
    if (previous_) {
      common::env_set("APPDATA", *previous_);
    } else {
      common::env_unset("APPDATA");
    }
  }

 private:
  std::optional<std::string> previous_;
};

// A link or a FIFO under the log's coming name is stepped around with one
// "[warn]" line: nothing is written where a link points (nor made where a
// dangling one does), nothing into a FIFO, and a FIFO without a reader is
// not waited on. The run goes on without the log.
TEST(DebugLogOpen, ALinkOrAFifoUnderTheNameIsSkipped) {
  const struct {
    const char* name;
    const char* planted;  // "link", "dangling_link", "fifo", "fifo_with_reader"
    const char* why;
  } cases[] = {
      {"link_to_a_file", "link", "a symbolic link, not followed"},
      {"dangling_link", "dangling_link", "a symbolic link, not followed"},
      {"fifo_without_reader", "fifo", "not a regular file"},
      {"fifo_with_reader", "fifo_with_reader", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir("tirsano-appdata");
    const AppdataScope appdata(dir.path());
    const std::string logs = dir / "tirsano/logs";
    std::filesystem::create_directories(logs);
    const std::string target = dir / "target.txt";
    const std::string planted(c.planted);
    if (planted == "link") std::ofstream(target) << "someone else's\n";
    std::vector<int> readers;
    const auto paths = coming_paths(logs, "condensed_transcription_", ".jsonl");
    for (const auto& path : paths) {
      if (planted == "link" || planted == "dangling_link") {
        std::filesystem::create_symlink(target, path);
      } else {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        if (planted == "fifo_with_reader") readers.push_back(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
      }
    }

    TranscriptionOptions options;
    options.debug_raw_log = true;
    StreamRun run(options);
    testing::StderrCapture err;
    open_debug_log(run, "condensed_transcription_", "condensed transcription");
    EXPECT_FALSE(run.debug_raw_handle);
    const auto lines = err.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = "[warn] Skipping the condensed transcription log: ";
    const std::string tail = std::string(": ") + c.why;
    ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
    ASSERT_TRUE(lines[0].ends_with(tail)) << lines[0];
    const std::string named = lines[0].substr(head.size(), lines[0].size() - head.size() - tail.size());
    EXPECT_NE(std::find(paths.begin(), paths.end(), named), paths.end()) << named;

    if (planted == "link") {
      EXPECT_EQ(testing::read_whole_file(target), "someone else's\n");
    }
    if (planted == "dangling_link") {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
    for (const int reader : readers) {
      char byte;
      EXPECT_EQ(::read(reader, &byte, 1), 0);  // no writer ever opened it
      ::close(reader);
    }
  }
}

// The live encoder writes into a file of the run's own: with a link (or an
// earlier run's file) under its coming name, the encoder and the WAV
// recording each take the next free name; the link is never written
// through and the earlier file stays as it was.
TEST(RecordingFilesOpen, ATakenNameGetsAnotherAndIsNeverWrittenThrough) {
  const testing::TempDir dir("tirsano-appdata");
  const AppdataScope appdata(dir.path());
  const std::string saves = dir / "tirsano/saves";
  std::filesystem::create_directories(saves);
  const std::string target = dir / "target.txt";
  std::ofstream(target) << "someone else's\n";
  const std::string pid = std::to_string(::getpid());
  for (const auto& path : coming_paths(saves, "streaming_audio_", "_" + pid + ".m4a"))
    std::filesystem::create_symlink(target, path);
  const auto earlier = coming_paths(saves, "streaming_audio_", "_" + pid + ".wav");
  for (const auto& path : earlier) std::ofstream(path) << "an earlier run's";

  TranscriptionOptions options;
  options.record_audio = true;
  StreamRun run(options);
  run.source.sample_rate = 16000;
  run.source.channels = 1;
  testing::StderrCapture err;
  start_recording(run);
  ASSERT_TRUE(run.recording && run.recording->live_encoder());
  run.recording->live_encoder()->process->close_stdin();
  EXPECT_TRUE(run.recording->live_encoder()->process->wait_for(std::chrono::seconds(10)).has_value());
  ASSERT_TRUE(run.recording->wav());
  EXPECT_TRUE(err.lines().empty()) << err.lines()[0];
  const std::regex live(regex_quoted(saves) + "/streaming_audio_\\d{8}_\\d{6}_" + pid + "_1\\.m4a");
  const std::string& out = run.recording->live_encoder()->out;
  EXPECT_TRUE(std::regex_match(out, live)) << out;
  const std::regex wav(regex_quoted(saves) + "/streaming_audio_\\d{8}_\\d{6}_" + pid + "_1\\.wav");
  EXPECT_TRUE(std::regex_match(run.recording->wav()->path(), wav)) << run.recording->wav()->path();
  EXPECT_EQ(testing::read_whole_file(target), "someone else's\n");
  for (const auto& path : earlier) EXPECT_EQ(testing::read_whole_file(path), "an earlier run's");
}

}  // namespace
}  // namespace tirsano::modes
