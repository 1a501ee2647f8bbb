#include "engine/soniox_continuation_context.h"

#include <algorithm>
#include <vector>

#include "common/py_text.h"
#include "common/text.h"
#include "engine/soniox_context.h"

namespace tirsano::engine {
namespace {

using common::member_or_null;
using common::py_str_if_set;

constexpr std::size_t kFirstBlankLimit = 80;

bool is_boundary_marker(const std::string& trimmed) { return trimmed == "<end>" || trimmed == "<fin>"; }

bool is_sentence_mark(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

std::int64_t length_of(std::string_view s) { return static_cast<std::int64_t>(common::codepoint_length(s)); }

// Pieces of one collapsed line, split at each blank that follows a mark.
void append_utterances(const std::u32string& line, std::vector<std::u32string>& out) {
  std::u32string current;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == U' ' && i > 0 && is_sentence_mark(line[i - 1])) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += line[i];
  }
  if (!current.empty()) out.push_back(std::move(current));
}

// [begin, end) of `text` with runs of white space as one blank, trimmed.
std::u32string collapse_range(const std::u32string& text, std::size_t begin, std::size_t end) {
  std::u32string out;
  bool pending_blank = false;
  for (std::size_t i = begin; i < end; ++i) {
    if (common::is_space(text[i])) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += U' ';
    pending_blank = false;
    out += text[i];
  }
  return out;
}

// The last `wanted` utterances of the rendered text, oldest first. Lines
// break only at line feeds and are read from the end, so a long history
// costs one pass over its last lines, not a split of all of it.
std::vector<std::u32string> last_utterances(const std::u32string& rendered, std::size_t wanted) {
  std::vector<std::u32string> newest_first;
  std::size_t end = rendered.size();
  while (newest_first.size() < wanted) {
    const std::size_t feed = end == 0 ? std::u32string::npos : rendered.rfind(U'\n', end - 1);
    const std::size_t begin = feed == std::u32string::npos ? 0 : feed + 1;
    std::vector<std::u32string> pieces;
    append_utterances(collapse_range(rendered, begin, end), pieces);
    for (auto it = pieces.rbegin(); it != pieces.rend() && newest_first.size() < wanted; ++it)
      newest_first.push_back(std::move(*it));
    if (feed == std::u32string::npos) break;
    end = feed;
  }
  return {std::make_move_iterator(newest_first.rbegin()), std::make_move_iterator(newest_first.rend())};
}

// The final source-language speech as one text, a line break for each
// utterance marker.
std::string render_speech(const ordered_json& finalized_tokens) {
  std::string rendered;
  if (!finalized_tokens.is_array()) return rendered;
  for (const auto& token : finalized_tokens) {
    if (!_is_original_speech_token(token)) continue;
    const ordered_json& text_value = member_or_null(token, "text");
    std::string converted;
    if (!text_value.is_string()) converted = py_str_if_set(text_value);
    const std::string& text = text_value.is_string() ? text_value.get_ref<const std::string&>() : converted;
    if (text.empty()) continue;
    // Only a text holding '<' can trim to a marker; spare the rest the trim.
    if (text.find('<') != std::string::npos && is_boundary_marker(common::trim(text))) {
      rendered += '\n';
    } else {
      rendered += text;
    }
  }
  return rendered;
}

// Whether a tail of the history yields the same continuation as all of it.
// The tail's first word may be cut; after that word, either enough words for
// the word limit or more characters than the character limit leave the kept
// text the same (or the tail holds more than the utterances kept, which this
// test does not look for and a longer tail then finds).
bool tail_decides_continuation(const ordered_json& tail) {
  const std::u32string text = common::utf8_decode(render_speech(tail));
  std::size_t i = 0;
  while (i < text.size() && common::is_space(text[i])) ++i;
  while (i < text.size() && !common::is_space(text[i])) ++i;  // the first word
  const std::u32string rest = collapse_range(text, i, text.size());
  if (static_cast<std::int64_t>(rest.size()) > DEFAULT_CONTINUATION_MAX_CHARS) return true;
  const auto words = rest.empty() ? 0 : 1 + std::count(rest.begin(), rest.end(), U' ');
  return words >= DEFAULT_CONTINUATION_MAX_WORDS;
}

}  // namespace

bool _is_original_speech_token(const ordered_json& token) {
  if (!token.is_object()) return false;
  if (!common::py_truthy(member_or_null(token, "is_final"))) return false;
  const ordered_json& status_value = member_or_null(token, "translation_status");
  if (!common::py_truthy(status_value)) return true;
  return common::to_lower(common::trim(py_str_if_set(status_value))) != "translation";
}

