#pragma once
// libsndfile, loaded when the first WAV file is opened: a live run reads
// none, and loading it brings seven codec libraries along.
#include <sndfile.h>

#include "common/shared_library.h"

namespace tirsano::common {

#define TIRSANO_SNDFILE_FUNCTIONS(X) \
  X(sf_open) X(sf_open_fd) X(sf_close) X(sf_strerror) X(sf_error) X(sf_readf_short) X(sf_read_short) X(sf_seek)

struct SndfileLibrary {
  TIRSANO_SNDFILE_FUNCTIONS(TIRSANO_LIBRARY_MEMBER)
};

// Loads libsndfile once; throws LibraryUnavailable when it cannot.
const SndfileLibrary& sndfile_library();

}  // namespace tirsano::common
