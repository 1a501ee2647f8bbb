// tirsano_backend: one process, one mode, chosen by the first argument.
#include <exception>
#include <string>
#include <vector>

#include "audio/audio_devices.h"
#include "audio/audio_tester.h"
#include "common/creation_mask.h"
#include "common/output.h"
#include "common/process_end.h"
#include "common/signal_state.h"
#include "common/standard_descriptors.h"
#include "common/text.h"
#include "engine/stream_setup.h"
#include "modes/stream_loopback_transcription.h"
#include "modes/stream_loopback_translation.h"

namespace {

using Args = std::vector<std::string>;

std::string g_program_name = "tirsano_backend";

// The mode's name is the program and the mode's word, so that its usage line
// runs as written; its own arguments follow.
Args mode_argv(const std::string& mode, const Args& argv) {
  Args out{g_program_name + " " + mode};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

int _run_transcription(const Args& argv) {
  tirsano::engine::streaming_module_setup();
  tirsano::modes::stream_loopback_transcription_main(mode_argv("transcribe", argv));
  return 0;
}

int _run_translation(const Args& argv) {
  tirsano::engine::streaming_module_setup();
  tirsano::modes::stream_loopback_translation_main(mode_argv("translate", argv));
  return 0;
}

int _run_audio_test(const Args& argv) {
  tirsano::audio::audio_tester_main(mode_argv("audio-test", argv));
  return 0;
}

int _run_list_audio_devices(const Args&) { return tirsano::audio::audio_devices_main(); }

struct ModeRow {
  std::vector<std::string> words;
  int (*launcher)(const Args&);
};

const std::vector<ModeRow>& mode_table() {
  static const std::vector<ModeRow> table = {
      {{"transcribe", "caption", "captioning"}, _run_transcription},
      {{"translate", "translation"}, _run_translation},
      {{"audio-test", "audiotest", "test-audio"}, _run_audio_test},
      {{"list-audio-devices", "audio-devices", "devices"}, _run_list_audio_devices},
  };
  return table;
}

int run(int argc, char** argv) {
  std::string word;
  Args rest;
  try {
    if (argc > 0 && argv[0]) g_program_name = argv[0];
    if (argc > 1) word = argv[1];
    word = tirsano::common::to_lower(tirsano::common::trim(word));
    for (int i = 2; i < argc; ++i) rest.emplace_back(argv[i]);
  } catch (...) {
    word.clear();
    rest.clear();
  }
  for (const auto& row : mode_table()) {
    for (const auto& w : row.words) {
      if (w == word) return row.launcher(rest);
    }
  }
  tirsano::common::write_stderr_line(
      "Usage: tirsano_backend <transcribe|translate|audio-test|list-audio-devices> [...args]");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const bool standard_open = tirsano::common::open_standard_descriptors();
  tirsano::common::start_from_known_signal_state();
  tirsano::common::keep_owner_access_in_creation_mask();
  if (!standard_open)
    tirsano::common::write_stderr_line("[warn] a standard descriptor is closed and /dev/null could not be opened");
  int status;
  try {
    status = run(argc, argv);
  } catch (const std::exception& e) {
    tirsano::common::write_stderr_line(std::string("[backend] fatal: ") + e.what());
    status = 1;
  } catch (...) {
    tirsano::common::write_stderr_line("[backend] fatal: unknown error");
    status = 1;
  }
  tirsano::common::exit_process(status);
}
