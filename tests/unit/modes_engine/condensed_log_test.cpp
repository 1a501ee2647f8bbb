#include "modes/condensed_log.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tirsano::modes {
namespace {

using common::ordered_json;

TEST(CondenseToken, ShortKeys) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"text": "Hi", "start_ms": 120, "end_ms": 300, "is_final": true, "speaker": "1", "language": "en",
           "confidence": 0.91, "translation_status": "translation"})",
       R"({"t": "Hi", "s": 120, "e": 300, "k": "1", "l": "en", "f": 1, "c": 0.91})"},
      {R"({"text": "a", "is_final": false})", R"({"t": "a", "f": 0})"},
      {R"({"is_final": null})", R"({"f": 0})"},
      {R"({"start_ms": "12", "is_final": 2})", R"({"s": "12", "f": 1})"},
      {R"({})", R"({})"},
      {R"("x")", R"("x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(common::dumps_line(_condense_token(ordered_json::parse(c.in))),
              common::dumps_line(ordered_json::parse(c.out)));
  }
}

ordered_json tok(const char* text, int start, bool final) {
  return {{"text", text}, {"start_ms", start}, {"end_ms", start + 100}, {"is_final", final}};
}

TEST(CondensedRecord, PrefixAgainstThePreviousRecord) {
  std::ostringstream out;
  ordered_json last = ordered_json::array();
  LogClock clock;  // no audio clock
  const ordered_json first = ordered_json::array({tok("a", 0, true), tok("b", 100, false)});
  ordered_json res = {{"tokens", first}, {"final_audio_proc_ms", 10}, {"total_audio_proc_ms", 20}, {"x", 1}};
  write_condensed_record(out, res, first, clock, last);
  // The same tokens again, then fewer equal ones, then one changed.
  write_condensed_record(out, res, first, clock, last);
  write_condensed_record(out, {{"tokens", 1}}, ordered_json::array({tok("a", 0, true)}), clock, last);
  const ordered_json changed = ordered_json::array({tok("a", 0, true), tok("b", 100, true)});
  LogClock with_clock{true, 180, 2000};
  write_condensed_record(out, {{"mta", 1}}, changed, with_clock, last);
  EXPECT_EQ(out.str(),
            "{\"m\": {\"a\": 0, \"d\": null, \"b\": null}, \"p\": 0, \"s\": [{\"t\": \"a\", \"s\": 0, \"e\": 100, "
            "\"f\": 1}, {\"t\": \"b\", \"s\": 100, \"e\": 200, \"f\": 0}], \"fa\": 10, \"ta\": 20, \"x\": 1}\n"
            "{\"m\": {\"a\": 0, \"d\": null, \"b\": null}, \"p\": 2, \"s\": [], \"fa\": 10, \"ta\": 20, \"x\": 1}\n"
            "{\"m\": {\"a\": 0, \"d\": null, \"b\": null}, \"p\": 1, \"s\": []}\n"
            "{\"m\": {\"a\": 1, \"d\": 180, \"b\": 2000}, \"p\": 1, \"s\": [{\"t\": \"b\", \"s\": 100, \"e\": 200, "
            "\"f\": 1}]}\n");
  EXPECT_EQ(last, changed);
}

TEST(CondensedRecord, FailedWriteKeepsThePreviousTokens) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  ordered_json last = ordered_json::array({tok("a", 0, true)});
  write_condensed_record(out, ordered_json::object(), ordered_json::array({tok("z", 5, false)}), std::nullopt, last);
  EXPECT_EQ(last, ordered_json::array({tok("a", 0, true)}));
}

}  // namespace
}  // namespace tirsano::modes
