#include "capture/combined_devices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "capture/session_audio_prebuffer.h"
#include "common/env.h"
#include "unit/support/temp_dir.h"

using namespace tirsano;
using namespace tirsano::capture;
using nlohmann::json;

namespace {

json device(const std::string& name, int inputs, int outputs, double rate = 48000, int host_api = 0) {
  return {{"name", name}, {"hostApi", host_api}, {"maxInputChannels", inputs}, {"maxOutputChannels", outputs},
          {"defaultSampleRate", rate}};
}

// A scripted device session for the platform layer, for one test.
struct Session {
  tirsano::testing::TempDir dir{"tirsano-devices"};
  explicit Session(const json& devices, int default_input = 0, int default_output = 1) {
    json script = {{"host_apis", json::array({{{"type", audio::paCoreAudio}, {"name", "Core Audio"},
                                                {"defaultInputDevice", default_input},
                                                {"defaultOutputDevice", default_output}},
                                               {{"type", 99}, {"name", "Other"}}})},
                   {"devices", devices}};
    std::ofstream(dir / "session.json") << script.dump();
    common::env_set("TIRSANO_TEST_AUDIO_SESSION", (dir / "session.json").string());
  }
  ~Session() { common::env_unset("TIRSANO_TEST_AUDIO_SESSION"); }
};

std::string failure(const std::optional<std::string>& mic, const std::optional<std::string>& out) {
  try {
    resolve_combined_capture_devices(mic, out);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

const json kDevices = json::array({
    device("Built-in Microphone", 1, 0, 44100),  // 0
    device("Built-in Speakers", 0, 2, 44100),    // 1
    device("USB  Headset", 1, 2, 16000),         // 2
    device("USB Headset Pro", 8, 0, 0),          // 3
    device("Studio Display", 0, 2, 48000),       // 4
    device("Studio Display", 0, 2, 44100),       // 5
    device("Other API Mic", 2, 0, 48000, 1),     // 6
});

TEST(ResolveCombinedCaptureDevices, SelectionTable) {
  Session session(kDevices);
  struct Case {
    std::optional<std::string> mic, out;
    int mic_index, computer_index;
  };
  // Loopback entries follow the 7 devices, one per output: 1->7, 2->8, 4->9, 5->10.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0, 7},
      {" built-in   MICROPHONE ", "built-in speakers", 0, 7},
      {"usb headset", "usb headset", 2, 8},         // exact beats the prefix "usb headset pro"
      {"USB Headset P", std::nullopt, 3, 7},        // one prefix match
  };
  for (const auto& c : cases) {
    auto [computer, mic] = resolve_combined_capture_devices(c.mic, c.out);
    EXPECT_EQ(mic.index, c.mic_index) << c.mic.value_or("-");
    EXPECT_EQ(computer.index, c.computer_index) << c.out.value_or("-");
  }
}

TEST(ResolveCombinedCaptureDevices, FailureTable) {
  Session session(kDevices);
  struct Case {
    std::optional<std::string> mic, out;
    std::string text;
  };
  const Case cases[] = {
      {"Studio", std::nullopt,
       "Selected microphone \"Studio\" is unavailable. Select the device again in Settings."},
      {"USB", std::nullopt, "Selected microphone \"USB\" is ambiguous. Select the device again in Settings."},
      {std::nullopt, "Studio Display",
       "Selected output \"Studio Display\" is ambiguous. Select the device again in Settings."},
      {std::nullopt, "Built-in Microphone",
       "Selected output \"Built-in Microphone\" is unavailable. Select the device again in Settings."},
      {"Other API Mic", std::nullopt,
       "Selected microphone \"Other API Mic\" is unavailable. Select the device again in Settings."},
      {"Built-in Speakers [Loopback]", std::nullopt,
       "Selected microphone \"Built-in Speakers [Loopback]\" is unavailable. Select the device again in Settings."},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.mic, c.out), c.text);
}

TEST(ResolveCombinedCaptureDevices, SpecsFollowTheDeviceRecords) {
  Session session(kDevices);
  auto [computer, mic] = resolve_combined_capture_devices("USB Headset", "USB Headset");
  EXPECT_EQ(computer, (CaptureDeviceSpec{8, "USB  Headset [Loopback]", 16000, 2}));
  EXPECT_EQ(mic, (CaptureDeviceSpec{2, "USB  Headset", 16000, 1}));
  auto pro = resolve_combined_capture_devices("USB Headset Pro", std::nullopt).second;
  EXPECT_EQ(pro, (CaptureDeviceSpec{3, "USB Headset Pro", 48000, 2}));  // 8 inputs open as 2; no rate gives 48000
}

TEST(ResolveCombinedCaptureDevices, DefaultsAndOutputsWithoutLoopback) {
  {
    Session session(json::array({device("Mic", 1, 0), device("", 0, 2)}));
    EXPECT_EQ(failure(std::nullopt, std::nullopt),
              "Output device \"Selected output\" is not active or has no loopback in macOS.");
  }
  {
    Session session(json::array({device("Mic", 1, 0)}), 0, -1);
    EXPECT_EQ(failure(std::nullopt, std::nullopt), "Invalid device index -1");
  }
  {
    // Two outputs sharing a name: the first loopback entry with it.
    Session session(json::array({device("Mic", 1, 0), device("Speakers", 0, 2, 44100), device("speakers", 0, 2)}));
    auto computer = resolve_combined_capture_devices(std::nullopt, std::nullopt).first;
    EXPECT_EQ(computer.index, 3);
    EXPECT_EQ(computer.sample_rate, 44100);
  }
}

}  // namespace
