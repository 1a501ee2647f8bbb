#pragma once
// The optional hard filter of the transcription mode: with a single strict
// language hint, tokens of every other language are dropped. The provider
// treats hints as advice; this makes one strict choice binding.
#include <string>
#include <vector>

#include "common/json_output.h"

namespace tirsano::engine {

using common::ordered_json;

// What the filter reads of the mode's parsed options.
struct LanguageFilterArgs {
  bool language_hard_filter = false;
  bool language_hints_strict = false;
  std::vector<std::string> language_hints;  // exactly as typed
};

// `tokens` unchanged unless both switches are on and exactly one hint other
// than "", "*" and "auto" remains (duplicates count); then the tokens whose
// `language` is set and differs from that hint (exact comparison) are left
// out. Non-object elements and tokens without a language stay.
ordered_json maybe_filter_tokens_to_single_language(ordered_json tokens, const LanguageFilterArgs& args);

}  // namespace tirsano::engine
