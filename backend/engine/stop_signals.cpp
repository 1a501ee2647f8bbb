#include "engine/stop_signals.h"

#include <csignal>
#include <string>

#include "common/output.h"
#include "common/signal_watch.h"

namespace tirsano::engine {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::string signal_name(int signo) {
  switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "signal " + std::to_string(signo);
}

}  // namespace

void _apply_stop_signal(int signo, common::Event& shutdown_event, LiveControlState& control,
                        common::Event& later_stop) {
  try {
    if (shutdown_event.is_set()) {
      // The line first: the cancel may let the process end at once.
      common::write_stderr_line("[shutdown] " + signal_name(signo) +
                                " while stopping: the save's waits end now");
      later_stop.set();
      return;
    }
    common::write_stderr_line(signo == SIGINT ? std::string("Interrupted by user.")
                                              : "[shutdown] stop requested by " + signal_name(signo));
    request_run_stop(shutdown_event, control);
  } catch (...) {
    // A capture that would not stop still lets the run stop.
    shutdown_event.set();
  }
}

bool watch_stop_signals(std::shared_ptr<common::Event> shutdown_event, std::shared_ptr<LiveControlState> control,
                        std::shared_ptr<common::Event> later_stop) {
  bool installed = true;
  for (const int signo : kStopSignals) {
    const bool watched = common::watch_signal(signo, [signo, shutdown_event, control, later_stop] {
      _apply_stop_signal(signo, *shutdown_event, *control, *later_stop);
    });
    installed = installed && watched;
  }
  if (!installed) common::write_stderr_line("[warn] stop signals not watched: a signal may end the run unsaved");
  return installed;
}

}  // namespace tirsano::engine
