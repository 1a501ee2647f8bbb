#pragma once
// Command-line option lookup and the parsers of the capture options.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tirsano::audio_tap {

// The element after the first one equal to `name` (the subcommand word is
// searched too); none when absent or last. Later repetitions are ignored.
std::optional<std::string> option_value(const std::vector<std::string>& arguments, const std::string& name);

// The whole text as a double, locale-independent; none for an empty text,
// leading white space or anything left over.
std::optional<double> parse_rate_text(const std::string& text);
// An unsigned 32-bit decimal: optional sign, digits only; after "-" only zero.
std::optional<std::uint32_t> parse_channels_text(const std::string& text);

struct CaptureOptions {
  double rate = 0;
  std::uint32_t channels = 0;
};
// None when "--rate" is not within 8000..192000 or "--channels" not 1 or 2.
std::optional<CaptureOptions> parse_capture_options(const std::vector<std::string>& arguments);

}  // namespace tirsano::audio_tap
