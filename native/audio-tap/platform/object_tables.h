#pragma once
// Lookups shared by the platforms' tables of aggregate devices, each of
// which holds its IO procedures in a `procs` map.
#include "platform/platform.h"

namespace tirsano::audio_tap::platform {

// The IO procedure `proc` of `device`, or null with `status` saying why.
template <class Aggregates>
auto find_proc(Aggregates& aggregates, ObjectID device, IOProcID proc, OSStatus& status)
    -> decltype(&aggregates.begin()->second.procs.begin()->second) {
  auto agg = aggregates.find(device);
  if (agg == aggregates.end()) {
    status = kBadObjectError;
    return nullptr;
  }
  auto it = agg->second.procs.find(proc);
  if (it == agg->second.procs.end()) {
    status = kIllegalOperationError;
    return nullptr;
  }
  status = 0;
  return &it->second;
}

}  // namespace tirsano::audio_tap::platform
