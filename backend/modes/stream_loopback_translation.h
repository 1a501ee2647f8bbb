#pragma once
// The translate mode: the streaming engine with the translation object in
// the provider start request, caption deltas that may replace held finals
// ("rebase"), the raw translation debug log and the translation flags of the
// save. Its per-message steps are open to the tests and fuzz targets.
#include <memory>
#include <string>
#include <vector>

#include "modes/stream_options.h"
#include "modes/streaming_engine.h"

namespace tirsano::modes {

// The translation mode; `argv` is the program name then the mode's options.
void stream_loopback_translation_main(const std::vector<std::string>& argv);

// The mode's StreamMode; `options` must outlive it.
std::unique_ptr<StreamMode> make_translation_mode(const TranslationOptions& options);

// The `translation` object of the start request: {type, language_a,
// language_b} for exactly "two_way", else {type, target_language,
// source_languages} (["*"] when none are given).
ordered_json translation_config(const TranslationOptions& options);

// Every parsed provider message: its "server" record in the raw log.
void log_translation_message(StreamRun& run, const ordered_json& res);

// One shown message: its tokens on the session timeline, its "rebased"
// record, the rebase-aware delta and its caption line. Throws OutputClosed
// when the line could not be written.
void show_translation_message(StreamRun& run, const ordered_json& res, const ordered_json& tokens);

}  // namespace tirsano::modes
