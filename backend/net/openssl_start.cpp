#include "net/openssl_start.h"

#include <fcntl.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <mutex>

#include "common/env.h"
#include "common/output.h"
#include "common/regular_file.h"

namespace tirsano::net {

void start_openssl() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::uint64_t options = 0;
    if (const auto path = common::env_get("OPENSSL_CONF")) {
      const common::RegularFileOpen opened = common::open_regular_file(*path, O_RDONLY);
      // A file that is not there OpenSSL passes over by itself.
      if (!opened && opened.error != ENOENT && opened.error != ENOTDIR) {
        common::write_stderr_line("[warn] Not loading the OpenSSL configuration " + opened.describe(*path));
        options = OPENSSL_INIT_NO_LOAD_CONFIG;
      }
    }
    // The configuration's one-time load is shared with libcrypto's own
    // start, so a later start with other options (libcurl's) loads nothing.
    OPENSSL_init_ssl(options, nullptr);
  });
}

}  // namespace tirsano::net
