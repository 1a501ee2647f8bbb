#include "saves/curl_library.h"

namespace tirsano::saves {
namespace {

CurlLibrary load() {
  const char* soname = "libcurl.so.4";
  void* handle = common::load_shared_library(soname);
  CurlLibrary table;
  TIRSANO_CURL_FUNCTIONS(TIRSANO_LIBRARY_BIND)
  table.curl_global_init(CURL_GLOBAL_DEFAULT);
  return table;
}

}  // namespace

const CurlLibrary& curl_library() {
  // A failed load throws out of the initialiser and is tried again next time.
  static const CurlLibrary table = load();
  return table;
}

}  // namespace tirsano::saves
