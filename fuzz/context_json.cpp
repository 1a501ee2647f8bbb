// --context-json: the user's context for the provider, read and normalised,
// then given the continuation of a transcript within the context budget.
#include "engine/soniox_context.h"
#include "engine/soniox_continuation_context.h"
#include "fuzz_support.h"

using namespace tirsano;
using common::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ordered_json context = engine::parse_soniox_context_json(text);
  fuzz::check(context.is_object(), "the context is not an object");
  static const ordered_json finals = ordered_json::parse(
      R"([{"text": "Hello", "is_final": true, "speaker": "1", "start_ms": 0, "end_ms": 400},
          {"text": " there.", "is_final": true, "speaker": "1", "start_ms": 400, "end_ms": 900}])");
  const ordered_json with_tail = engine::context_with_continuation(context, finals);
  fuzz::check(with_tail.is_object(), "the context with its continuation is not an object");
  fuzz::check(ordered_json::accept(common::dumps_line(with_tail)), "the start request's context does not parse back");
  return 0;
}
