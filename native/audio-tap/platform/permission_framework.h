#pragma once
// The privacy-permission framework reached by its path at run time. On this
// system a framework at that path exports C functions:
//   int TCCAccessPreflight(const char* service, const void* options);
//   void TCCAccessRequest(const char* service, const void* options,
//                         void (*completion)(void* context, bool granted), void* context);
#include <functional>
#include <optional>
#include <string>

namespace tirsano::audio_tap::platform {

void* load_framework_by_path(const std::string& path);
std::optional<long> framework_preflight(void* framework, const std::string& service);
bool framework_request(void* framework, const std::string& service, std::function<void(bool)> completion);

}  // namespace tirsano::audio_tap::platform
