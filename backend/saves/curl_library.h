#pragma once
// libcurl, loaded the first time a save makes an HTTPS request (the AI
// summary, the sign-in token refresh): loading it and the TLS, HTTP/2, LDAP
// and Kerberos libraries it depends on is the larger part of the program's
// start-up, which every other run would pay for nothing.
//
// Calls go through the table, not the header's typed macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "common/shared_library.h"

namespace tirsano::saves {

#define TIRSANO_CURL_FUNCTIONS(X)                                                                           \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_setopt) X(curl_easy_getinfo)                         \
  X(curl_easy_strerror) X(curl_easy_cleanup) X(curl_slist_append) X(curl_slist_free_all) X(curl_url)      \
  X(curl_url_set) X(curl_url_get) X(curl_url_cleanup) X(curl_free) X(curl_multi_init) X(curl_multi_cleanup)   \
  X(curl_multi_add_handle) X(curl_multi_remove_handle) X(curl_multi_perform) X(curl_multi_poll)             \
  X(curl_multi_wakeup) X(curl_multi_info_read)

struct CurlLibrary {
  TIRSANO_CURL_FUNCTIONS(TIRSANO_LIBRARY_MEMBER)
};

// Loads libcurl and initialises it, once; throws common::LibraryUnavailable
// when it cannot be loaded.
const CurlLibrary& curl_library();

}  // namespace tirsano::saves
