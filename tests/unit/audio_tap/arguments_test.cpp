#include "arguments.h"

#include <cmath>
#include <gtest/gtest.h>

namespace tirsano::audio_tap {
namespace {

using Args = std::vector<std::string>;

TEST(OptionValue, FirstMatchOnlyAndNoneWhenLast) {
  EXPECT_EQ(option_value({"capture", "--rate", "16000", "--rate", "8000"}, "--rate"), "16000");
  EXPECT_EQ(option_value({"capture", "--rate"}, "--rate"), std::nullopt);
  EXPECT_EQ(option_value({"capture"}, "--rate"), std::nullopt);
  // The subcommand word is searched as well.
  EXPECT_EQ(option_value({"--rate", "x"}, "--rate"), "x");
  // The next word is the value, whatever it looks like.
  EXPECT_EQ(option_value({"capture", "--channels", "--rate", "1"}, "--channels"), "--rate");
}

struct CaptureCase {
  const char* name;
  Args args;
  bool valid;
  double rate;
  std::uint32_t channels;
};

// A failure shows the words, not the bytes of the case.
void PrintTo(const CaptureCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.args); }

class CaptureOptionTable : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureOptionTable, ParsesAndValidates) {
  const auto& c = GetParam();
  auto parsed = parse_capture_options(c.args);
  ASSERT_EQ(parsed.has_value(), c.valid);
  if (c.valid) {
    EXPECT_DOUBLE_EQ(parsed->rate, c.rate);
    EXPECT_EQ(parsed->channels, c.channels);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureOptionTable,
    ::testing::Values(
        CaptureCase{"defaults", {"capture"}, true, 48000, 2},
        CaptureCase{"rate_without_value", {"capture", "--rate"}, true, 48000, 2},
        CaptureCase{"rate_16000_mono", {"capture", "--rate", "16000", "--channels", "1"}, true, 16000, 1},
        CaptureCase{"rate_8000_lowest", {"capture", "--rate", "8000"}, true, 8000, 2},
        CaptureCase{"rate_192000_highest", {"capture", "--rate", "192000"}, true, 192000, 2},
        CaptureCase{"rate_with_fraction", {"capture", "--rate", "44100.5", "--channels", "1"}, true, 44100.5, 1},
        CaptureCase{"rate_with_exponent", {"capture", "--rate", "1.6e4"}, true, 16000, 2},
        CaptureCase{"rate_with_plus_sign", {"capture", "--rate", "+16000"}, true, 16000, 2},
        CaptureCase{"rate_below_8000", {"capture", "--rate", "7999"}, false, 0, 0},
        CaptureCase{"rate_above_192000", {"capture", "--rate", "192000.5"}, false, 0, 0},
        CaptureCase{"rate_of_letters", {"capture", "--rate", "abc"}, false, 0, 0},
        CaptureCase{"rate_with_leading_space", {"capture", "--rate", " 16000"}, false, 0, 0},
        CaptureCase{"rate_with_trailing_space", {"capture", "--rate", "16000 "}, false, 0, 0},
        CaptureCase{"rate_empty", {"capture", "--rate", ""}, false, 0, 0},
        CaptureCase{"rate_nan", {"capture", "--rate", "nan"}, false, 0, 0},
        CaptureCase{"rate_with_unit", {"capture", "--rate", "16000Hz"}, false, 0, 0},
        CaptureCase{"channels_with_plus_sign", {"capture", "--channels", "+2"}, true, 48000, 2},
        CaptureCase{"channels_with_leading_zero", {"capture", "--channels", "02"}, true, 48000, 2},
        CaptureCase{"channels_zero", {"capture", "--channels", "0"}, false, 0, 0},
        CaptureCase{"channels_three", {"capture", "--channels", "3"}, false, 0, 0},
        CaptureCase{"channels_negative", {"capture", "--channels", "-1"}, false, 0, 0},
        CaptureCase{"channels_minus_zero", {"capture", "--channels", "-0"}, false, 0, 0},
        CaptureCase{"channels_empty", {"capture", "--channels", ""}, false, 0, 0},
        CaptureCase{"channels_with_leading_space", {"capture", "--channels", " 1"}, false, 0, 0},
        CaptureCase{"channels_past_32_bits", {"capture", "--channels", "4294967297"}, false, 0, 0},
        CaptureCase{"channels_with_fraction", {"capture", "--channels", "1.0"}, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelsText, Unsigned32BitRules) {
  EXPECT_EQ(parse_channels_text("4294967295"), 4294967295u);
  EXPECT_EQ(parse_channels_text("4294967296"), std::nullopt);
  EXPECT_EQ(parse_channels_text("-0"), 0u);
  EXPECT_EQ(parse_channels_text("-"), std::nullopt);
  EXPECT_EQ(parse_channels_text("+"), std::nullopt);
}

}  // namespace
}  // namespace tirsano::audio_tap
