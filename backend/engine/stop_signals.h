#pragma once
// SIGINT, SIGTERM and SIGHUP stop a streaming run as "__STOP__" does: a
// logout, a shutdown or the terminal's interrupt key ends every wait of the
// run at once, and the session is saved. A signal that comes while the run
// is already stopping ends the save's waits (its requests to the network,
// the saves list's lock; what is written stays written), so a second
// signal always ends the run soon.
#include <memory>

#include "common/threads.h"
#include "engine/live_control.h"

namespace tirsano::engine {

// Installs the three signals' handlers for the rest of the process, each
// turned into _apply_stop_signal on the signal watcher's thread. False (with
// a "[warn]" line) when they could not be installed.
// `later_stop` is what the save's waits watch.
bool watch_stop_signals(std::shared_ptr<common::Event> shutdown_event, std::shared_ptr<LiveControlState> control,
                        std::shared_ptr<common::Event> later_stop);

// One signal's effect: its line on standard error ("Interrupted by user."
// for SIGINT) and the run's stop; while the run is already stopping, a line
// saying so and `later_stop` set. Never throws.
void _apply_stop_signal(int signo, common::Event& shutdown_event, LiveControlState& control,
                        common::Event& later_stop);

}  // namespace tirsano::engine
