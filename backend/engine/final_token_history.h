#pragma once
// The run's final-token history: every final token the captions have shown,
// in the order kept. It lives as long as the run (hours), so appending costs
// only the new tokens, and a translation revision edits it in place. Three
// readers: the caption totals (size), the continuation context of the next
// provider connection (a tail) and the saved transcript (everything, once).
//
// Since no reader needs a held token between those reads, tokens are kept
// packed (each one's CBOR encoding, one after another) and decoded only when
// read: hours of finals take a third of the memory of their parsed form.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/json_output.h"

namespace tirsano::engine {

using common::ordered_json;

class FinalTokenHistory {
 public:
  // Where a final starts, for ordering finals: its `start_ms` when that is a
  // number, else none (a text, null or missing start cannot be ordered).
  static std::optional<double> start_of(const ordered_json& token);

  void append(const ordered_json& token);

  // Drops, in place, every held final whose start is at or after `from`; a
  // final without a numeric start is always kept. True when one was dropped.
  // When `from` lies after every held start (new speech), nothing is scanned.
  bool drop_from(double from);

  // Drops every token and frees the memory they took.
  void clear();

  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }

  // The last `count` tokens (all of them when fewer are held), oldest first.
  ordered_json tail(std::size_t count) const;

  // Every held token, oldest first.
  ordered_json to_json() const;

  // Bytes the held tokens take (their packed form and the index over it).
  std::size_t held_bytes() const;

 private:
  void truncate(std::size_t count);

  std::string packed_;
  std::vector<std::size_t> offsets_;  // where each token's encoding starts
  std::vector<double> starts_;  // -infinity where the start is not a number
  double max_start_ = -std::numeric_limits<double>::infinity();
  bool ordered_ = true;  // starts_ never decrease, so a cut point is a search
};

}  // namespace tirsano::engine
