#pragma once
// Every new provider connection of a run gets a rolling tail of the already
// final transcript inside its context, so recognition resumes with the
// conversation in mind. Only final source-language speech is carried (never
// translated output or control tokens), and the user's own context always
// wins: it is never cut; the tail is shortened or left out instead.
// Lengths are counted in code points throughout.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_output.h"
#include "engine/final_token_history.h"

namespace tirsano::engine {

using common::ordered_json;

inline constexpr std::int64_t DEFAULT_CONTINUATION_MAX_CHARS = 1200;
inline constexpr std::int64_t DEFAULT_CONTINUATION_MAX_UTTERANCES = 3;
inline constexpr std::int64_t DEFAULT_CONTINUATION_MAX_WORDS = 100;
// Budget of the whole context object: the compact JSON of its other members
// plus the plain length of its text.
inline constexpr std::int64_t SAFE_CONTEXT_CHAR_LIMIT = 9000;
inline constexpr std::string_view _RECENT_TRANSCRIPT_HEADING = "Recent conversation transcript:\n";

// True for a final token that is not translated output.
bool _is_original_speech_token(const ordered_json& token);

// The last utterances of the final source-language speech, collapsed, within
// the three limits (each raised to at least 1); "" when there is none.
std::string build_continuation_text(const ordered_json& finalized_tokens,
                                    std::int64_t max_chars = DEFAULT_CONTINUATION_MAX_CHARS,
                                    std::int64_t max_utterances = DEFAULT_CONTINUATION_MAX_UTTERANCES,
                                    std::int64_t max_words = DEFAULT_CONTINUATION_MAX_WORDS);

// The collapsed tail of `text` within `max_words` words and `max_chars`
// characters; a cut that lands inside or at the start of a word drops that
// word unless no blank appears within the first 80 characters of the tail.
std::string _trim_tail_on_word_boundary(std::string_view text, std::int64_t max_chars, std::int64_t max_words);

// Length of the context's compact JSON without its `text` member; 0 when the
// context cannot be measured.
std::int64_t _non_text_context_chars(const ordered_json& context);

// The normalised base context with the heading and the continuation appended
// to its text, within SAFE_CONTEXT_CHAR_LIMIT. Neither argument changes.
ordered_json context_with_continuation(const ordered_json& base_context, const ordered_json& finalized_tokens);

// The same context from the run's history, reading only as long a tail of it
// as decides the continuation text (the result equals the whole history's).
ordered_json context_with_continuation(const ordered_json& base_context, const FinalTokenHistory& history);

}  // namespace tirsano::engine
