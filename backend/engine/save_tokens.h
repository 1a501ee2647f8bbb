#pragma once
// The token list a finished run hands to session saving: the final-token
// history plus the live tail that was still on screen when the run stopped.
#include "common/json_output.h"

namespace tirsano::engine {

using common::ordered_json;

// A new array: the history's tokens in order, then copies of the live-tail
// objects marked `is_final` true, leaving out "<end>" tokens, tokens whose
// (start_ms, end_ms, text, speaker, language) key was already seen (numbers
// compared by value) and tokens ending at or before the last final end.
// Either argument may be null or empty; the finals are taken by value so a
// caller that hands over its list (the run's history at the end) saves a copy.
ordered_json build_save_tokens_with_live_tail(ordered_json finalized_tokens,
                                              const ordered_json& latest_non_final_tokens);

}  // namespace tirsano::engine
