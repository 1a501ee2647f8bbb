#include "saves/curl_library.h"

#include "net/openssl_start.h"

namespace tirsano::saves {

const CurlLibrary& curl_library() {
  // libcurl starts OpenSSL itself and would load any configuration.
  net::start_openssl();
  return common::library_table<CurlLibrary>("libcurl.so.4", [](void* handle, const char* soname, CurlLibrary& table) {
    TIRSANO_CURL_FUNCTIONS(TIRSANO_LIBRARY_BIND)
    table.curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace tirsano::saves
