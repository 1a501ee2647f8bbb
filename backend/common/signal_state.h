#pragma once
// A program inherits its signal mask and ignored signals from whatever
// started it: a launcher that blocked SIGTERM would make a stop signal
// wait for ever, one that ignored SIGCHLD would make every child's status
// unknowable, and a file-size limit would end the process on SIGXFSZ
// without a word. Called first thing in main, before any thread starts
// (threads inherit the mask of the thread that starts them).
namespace tirsano::common {

// No signal blocked, SIGCHLD at its default action, SIGXFSZ and SIGPIPE
// ignored: a write past a file-size limit or to a closed pipe then fails
// with EFBIG or EPIPE, which the writer reports.
void start_from_known_signal_state();

}  // namespace tirsano::common
