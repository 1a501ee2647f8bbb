#include "engine/final_token_history.h"

#include <algorithm>
#include <string>

#include "common/json_numbers.h"

namespace tirsano::engine {
namespace {

constexpr double kNoStart = -std::numeric_limits<double>::infinity();

}  // namespace

std::optional<double> FinalTokenHistory::start_of(const ordered_json& token) {
  if (!token.is_object()) return std::nullopt;
  auto it = token.find("start_ms");
  if (it == token.end() || !it->is_number()) return std::nullopt;
  return common::as_double(*it);
}

void FinalTokenHistory::append(const ordered_json& token) {
  const double start = start_of(token).value_or(kNoStart);
  if (start < max_start_) ordered_ = false;
  max_start_ = std::max(max_start_, start);
  offsets_.push_back(packed_.size());
  ordered_json::to_cbor(token, packed_);
  starts_.push_back(start);
}

void FinalTokenHistory::clear() {
  // Swapped out: a string's move assignment from an empty one keeps its buffer.
  std::string().swap(packed_);
  std::vector<std::size_t>().swap(offsets_);
  std::vector<double>().swap(starts_);
  max_start_ = kNoStart;
  ordered_ = true;
}

void FinalTokenHistory::truncate(std::size_t count) {
  if (count >= offsets_.size()) return;
  packed_.resize(offsets_[count]);
  offsets_.resize(count);
  starts_.resize(count);
}

bool FinalTokenHistory::drop_from(double from) {
  if (!(from <= max_start_)) return false;
  if (ordered_) {
    const auto cut = std::lower_bound(starts_.begin(), starts_.end(), from);
    truncate(static_cast<std::size_t>(cut - starts_.begin()));
    max_start_ = starts_.empty() ? kNoStart : starts_.back();
    return true;
  }
  // Out-of-order starts: move the kept finals' encodings forward, in order.
  const std::size_t held = starts_.size();
  std::size_t kept = 0;
  std::size_t write_at = 0;
  max_start_ = kNoStart;
  ordered_ = true;
  for (std::size_t i = 0; i < held; ++i) {
    if (starts_[i] >= from) continue;
    if (starts_[i] < max_start_) ordered_ = false;
    max_start_ = std::max(max_start_, starts_[i]);
    const std::size_t begin = offsets_[i];
    const std::size_t end = i + 1 < held ? offsets_[i + 1] : packed_.size();
    if (write_at != begin) std::char_traits<char>::move(packed_.data() + write_at, packed_.data() + begin, end - begin);
    offsets_[kept] = write_at;
    starts_[kept] = starts_[i];
    write_at += end - begin;
    ++kept;
  }
  offsets_.resize(kept);
  starts_.resize(kept);
  packed_.resize(write_at);
  return kept != held;
}

ordered_json FinalTokenHistory::tail(std::size_t count) const {
  ordered_json out = ordered_json::array();
  const std::size_t held = offsets_.size();
  const std::size_t first = held - std::min(count, held);
  out.get_ref<ordered_json::array_t&>().reserve(held - first);
  for (std::size_t i = first; i < held; ++i) {
    const char* begin = packed_.data() + offsets_[i];
    const char* end = packed_.data() + (i + 1 < held ? offsets_[i + 1] : packed_.size());
    out.push_back(ordered_json::from_cbor(begin, end));
  }
  return out;
}

ordered_json FinalTokenHistory::to_json() const { return tail(offsets_.size()); }

std::size_t FinalTokenHistory::held_bytes() const {
  return packed_.capacity() + offsets_.capacity() * sizeof(std::size_t) + starts_.capacity() * sizeof(double);
}

}  // namespace tirsano::engine
