#include <fstream>
#include <sstream>

#include "common/env.h"
#include "common/json_parse.h"
#include "common/output.h"
#include "common/process_end.h"
#include "platform/platform.h"
#include "platform/pulse_platform.h"
#include "platform/scripted_platform.h"

namespace tirsano::audio_tap::platform {
namespace {

// Names a scenario file for the scripted platform; tests only.
constexpr const char* kScenarioVariable = "TIRSANO_AUDIO_TAP_SCENARIO";

Platform* make_platform() {
  std::string path = common::env_get_or_empty(kScenarioVariable);
  if (path.empty()) return new PulsePlatform();
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  try {
    if (!file) throw std::runtime_error("cannot open " + path);
    return new ScriptedPlatform(common::parse_outside_sorted_json(text.str()));
  } catch (const std::exception& e) {
    common::write_stderr_line(std::string("[audio-tap] invalid scenario: ") + e.what());
    common::exit_process(1);
  }
}

}  // namespace

Platform& current_platform() {
  // Lives until the process ends; its threads may still be running then.
  static Platform* platform = make_platform();
  return *platform;
}

}  // namespace tirsano::audio_tap::platform
