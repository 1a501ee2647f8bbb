#pragma once
// The provider context object: the user's key-value pairs, free text, terms
// and translation term pairs, cleaned into the shape the provider accepts.
// Members come out in the order general, text, terms, translation_terms, each
// only when non-empty; every text in it is trimmed and non-empty.
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json_output.h"

namespace tirsano::engine {

using common::ordered_json;

// A list member holding true or a non-zero number, which cannot be walked.
class SonioxContextTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A new, independent context made from any value; a value that is not an
// object gives {}. Throws SonioxContextTypeError as described above.
ordered_json normalize_soniox_context(const ordered_json& raw_context);

// The context of the `--context-json` option. None, "", text that is not one
// JSON value, and any JSON value that is not an object give {} silently. An
// object whose list members have the wrong kind (e.g. {"terms": 1}) also
// gives {}, with one "[warn]" line on standard error, so a bad option never
// ends the run.
// Invalid UTF-8 in the text is replaced, not refused.
ordered_json parse_soniox_context_json(const std::optional<std::string>& raw_json);

}  // namespace tirsano::engine
