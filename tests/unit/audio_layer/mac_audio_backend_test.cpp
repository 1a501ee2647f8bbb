#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "audio/platform_audio.h"
#include "common/env.h"
#include "common/json_output.h"

using namespace tirsano::audio;
using namespace tirsano::common;
namespace fs = std::filesystem;

namespace {

const std::string kFakeTap = std::string(TIRSANO_FIXTURES_DIR) + "/audio_tap/fake_audio_tap.py";

// A scripted session of the given devices under one Core Audio host API.
class ScriptedBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("audio-layer-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    env_unset("TIRSANO_TEST_AUDIO_SESSION");
    env_unset("TIRSANO_AUDIO_TAP_PATH");
    env_unset("FAKE_TAP_PLAN");
    fs::remove_all(dir_);
  }
  void script(const ordered_json& devices, int default_in = 0, int default_out = 1) {
    ordered_json s;
    s["host_apis"] = ordered_json::array(
        {{{"type", 8}, {"name", "ALSA"}},
         {{"type", 5}, {"name", "Core Audio"}, {"defaultInputDevice", default_in}, {"defaultOutputDevice", default_out}}});
    s["devices"] = devices;
    s["open_log"] = path("open.log");
    std::ofstream(path("session.json")) << s.dump();
    env_set("TIRSANO_TEST_AUDIO_SESSION", path("session.json"));
  }
  void four_devices() {
    script(ordered_json::array({
        {{"name", "Mic"}, {"hostApi", 1}, {"maxInputChannels", 1}, {"maxOutputChannels", 0}},
        {{"name", "S"}, {"hostApi", 1}, {"maxInputChannels", 0}, {"maxOutputChannels", 2},
         {"defaultSampleRate", 44100.0}, {"defaultLowOutputLatency", 0.005}},
        {{"name", "T"}, {"hostApi", 1}, {"maxInputChannels", 1}, {"maxOutputChannels", 2}, {"defaultSampleRate", 16000.0}},
        {{"name", "Nothing"}, {"hostApi", 1}},
    }));
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

template <typename E, typename Fn>
std::string error_of(Fn fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

TEST_F(ScriptedBackendTest, LoopbackEntryPerOutputDevice) {
  four_devices();
  AudioBackend backend;
  EXPECT_EQ(backend.get_device_count(), 6);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(backend.get_device_info_by_index(i).is_loopback_device) << i;
  DeviceInfo s = backend.get_device_info_by_index(1);
  DeviceInfo s_loop = backend.get_device_info_by_index(4);
  DeviceInfo t_loop = backend.get_device_info_by_index(5);
  EXPECT_EQ(s_loop.name, "S [Loopback]");
  EXPECT_EQ(t_loop.name, "T [Loopback]");
  for (const auto& d : {s_loop, t_loop}) {
    EXPECT_EQ(d.max_input_channels, 2);
    EXPECT_EQ(d.max_output_channels, 0);
    EXPECT_TRUE(d.is_loopback_device);
    EXPECT_EQ(d.host_api, 1);
  }
  EXPECT_EQ(s_loop.index, 4);
  EXPECT_EQ(s_loop.default_sample_rate, 44100.0);
  EXPECT_EQ(s_loop.default_low_output_latency, s.default_low_output_latency);
  EXPECT_EQ(s_loop.struct_version, s.struct_version);
  EXPECT_EQ(backend.get_device_info_by_index(2).name, "T");  // the headset is listed twice
  auto loops = backend.get_loopback_device_infos();
  ASSERT_EQ(loops.size(), 2u);
  loops[0].name = "changed";
  EXPECT_EQ(backend.get_device_info_by_index(4).name, "S [Loopback]");
}

TEST_F(ScriptedBackendTest, InvalidIndexesAndHostApiLookup) {
  four_devices();
  AudioBackend backend;
  for (int bad : {-1, 6, 100}) {
    EXPECT_EQ(error_of<AudioOsError>([&] { backend.get_device_info_by_index(bad); }),
              "Invalid device index " + std::to_string(bad));
  }
  HostApiInfo wasapi = backend.get_host_api_info_by_type(paWASAPI);
  HostApiInfo core = backend.get_host_api_info_by_type(paCoreAudio);
  EXPECT_EQ(wasapi.type, 5);
  EXPECT_EQ(wasapi.index, core.index);
  EXPECT_EQ(wasapi.name, core.name);
  EXPECT_EQ(wasapi.device_count, 4);  // loopback entries are not counted
  EXPECT_EQ(wasapi.default_output_device, 1);
  EXPECT_EQ(backend.get_host_api_info_by_type(8).name, "ALSA");
  EXPECT_NE(error_of<AudioOsError>([&] { backend.get_host_api_info_by_type(3); }), "");
  EXPECT_EQ(AudioBackend::get_sample_size(paInt16), 2);
}

TEST_F(ScriptedBackendTest, NoOutputsAndUnnamedOutputs) {
  script(ordered_json::array({{{"name", "Mic"}, {"maxInputChannels", 1}}}));
  {
    AudioBackend backend;
    EXPECT_TRUE(backend.get_loopback_device_infos().empty());
    EXPECT_EQ(backend.get_device_count(), 1);
  }
  script(ordered_json::array({{{"name", ""}, {"maxOutputChannels", 2}}}));
  AudioBackend backend;
  EXPECT_EQ(backend.get_device_info_by_index(1).name, " [Loopback]");
}

TEST_F(ScriptedBackendTest, OpeningLoopbackAndHardwareEntries) {
  four_devices();
  env_set("TIRSANO_AUDIO_TAP_PATH", kFakeTap);
  env_set("FAKE_TAP_PLAN", R"([{"args_to": ")" + path("args") + R"("}, {"pcm_bytes": 4096, "value": 7}])");
  AudioBackend backend;
  StreamParameters p;
  p.input = true;
  p.rate = 44100;
  p.channels = 2;
  p.input_device_index = 5;
  p.format = paFloat32;  // refused before the index or a helper is looked at
  EXPECT_EQ(error_of<AudioValueError>([&] { backend.open(p); }), "Computer audio capture supports 16-bit PCM only");
  p.input_device_index = 99;
  EXPECT_EQ(error_of<AudioValueError>([&] { backend.open(p); }), "Computer audio capture supports 16-bit PCM only");
  p.format.reset();
  EXPECT_EQ(error_of<AudioOsError>([&] { backend.open(p); }), "Invalid device index 99");
  EXPECT_FALSE(fs::exists(path("args")));

  p.input_device_index = 4;
  auto tap = backend.open(p);
  ASSERT_TRUE(dynamic_cast<TapStream*>(tap.get()));
  EXPECT_EQ(tap->read(1024).size(), 4096u);
  std::ifstream args(path("args"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(args), {}),
            R"(["capture", "--rate", "44100", "--channels", "2"])");

  // A hardware input goes to the session unchanged, in any format.
  StreamParameters hw;
  hw.input = true;
  hw.rate = 16000;
  hw.channels = 1;
  hw.format = paFloat32;
  hw.input_device_index = 2;
  auto s = backend.open(hw);
  EXPECT_FALSE(dynamic_cast<TapStream*>(s.get()));
  backend.terminate();
  // terminate closes the session's streams but leaves the tap to its owner.
  EXPECT_EQ(error_of<AudioOsError>([&] { s->read(1); }), "Stream is stopped");
  EXPECT_TRUE(tap->is_active());
  tap->close();
  std::ifstream log(path("open.log"));
  std::string line;
  std::getline(log, line);
  EXPECT_EQ(line, R"({"input_device_index": 2, "rate": 16000.0, "channels": 1, "format": 1, "frames_per_buffer": 0})");
}

TEST_F(ScriptedBackendTest, SessionFailureIsAnOsError) {
  std::ofstream(path("session.json")) << R"({"init_error": "PortAudio not initialized"})";
  env_set("TIRSANO_TEST_AUDIO_SESSION", path("session.json"));
  EXPECT_EQ(error_of<AudioOsError>([] { AudioBackend b; }), "PortAudio not initialized");
}

}  // namespace
