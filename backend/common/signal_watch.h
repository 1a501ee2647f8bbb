#pragma once
// Signals turned into ordinary calls. A signal handler may do only
// async-signal-safe work, so the handler writes the signal's number to a
// pipe and one watcher thread, started on first use, makes the call.
#include <functional>

namespace tirsano::common {

// From now on every delivery of `signo` to the process runs `on_signal` on
// the watcher thread, one call after another; a later call for the same
// signal replaces `on_signal`. The handler stays for the life of the
// process and asks for the system calls it interrupts to be restarted.
// False (nothing installed) when the pipe cannot be made.
bool watch_signal(int signo, std::function<void()> on_signal);

}  // namespace tirsano::common
