#include "engine/final_token_history.h"

#include <algorithm>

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

void FinalTokenHistory::append(ordered_json token) {
  const double start = start_of(token).value_or(kNoStart);
  if (start < max_start_) ordered_ = false;
  max_start_ = std::max(max_start_, start);
  tokens_.push_back(std::move(token));
  starts_.push_back(start);
}

bool FinalTokenHistory::drop_from(double from) {
  if (!(from <= max_start_)) return false;
  if (ordered_) {
    const auto cut = std::lower_bound(starts_.begin(), starts_.end(), from);
    const auto index = static_cast<std::size_t>(cut - starts_.begin());
    tokens_.erase(tokens_.begin() + static_cast<std::ptrdiff_t>(index), tokens_.end());
    starts_.erase(cut, starts_.end());
    max_start_ = starts_.empty() ? kNoStart : starts_.back();
    return true;
  }
  // Out-of-order starts: compact the kept finals forward, in order.
  std::size_t kept = 0;
  max_start_ = kNoStart;
  ordered_ = true;
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    if (starts_[i] >= from) continue;
    if (starts_[i] < max_start_) ordered_ = false;
    max_start_ = std::max(max_start_, starts_[i]);
    if (kept != i) {
      tokens_[kept] = std::move(tokens_[i]);
      starts_[kept] = starts_[i];
    }
    ++kept;
  }
  const bool dropped = kept != tokens_.size();
  tokens_.resize(kept);
  starts_.resize(kept);
  return dropped;
}

ordered_json FinalTokenHistory::tail(std::size_t count) const {
  ordered_json out = ordered_json::array();
  const std::size_t first = tokens_.size() - std::min(count, tokens_.size());
  for (std::size_t i = first; i < tokens_.size(); ++i) out.push_back(tokens_[i]);
  return out;
}

ordered_json FinalTokenHistory::to_json() const { return tail(tokens_.size()); }

}  // namespace tirsano::engine
