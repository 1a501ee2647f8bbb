#pragma once
// TIMEKEEPER_DEBUG is read once, when the audio clock loads, before the .env
// file: it comes from the process environment only.
namespace tirsano::engine {

void load_timekeeper_debug_flag();
bool timekeeper_debug_enabled();

}  // namespace tirsano::engine
