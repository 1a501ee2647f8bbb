#pragma once
// The streaming modes' only reader of standard input: one command per line,
// recorded into the run's control state or stop event for others to act on.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <unistd.h>

#include "common/threads.h"
#include "engine/live_control.h"

namespace tirsano::engine {

// The longest command line read; a longer line is skipped up to its line
// feed with one "[warn]" line, so a stray stream without line feeds cannot
// grow the reader's memory.
inline constexpr std::size_t MAX_STDIN_LINE_BYTES = 64 * 1024;

// Reads `fd` line by line until "__STOP__", the end of input or a read
// failure, applying each trimmed line; `shutdown_event` is set by the time it
// returns. Never throws. Bytes that are not UTF-8 are replaced, not fatal.
// With `later_stop`, reading goes on after "__STOP__" for a second one,
// which sets `later_stop` (the stopping run's waits end at once); nothing
// else after the stop is applied. A "__STOP__" that comes once
// `shutdown_event` is set (a signal stopped the run) is such a second one.
void stdin_stop_watcher(common::Event& shutdown_event, LiveControlState& control, int fd = STDIN_FILENO,
                        common::Event* later_stop = nullptr);

// Starts stdin_stop_watcher on a background thread that is never joined.
std::shared_ptr<common::BackgroundThread> start_stdin_stop_watcher(std::shared_ptr<common::Event> shutdown_event,
                                                                   std::shared_ptr<LiveControlState> control,
                                                                   std::shared_ptr<common::Event> later_stop = {},
                                                                   int fd = STDIN_FILENO);

// What the reader does with one line after applying it.
enum class StdinLineResult { keep_reading, stop };

// Applies one raw line (without its line feed). Exposed for tests.
StdinLineResult _apply_stdin_line(std::string_view raw_line, common::Event& shutdown_event,
                                  LiveControlState& control);

// The value of a "SEEK " line: a whole decimal number with an optional sign,
// surrounded by white space; too large a number saturates. None otherwise.
std::optional<std::int64_t> _parse_seek_value(std::string_view text);

}  // namespace tirsano::engine
