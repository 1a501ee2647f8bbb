// The JSON text forms the system writes, over values read from outside and
// over values built from raw bytes (text that is not UTF-8, any double):
// every form must parse back to the value it was written from. The bytes
// are also read as a saves list is.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/json_parse.h"
#include "fuzz_support.h"

using namespace tirsano;
using common::json;
using common::ordered_json;

namespace {

bool all_finite(const ordered_json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (!value.is_structured()) return true;
  for (const auto& item : value) {
    if (!all_finite(item)) return false;
  }
  return true;
}

// The forms that keep key order parse back to the same ordered value, the
// sorted ones to the same unordered value. A value that is not finite has no
// JSON form: it is written as null (the digest form writes NaN and Infinity
// as Python does), so such values are only checked to give JSON.
void check_forms(const ordered_json& value) {
  if (!all_finite(value)) {
    fuzz::check(ordered_json::accept(common::dumps_line(value)), "the line form is not JSON");
    fuzz::check(ordered_json::accept(common::dumps_saved(value)), "the saved-file form is not JSON");
    fuzz::check(json::accept(common::dumps_tap(value)), "the tap form is not JSON");
    return;
  }
  fuzz::check(ordered_json::parse(common::dumps_line(value)) == value, "the line form does not parse back");
  fuzz::check(ordered_json::parse(common::dumps_saved(value)) == value, "the saved-file form does not parse back");
  const json unordered = json::parse(value.dump());
  fuzz::check(json::parse(common::dumps_tap(value)) == unordered, "the tap form does not parse back");
  fuzz::check(json::parse(common::dumps_compact_sorted(value)) == unordered, "the digest form does not parse back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto value = common::try_parse_outside_json(bytes)) check_forms(*value);
  try {
    // Read verbatim, the saved form reads back to the same value.
    const ordered_json verbatim = common::parse_outside_json_verbatim(bytes);
    fuzz::check(common::parse_outside_json_verbatim(common::dumps_saved(verbatim)) == verbatim,
                "a value read verbatim does not read back from its saved form");
  } catch (const ordered_json::exception&) {
  }

  // Raw bytes as text and as a key: invalid UTF-8 is written replaced.
  ordered_json raw = ordered_json::object();
  raw["text"] = std::string(bytes);
  raw[std::string(bytes)] = nullptr;
  const std::string line = common::dumps_line(raw);
  fuzz::check(ordered_json::accept(line), "the line form of raw text is not JSON");
  // The saved form writes a surrogate's three-byte form back as its escape,
  // which only the verbatim reader takes; read so, it writes the same text.
  const std::string saved = common::dumps_saved(raw);
  fuzz::check(common::dumps_saved(common::parse_outside_json_verbatim(saved)) == saved,
              "the saved form of raw text does not read back");
  fuzz::check(json::accept(common::dumps_tap(raw)), "the tap form of raw text is not JSON");
  fuzz::check(json::accept(common::dumps_compact_sorted(raw)), "the digest form of raw text is not JSON");

  // Every eight bytes as a double: the shortest form must round-trip.
  for (std::size_t at = 0; at + sizeof(double) <= size; at += sizeof(double)) {
    double d;
    std::memcpy(&d, data + at, sizeof d);
    check_forms(ordered_json::array({d, -d}));
    if (std::isfinite(d))
      fuzz::check(std::strtod(common::py_float_repr(d).c_str(), nullptr) == d, "a float does not round-trip");
  }
  return 0;
}
