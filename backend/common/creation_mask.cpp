#include "common/creation_mask.h"

#include <sys/stat.h>

namespace tirsano::common {

void keep_owner_access_in_creation_mask() { ::umask(::umask(S_IRWXG | S_IRWXO) & ~S_IRWXU); }

}  // namespace tirsano::common
