#include "core_audio_properties.h"

#include <gtest/gtest.h>

#include "platform/scripted_platform.h"

namespace tirsano::audio_tap {
namespace {

namespace pf = platform;

TEST(CoreAudioErrorText, WhatAndSignedStatus) {
  EXPECT_EQ((CoreAudioError{"Creating the audio tap", -50}.description()),
            "Creating the audio tap failed (OSStatus -50)");
  EXPECT_EQ((CoreAudioError{"Finding the default output device", 560227702}.description()),
            "Finding the default output device failed (OSStatus 560227702)");
}

TEST(FourCharacterCodes, MatchTheirDecimalValues) {
  EXPECT_EQ(pf::kDefaultOutputDevice, 1682929012u);
  EXPECT_EQ(pf::kObjectName, 1819173229u);
  EXPECT_EQ(pf::kDeviceUID, 1969841184u);
  EXPECT_EQ(pf::kNominalSampleRate, 1853059700u);
  EXPECT_EQ(pf::kTapFormat, 1952869748u);
  EXPECT_EQ(pf::kScopeGlobal, 1735159650u);
  EXPECT_EQ(pf::kScopeInput, 1768845428u);
  EXPECT_EQ(pf::kBadDeviceError, 560227702);
  EXPECT_EQ(pf::kUnsupportedOperationError, 1970171760);
}

TEST(ReadProperties, ScriptedDeviceAnswers) {
  pf::ScriptedPlatform p(nlohmann::json::parse(R"({
    "default_device": 73,
    "devices": {"73": {"name": null, "uid": "spk", "rate": 44100.0, "input_buffers": 0},
                "74": {"name": "Headset", "uid_status": -1, "input_buffers": 2}}})"));
  EXPECT_EQ(default_output_device(p), 73u);
  EXPECT_EQ(read_string_property(p, 73, pf::kObjectName), "");  // a null string is no error
  EXPECT_EQ(read_string_property(p, 73, pf::kDeviceUID), "spk");
  EXPECT_DOUBLE_EQ(read_property<double>(p, 73, pf::kNominalSampleRate, 0.0), 44100.0);
  EXPECT_EQ(input_buffer_count(p, 73), 0);
  EXPECT_EQ(input_buffer_count(p, 74), 2);
  EXPECT_EQ(input_buffer_count(p, 999), 0);
  try {
    read_string_property(p, 74, pf::kDeviceUID);
    FAIL() << "no throw";
  } catch (const CoreAudioError& e) {
    EXPECT_EQ(e.description(), "Reading property 1969841184 failed (OSStatus -1)");
  }
}

TEST(ReadProperties, NoDefaultDeviceAndFailedRead) {
  pf::ScriptedPlatform none(nlohmann::json::parse(R"({"default_device": 0})"));
  try {
    default_output_device(none);
    FAIL() << "no throw";
  } catch (const CoreAudioError& e) {
    EXPECT_EQ(e.what, "Finding the default output device");
    EXPECT_EQ(e.status, 560227702);
  }
  pf::ScriptedPlatform failing(nlohmann::json::parse(R"({"default_device": 73, "default_device_status": 1852797029})"));
  try {
    default_output_device(failing);
    FAIL() << "no throw";
  } catch (const CoreAudioError& e) {
    EXPECT_EQ(e.description(), "Reading property 1682929012 failed (OSStatus 1852797029)");
  }
}

}  // namespace
}  // namespace tirsano::audio_tap