std::string build_continuation_text(const ordered_json& finalized_tokens, std::int64_t max_chars,
                                    std::int64_t max_utterances, std::int64_t max_words) {
  max_chars = std::max<std::int64_t>(1, max_chars);
  max_utterances = std::max<std::int64_t>(1, max_utterances);
  max_words = std::max<std::int64_t>(1, max_words);

  const std::vector<std::u32string> utterances =
      last_utterances(common::utf8_decode(render_speech(finalized_tokens)), static_cast<std::size_t>(max_utterances));
  if (utterances.empty()) return {};

  std::u32string joined;
  for (const auto& utterance : utterances) {
    if (!joined.empty()) joined += U' ';
    joined += utterance;
  }
  return _trim_tail_on_word_boundary(common::utf8_encode(joined), max_chars, max_words);
}

std::string _trim_tail_on_word_boundary(std::string_view text, std::int64_t max_chars, std::int64_t max_words) {
  const std::size_t char_limit = static_cast<std::size_t>(std::max<std::int64_t>(1, max_chars));
  const std::size_t word_limit = static_cast<std::size_t>(std::max<std::int64_t>(1, max_words));

  // Only the last `word_limit` words can survive: find where they start by
  // walking back, so a long text is not split into all of its words.
  const std::u32string whole = common::utf8_decode(text);
  std::size_t start = 0;
  std::size_t words = 0;
  for (std::size_t i = whole.size(); i > 0;) {
    while (i > 0 && common::is_space(whole[i - 1])) --i;
    if (i == 0) break;
    while (i > 0 && !common::is_space(whole[i - 1])) --i;
    if (++words == word_limit) {
      start = i;
      break;
    }
  }
  std::u32string value = collapse_range(whole, start, whole.size());
  if (value.empty()) return {};
  if (value.size() <= char_limit) return common::utf8_encode(value);

  value.erase(0, value.size() - char_limit);
  const std::size_t first_space = value.find(U' ');
  if (first_space != std::u32string::npos && first_space < std::min(kFirstBlankLimit, value.size() - 1)) {
    value.erase(0, first_space + 1);
  }
  return common::trim(common::utf8_encode(value));
}

std::int64_t _non_text_context_chars(const ordered_json& context) {
  try {
    ordered_json copy = context;
    if (copy.is_object()) copy.erase("text");
    common::JsonStyle compact;
    compact.item_separator = ",";
    compact.key_separator = ":";
    compact.ensure_ascii = false;
    return length_of(common::dump_json(copy, compact));
  } catch (...) {
    return 0;
  }
}

ordered_json context_with_continuation(const ordered_json& base_context, const ordered_json& finalized_tokens) {
  ordered_json context = normalize_soniox_context(base_context);
  std::string continuation = build_continuation_text(finalized_tokens);
  if (continuation.empty()) return context;

  const std::string existing_text = common::trim(py_str_if_set(member_or_null(context, "text")));
  const std::string separator = existing_text.empty() ? "" : "\n\n";
  const std::string heading(_RECENT_TRANSCRIPT_HEADING);
  std::string suffix = separator + heading + continuation;

  const std::int64_t available = SAFE_CONTEXT_CHAR_LIMIT - _non_text_context_chars(context);
  const std::int64_t existing_length = length_of(existing_text);
  if (available <= existing_length) return context;
  const std::int64_t remaining = available - existing_length;

  if (length_of(suffix) > remaining) {
    const std::int64_t continuation_budget = remaining - length_of(separator) - length_of(heading);
    if (continuation_budget <= 0) return context;
    continuation = _trim_tail_on_word_boundary(continuation, continuation_budget, DEFAULT_CONTINUATION_MAX_WORDS);
    if (continuation.empty()) return context;
    suffix = separator + heading + continuation;
  }
  context["text"] = existing_text + suffix;
  return context;
}

ordered_json context_with_continuation(const ordered_json& base_context, const FinalTokenHistory& history) {
  // Tails grow by doubling: one connection start costs a few passes over a
  // few hundred tokens, however long the run.
  std::size_t count = 256;
  while (count < history.size()) {
    ordered_json tail = history.tail(count);
    if (tail_decides_continuation(tail)) return context_with_continuation(base_context, tail);
    count *= 2;
  }
  return context_with_continuation(base_context, history.to_json());
}

}  // namespace tirsano::engine
