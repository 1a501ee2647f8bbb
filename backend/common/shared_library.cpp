#include "common/shared_library.h"

#include <dlfcn.h>

#include <string>

namespace tirsano::common {

void* load_shared_library(const char* soname) {
  // dlopen counts references: loading again hands back the same library.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw LibraryUnavailable(std::string("cannot load ") + soname + ": " + (why ? why : "unknown error"));
  }
  return handle;
}

void* library_symbol(void* library, const char* soname, const char* name) {
  ::dlerror();
  void* address = ::dlsym(library, name);
  if (!address) throw LibraryUnavailable(std::string(soname) + " has no " + name);
  return address;
}

}  // namespace tirsano::common
