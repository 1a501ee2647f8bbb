#pragma once
// Ending the process: background threads may still be running (readers
// blocked on pipes, connect workers), so static destructors must not run
// under them. Flush what was written (telling what could not be, briefly),
// then end at once.
namespace tirsano::common {

[[noreturn]] void exit_process(int status);

}  // namespace tirsano::common
