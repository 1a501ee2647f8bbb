// Memory and time of the run's final-token history over a long session: a
// provider's final tokens for 5 hours (100,000 by default, about 5.6 a
// second), held as the engine holds them and, for comparison, as parsed JSON
// values; then what a new connection (the continuation tail) and the save
// (the whole list) cost to read back.
//
//   final_token_history_bench [tokens, default 100000]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/final_token_history.h"
#include "engine/soniox_continuation_context.h"

using tirsano::common::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes in use on the heap, large (mapped) blocks included.
std::size_t heap_in_use() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A final token the way the provider sends them: sub-word pieces with their
// own leading spaces, two speakers taking turns.
ordered_json token(int i) {
  static const char* words[] = {" the", " quick", " brown", " fox", " jump", "s", " over", " a", " lazy",
                                " dog", ",", " and", " then", " it", " rest", "ed", "."};
  const long long start = i * 180LL;
  return {{"text", words[i % 17]}, {"start_ms", start}, {"end_ms", start + 150}, {"confidence", 0.93},
          {"is_final", true}, {"speaker", (i / 60) % 2 ? "2" : "1"}, {"language", "en"}};
}

}  // namespace

int main(int argc, char** argv) {
  const int tokens = argc > 1 ? std::atoi(argv[1]) : 100000;

  std::size_t before = heap_in_use();
  auto start = Clock::now();
  tirsano::engine::FinalTokenHistory history;
  for (int i = 0; i < tokens; ++i) history.append(token(i));
  const double append_ms = ms_since(start);
  const std::size_t packed_heap = heap_in_use() - before;

  before = heap_in_use();
  std::vector<ordered_json> parsed;
  for (int i = 0; i < tokens; ++i) parsed.push_back(token(i));
  const std::size_t parsed_heap = heap_in_use() - before;
  parsed.clear();
  parsed.shrink_to_fit();

  start = Clock::now();
  const ordered_json context = tirsano::engine::context_with_continuation(ordered_json::object(), history);
  const double connection_ms = ms_since(start);
  start = Clock::now();
  const ordered_json all = history.to_json();
  const double save_read_ms = ms_since(start);

  std::printf("tokens=%d\n", tokens);
  std::printf("held_bytes=%zu bytes_per_token=%.1f\n", history.held_bytes(),
              static_cast<double>(history.held_bytes()) / tokens);
  std::printf("heap_packed_kib=%zu heap_as_parsed_json_kib=%zu ratio=%.2f\n", packed_heap / 1024, parsed_heap / 1024,
              static_cast<double>(parsed_heap) / static_cast<double>(packed_heap));
  std::printf("append_us_per_token=%.2f\n", append_ms * 1000.0 / tokens);
  std::printf("connection_start_context_ms=%.2f context_chars=%zu\n", connection_ms,
              context.value("text", std::string()).size());
  std::printf("save_read_all_ms=%.1f tokens_read=%zu\n", save_read_ms, all.size());
  return 0;
}
