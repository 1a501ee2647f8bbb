#include "platform/permission_framework.h"

#include <dlfcn.h>

namespace tirsano::audio_tap::platform {
namespace {

using PreflightFn = int (*)(const char*, const void*);
using CompletionFn = void (*)(void*, bool);
using RequestFn = void (*)(const char*, const void*, CompletionFn, void*);

void call_completion(void* context, bool granted) {
  auto* completion = static_cast<std::function<void(bool)>*>(context);
  (*completion)(granted);
  delete completion;
}

}  // namespace

void* load_framework_by_path(const std::string& path) { return ::dlopen(path.c_str(), RTLD_NOW); }

std::optional<long> framework_preflight(void* framework, const std::string& service) {
  if (framework == nullptr) return std::nullopt;
  // Looked up at every use, never cached.
  auto fn = reinterpret_cast<PreflightFn>(::dlsym(framework, "TCCAccessPreflight"));
  if (fn == nullptr) return std::nullopt;
  return fn(service.c_str(), nullptr);
}

bool framework_request(void* framework, const std::string& service, std::function<void(bool)> completion) {
  if (framework == nullptr) return false;
  auto fn = reinterpret_cast<RequestFn>(::dlsym(framework, "TCCAccessRequest"));
  if (fn == nullptr) return false;
  fn(service.c_str(), nullptr, call_completion, new std::function<void(bool)>(std::move(completion)));
  return true;
}

}  // namespace tirsano::audio_tap::platform
