// The work of turning a session log into the transcript file's text, held
// to a bound on what it allocates: a step that copies the transcript again
// and again, or decodes it into wide characters, shows here whatever the
// machine's speed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "chunk_test_support.h"
#include "common/json_output.h"
#include "saves/transcript_chunks.h"

namespace {

std::atomic<std::size_t> g_allocated{0};

}  // namespace

// Every allocation of this test program is counted. (The replacements are a
// matching pair; the compiler cannot tell.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocated.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace saves_transcript_test;
using tirsano::saves::apply_word_times;
using tirsano::saves::build_transcript_chunks;
using tirsano::saves::transcript_chunks_to_json;

// `tokens` final tokens of one speaker, each `piece` repeated to about
// `chars` bytes.
ordered_json long_token_log(int tokens, std::size_t chars, const std::string& piece) {
  std::string text;
  while (text.size() + piece.size() <= chars) text += piece;
  std::vector<ordered_json> list;
  for (int i = 0; i < tokens; ++i) list.push_back(tok(text, "1", "en", i * 1000, i * 1000 + 900));
  return log_of(std::move(list));
}

// Bytes allocated while the log becomes the transcript file's text.
std::size_t transcript_allocations(const ordered_json& log, std::size_t& file_bytes) {
  const std::size_t before = g_allocated.load();
  auto chunks = build_transcript_chunks(log, false, false);
  apply_word_times(chunks);
  const std::string file = tirsano::common::dumps_saved(transcript_chunks_to_json(std::move(chunks)));
  file_bytes = file.size();
  return g_allocated.load() - before;
}

TEST(TranscriptWork, AllocationsGrowLinearlyWithTheText) {
  const struct {
    const char* name;
    std::string piece;
    double per_byte;  // allocated bytes per byte of token text, at most
  } cases[] = {
      {"words", " words", 6},
      // Written as \u escapes: six bytes in the file for each three.
      {"wide_characters", "\xe6\x97\xa5", 12},
      // Bytes that are not UTF-8 take the joined text's slower path.
      {"invalid_bytes", " w\xff", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A quarter of a megabyte a token already gives the per-byte figures of
    // a megabyte (to 2 %), at a quarter of the work under the sanitizers.
    const std::size_t chars = 1 << 18;
    std::size_t file_bytes = 0;
    const std::size_t small = transcript_allocations(long_token_log(4, chars, c.piece), file_bytes);
    ASSERT_GT(file_bytes, 4 * chars * 9 / 10);  // the text is in the file
    const std::size_t large = transcript_allocations(long_token_log(16, chars, c.piece), file_bytes);
    ASSERT_GT(file_bytes, 16 * chars * 9 / 10);
    EXPECT_LE(static_cast<double>(small), c.per_byte * 4 * chars);
    EXPECT_LE(static_cast<double>(large), c.per_byte * 16 * chars);
    // Four times the text, four times the work (with room for the doubling
    // of growing buffers).
    EXPECT_LE(static_cast<double>(large), 4.0 * 2 * static_cast<double>(small));
  }
}

}  // namespace
