#pragma once
// Libraries loaded the first time a run needs them, so a run that never does
// (a file run opens no device and, unless it saves with an AI summary, makes
// no HTTPS request) starts without loading them and all they depend on.
//
// A library's functions are listed once, as X(function_name) entries of a
// macro, and become the same-named members of a table (see
// saves/curl_library.h).
#include <stdexcept>

namespace tirsano::common {

class LibraryUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// dlopen's handle of `soname`, loaded once; throws LibraryUnavailable with
// the loader's text.
void* load_shared_library(const char* soname);
// The address of `name` in `library`; throws LibraryUnavailable.
void* library_symbol(void* library, const char* soname, const char* name);

}  // namespace tirsano::common

// Declares one member of a library's table: a pointer of the function's own
// type, so every call is checked against the library's header.
#define TIRSANO_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
// Fills that member from the loaded library `handle` named by `soname`.
#define TIRSANO_LIBRARY_BIND(name) \
  table.name = reinterpret_cast<decltype(&::name)>(::tirsano::common::library_symbol(handle, soname, #name));
