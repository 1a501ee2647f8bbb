#include "common/process_end.h"

#include <cstdio>
#include <cstdlib>

namespace tirsano::common {

void exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace tirsano::common
