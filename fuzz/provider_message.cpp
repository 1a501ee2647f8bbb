// Provider messages, one a line, through the receive loop's per-message path
// of either streaming mode: parse, error code, token timing on either clock
// path and mode policy, language filter, caption delta and debug records.
// An empty line is a reconnect (continuation context, the next connection's
// timing). At the end, what saving makes of the run: the save tokens, the
// transcript chunks (spoken and translated-only) aligned to a recording,
// with their word times, in the saved-file form.
#include <fstream>
#include <memory>

#include "engine/soniox_continuation_context.h"
#include "engine/stream_setup.h"
#include "fuzz_support.h"
#include "modes/stream_engine_parts.h"
#include "modes/stream_loopback_transcription.h"
#include "modes/stream_loopback_translation.h"
#include "saves/audio_alignment.h"
#include "saves/transcript_chunks.h"

using namespace tirsano;
using common::ordered_json;

namespace {

constexpr std::int64_t RATE = 16000;
constexpr std::int64_t BYTES_PER_MESSAGE = 640;  // 20 ms of mono audio

// Half a second of silence, then half a second of loud audio.
saves::RecordedPcm voiced_pcm() {
  static const std::vector<std::string> chunks = [] {
    std::string samples(RATE * 2, '\0');
    for (std::size_t i = RATE; i + 1 < samples.size(); i += 2) samples[i + 1] = 0x40;
    return std::vector<std::string>{samples};
  }();
  return saves::RecordedPcm{chunks, RATE, 1};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  const bool translation = flags & 1;
  const bool clock = flags & 2;

  modes::TranscriptionOptions transcription;
  modes::TranslationOptions translate;
  modes::StreamOptions& options = translation ? static_cast<modes::StreamOptions&>(translate) : transcription;
  options.input_source = "file";
  options.record_audio = flags & 4;
  options.enable_endpoint_detection = flags & 8;
  options.debug_raw_log = flags & 16;
  transcription.language_hard_filter = flags & 32;
  transcription.language_hints = {"en"};
  translate.enable_translation = true;
  translate.save_translated_only = flags & 64;
  const auto mode = translation ? modes::make_translation_mode(translate) : modes::make_transcription_mode(transcription);

  modes::StreamRun run(options);
  run.source.sample_rate = RATE;
  run.source.channels = 1;
  if (clock) run.tk = engine::TimekeeperClient::start(RATE, 1);
  run.audio_meter = run.tk ? run.tk : engine::TimekeeperClient::start(RATE, 1);
  if (options.debug_raw_log) run.debug_raw_handle = std::make_unique<std::ofstream>("/dev/null");
  modes::TokenTimingSettings timing;
  timing.policy = mode->timing_policy(run);
  timing.tk = run.tk;
  timing.recorded_bytes = [&run] { return run.recorded_bytes(); };
  timing.sample_rate = RATE;
  timing.channels = 1;
  timing.debug = options.debug_raw_log;
  timing.debug_sink = [](const std::string&) {};
  run.timing = std::make_unique<modes::TokenTiming>(std::move(timing));

  run.timing->start_connection();
  for (const std::string_view line : fuzz::split(in.rest(), '\n')) {
    if (line.empty()) {
      const ordered_json context = engine::context_with_continuation(ordered_json::object(), run.finalized_tokens);
      fuzz::check(context.is_object(), "the continuation context is not an object");
      run.timing->start_connection();
      continue;
    }
    run.audio_meter->inc_bytes(BYTES_PER_MESSAGE);
    try {
      (void)modes::handle_provider_message(run, *mode, line);
    } catch (const engine::ProviderFatalError&) {
    } catch (const engine::ProviderRetryableError&) {
    }
  }

  const ordered_json log = modes::build_save_log(run);
  for (const bool translated_only : {false, true}) {
    auto chunks = saves::build_transcript_chunks(log, options.enable_endpoint_detection, translated_only);
    saves::align_chunks_to_first_voice(chunks, log, voiced_pcm());
    saves::apply_word_times(chunks);
    const std::string saved = common::dumps_saved(saves::transcript_chunks_to_json(chunks));
    fuzz::check(ordered_json::accept(saved), "the saved transcript does not parse back");
  }
  return 0;
}
