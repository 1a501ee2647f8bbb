#pragma once
// An output stream over a descriptor it owns, closed with the stream: for a
// file opened with flags that a stream's own open cannot give (no link
// followed, no FIFO waited on).
#include <ext/stdio_filebuf.h>

#include <ostream>

#include "common/regular_file.h"

namespace tirsano::common {

class DescriptorOutputStream : public std::ostream {
 public:
  explicit DescriptorOutputStream(FileDescriptor fd, std::ios_base::openmode mode = std::ios::out | std::ios::binary)
      : std::ostream(nullptr), buf_(fd.release(), mode) {
    rdbuf(&buf_);
  }

 private:
  __gnu_cxx::stdio_filebuf<char> buf_;
};

}  // namespace tirsano::common
