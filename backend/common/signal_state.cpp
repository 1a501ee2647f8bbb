#include "common/signal_state.h"

#include <signal.h>

#include "common/output.h"

namespace tirsano::common {

void start_from_known_signal_state() {
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  (void)::sigaction(SIGCHLD, &action, nullptr);
  action.sa_handler = SIG_IGN;
  (void)::sigaction(SIGXFSZ, &action, nullptr);
  ignore_sigpipe();
}

}  // namespace tirsano::common
