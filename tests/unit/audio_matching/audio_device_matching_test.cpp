#include <gtest/gtest.h>

#include "audio/audio_device_matching.h"

using namespace tirsano::audio;

namespace {

std::vector<DeviceInfo> devices(const std::vector<std::string>& names) {
  std::vector<DeviceInfo> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    DeviceInfo d;
    d.index = static_cast<int>(i);
    d.name = names[i];
    out.push_back(d);
  }
  return out;
}

// The index of the match, -1 for none.
int match(const std::vector<std::string>& names, const std::string& target) {
  auto list = devices(names);
  const DeviceInfo* d = best_device_match(list, target);
  if (!d) return -1;
  EXPECT_GE(d, list.data());  // an element of the list itself
  EXPECT_LT(d, list.data() + list.size());
  return d->index;
}

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(BestDeviceMatch, TableOfCases) {
  const std::vector<std::string> four = {"Built-in Microphone", "Speakers (2- USB Audio Device)", "USB Audio Device",
                                         "External Desk Microphone"};
  struct Case {
    std::vector<std::string> names;
    std::string target;
    int expected;
  };
  const std::vector<Case> cases = {
      {four, "  built-in   MICROPHONE ", 0},
      {four, "Speakers (USB Audio Device)", 1},
      {four, "Speakers (3- USB Audio Device)", 1},
      {four, "USB Audio Device (1a2b:3c4d)", 2},
      {four, "Microphone", 3},
      {four, "Line In Audio", -1},
      {four, "", -1},
      {four, "   ", -1},
      {four, "\u3000\u00a0", -1},
      {{}, "Microphone", -1},
      {{"Mic", "Mic"}, "mic", 0},
      {{"Speakers (1- X)", "Speakers (2- X)"}, "Speakers (X)", 0},
      {{"AB Mic", "BA Mic"}, "Mic", 0},  // equally long contained names: the earlier
      {{"Caf\u00e9 Mic", "Other"}, "Caf" + R + R + " Mic", 0},
      {{"Caf\u00e9 Mic", "Caf\u00ea Mic"}, "Caf" + R + " Mic", -1},
      {{"Caf\u00e9 Mic"}, "Caf" + R + " Mi", -1},
      {{"\u00e9\u00e9 (USB)"}, R + R + " (USB)", -1},
      {{"Caf" + R + " Mic", "Caf\u00e9 Mic"}, "Caf" + R + " Mic", 0},
      {{"Headset (12-  USB Set)"}, "Headset (USB Set)", 0},
      {{"", "   ", "Headset"}, "headset", 2},
      {{"Micro\u0301fono \u0130"}, "MICRO\u0301FONO i\u0307", 0},  // full lower-casing of U+0130
      {{"Mic (\u0663- Arabic digits)"}, "mic (arabic digits)", 0},
      {{"Speakers"}, "USB Speakers [Loopback]", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(match(c.names, c.target), c.expected);
  }
}

TEST(BestDeviceMatch, Helpers) {
  EXPECT_EQ(_normalize_device_name("  A\tB\u2003\u2003C  "), "a b c");
  EXPECT_EQ(_without_endpoint_number("speakers (2- usb audio device)"), "speakers (usb audio device)");
  EXPECT_EQ(_without_endpoint_number("a (2-b) (x- c) (33-  d"), "a (b) (x- c) (d");
  EXPECT_EQ(_garbled_key("caf\u00e9\u00e8 mic \u65e5"), "caf" + R + " mic " + R);
}

// The loopback of a chosen output: its own entry first, so a name contained
// in another output's name never picks that other output's loopback.
TEST(LoopbackForOutput, ExactEntryBeforeContainment) {
  auto loopbacks = devices({"USB Speakers [Loopback]", "Speakers [Loopback]", "Headset [Loopback]"});
  struct Case {
    std::string output;
    int expected;
  };
  for (const auto& c : std::vector<Case>{{"Speakers", 1}, {"USB Speakers", 0}, {"Headset", 2}, {"Head", 2},
                                         {"speakers", -1}, {"Line Out", -1}}) {
    SCOPED_TRACE(c.output);
    const DeviceInfo* d = loopback_for_output(loopbacks, c.output);
    EXPECT_EQ(d ? d->index : -1, c.expected);
  }
}

}  // namespace
