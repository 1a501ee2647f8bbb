#include "system_audio_tap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipe_reader.h"
#include "platform/scripted_platform.h"

namespace tirsano::audio_tap {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;
using namespace std::chrono_literals;

json base_scenario() {
  return json::parse(R"({
    "default_device": 73,
    "devices": {"73": {"name": "Speakers", "uid": "BuiltInSpeakers", "rate": 48000.0}},
    "tap": {"signal": [{"dc": 0.25}, {"dc": 0.25}]},
    "cycle_frames": 480, "cycle_ms": 5})");
}

// Calls with their ids cut off, so expectations do not depend on numbering.
std::vector<std::string> call_names(const platform::ScriptedPlatform& p) {
  std::vector<std::string> names;
  for (const auto& c : p.calls()) names.push_back(c.substr(0, c.find(' ')));
  return names;
}

struct Rig {
  platform::ScriptedPlatform platform;
  testing::PipeHarness harness{16000 * 2 * 10};
  std::shared_ptr<SystemAudioTap> tap;
  Rig(json scenario, double rate = 16000, std::uint32_t channels = 1)
      : platform(std::move(scenario)),
        tap(std::make_shared<SystemAudioTap>(platform, rate, channels, harness.pipe)) {}
};

TEST(SystemAudioTap, StartsStopsAndCleansUpOnce) {
  Rig rig(base_scenario());
  ::testing::internal::CaptureStderr();
  rig.tap->start();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[audio-tap] capturing output=\"Speakers\" tap=48000Hz/2ch out=16000Hz/1ch\n");
  EXPECT_TRUE(rig.tap->downmix());
  EXPECT_EQ(rig.tap->tap_buffer_count(), 1);
  auto calls = rig.platform.calls();
  EXPECT_THAT(calls[0], HasSubstr("name=Tirsano computer audio private=1 mute=0"));
  EXPECT_THAT(calls[1], HasSubstr("main=BuiltInSpeakers taps=1"));
  rig.tap->stop();
  EXPECT_THAT(call_names(rig.platform),
              ElementsAre("create_process_tap", "create_aggregate_device", "create_io_proc", "device_start",
                          "device_stop", "destroy_io_proc", "destroy_aggregate_device", "destroy_process_tap"));
  rig.tap->stop();
  EXPECT_EQ(rig.platform.calls().size(), 8u);
}

TEST(SystemAudioTap, StopBeforeStartCallsNothing) {
  Rig rig(base_scenario());
  rig.tap->stop();
  EXPECT_TRUE(rig.platform.calls().empty());
}

struct FailCase {
  const char* name;
  const char* patch;  // merged into the base scenario
  const char* description;
  std::vector<std::string> calls;  // everything, after the caller's stop
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.patch; }

class FailingStart : public ::testing::TestWithParam<FailCase> {};

TEST_P(FailingStart, ThrowsItsTextAndStopTearsDownWhatWasBuilt) {
  const auto& c = GetParam();
  json scenario = base_scenario();
  scenario.merge_patch(json::parse(c.patch));
  Rig rig(scenario);
  try {
    rig.tap->start();
    FAIL() << "start did not throw";
  } catch (const CoreAudioError& e) {
    EXPECT_EQ(e.description(), c.description);
  }
  rig.tap->stop();
  EXPECT_EQ(call_names(rig.platform), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailingStart,
    ::testing::Values(
        FailCase{"ReadDefault", R"({"default_device_status": -10})",
                 "Reading property 1682929012 failed (OSStatus -10)", {}},
        FailCase{"NoDefault", R"({"default_device": 0})",
                 "Finding the default output device failed (OSStatus 560227702)", {}},
        FailCase{"Uid", R"({"devices": {"73": {"uid_status": -11}}})",
                 "Reading property 1969841184 failed (OSStatus -11)", {}},
        FailCase{"Tap", R"({"status": {"create_tap": -12}})", "Creating the audio tap failed (OSStatus -12)",
                 {"create_process_tap"}},
        FailCase{"TapFormat", R"({"tap": {"format_status": -13}})",
                 "Reading property 1952869748 failed (OSStatus -13)", {"create_process_tap", "destroy_process_tap"}},
        FailCase{"Converter", R"({"tap": {"valid": false}})", "Reading the tap format failed (OSStatus 1970171760)",
                 {"create_process_tap", "destroy_process_tap"}},
        FailCase{"Aggregate", R"({"status": {"create_aggregate": -14}})",
                 "Creating the capture device failed (OSStatus -14)",
                 {"create_process_tap", "create_aggregate_device", "destroy_process_tap"}},
        FailCase{"Callback", R"({"status": {"create_io_proc": -15}})",
                 "Creating the capture callback failed (OSStatus -15)",
                 {"create_process_tap", "create_aggregate_device", "create_io_proc", "destroy_aggregate_device",
                  "destroy_process_tap"}},
        FailCase{"Start", R"({"status": {"device_start": -16}})", "Starting capture failed (OSStatus -16)",
                 {"create_process_tap", "create_aggregate_device", "create_io_proc", "device_start", "device_stop",
                  "destroy_io_proc", "destroy_aggregate_device", "destroy_process_tap"}}),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

TEST(SystemAudioTap, SkipsTheOutputDevicesOwnInputBuffers) {
  json scenario = base_scenario();
  scenario["devices"]["73"]["input_buffers"] = 2;  // full scale, unlike the tap's 0.25
  Rig rig(scenario);
  rig.harness.start_writer();
  ::testing::internal::CaptureStderr();
  rig.tap->start();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("out=16000Hz/1ch skipping 2 input buffer(s) of the output device\n"));
  auto pcm = samples_of(rig.harness.read(16000, 5s));  // half a second
  rig.tap->stop();
  ASSERT_EQ(pcm.size(), 8000u);
  for (std::size_t i = 4000; i < pcm.size(); ++i) ASSERT_NEAR(pcm[i], 8192, 60) << i;
}

TEST(SystemAudioTap, NonInterleavedTapUsesOneBufferPerChannel) {
  json scenario = base_scenario();
  scenario["tap"]["interleaved"] = false;
  scenario["tap"]["signal"] = json::parse(R"([{"dc": 0.5}, {"dc": -0.25}])");
  scenario["devices"]["73"]["input_buffers"] = 1;
  Rig rig(scenario, 16000, 2);
  rig.harness.start_writer();
  ::testing::internal::CaptureStderr();
  rig.tap->start();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("out=16000Hz/2ch skipping 1 input buffer(s)"));
  EXPECT_EQ(rig.tap->tap_buffer_count(), 2);
  EXPECT_FALSE(rig.tap->downmix());
  auto pcm = samples_of(rig.harness.read(32000, 5s));
  rig.tap->stop();
  ASSERT_EQ(pcm.size(), 16000u);
  EXPECT_NEAR(pcm[pcm.size() - 2], 16384, 60);
  EXPECT_NEAR(pcm[pcm.size() - 1], -8192, 60);
}

TEST(SystemAudioTap, UnreadableNameShowsTheUniqueId) {
  json scenario = base_scenario();
  scenario["devices"]["73"]["name_status"] = -1;
  Rig rig(scenario, 44100.5, 2);
  ::testing::internal::CaptureStderr();
  rig.tap->start();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[audio-tap] capturing output=\"BuiltInSpeakers\" tap=48000Hz/2ch out=44100Hz/2ch\n");
  rig.tap->stop();
}

}  // namespace
}  // namespace tirsano::audio_tap
