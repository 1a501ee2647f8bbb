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

// The table of functions of `soname`, filled once by
// `bind(handle, soname, table)` (see TIRSANO_LIBRARY_BIND). A failed load
// throws out of the initialiser and is tried again on the next call.
template <class Table, class Bind>
const Table& library_table(const char* soname, Bind bind) {
  static const Table table = [&] {
    Table loaded;
    bind(load_shared_library(soname), soname, loaded);
    return loaded;
  }();
  return table;
}

}  // namespace tirsano::common

// Declares one member of a library's table: a pointer of the function's own
// type, so every call is checked against the library's header.
#define TIRSANO_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
// In a `bind` of library_table: fills that member of `table` from the
// loaded library `handle` named by `soname`.
#define TIRSANO_LIBRARY_BIND(name) \
  table.name = reinterpret_cast<decltype(&::name)>(::tirsano::common::library_symbol(handle, soname, #name));
