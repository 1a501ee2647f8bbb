#include "common/process_end.h"

#include <cstdio>
#include <cstdlib>

#include "common/output.h"

namespace tirsano::common {

void exit_process(int status) {
  finish_output();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace tirsano::common
