#include "common/sndfile_library.h"

namespace tirsano::common {

const SndfileLibrary& sndfile_library() {
  return library_table<SndfileLibrary>("libsndfile.so.1", [](void* handle, const char* soname, SndfileLibrary& table) {
    TIRSANO_SNDFILE_FUNCTIONS(TIRSANO_LIBRARY_BIND)
  });
}

}  // namespace tirsano::common
