#pragma once
#include <set>
#include <string>
#include <utility>

#include "audio/device_records.h"
#include "common/json_output.h"

namespace tirsano::audio {

// {"ok": true, "inputDevices": [...], "outputDevices": [...]}: the default
// input and output first (deviceId "default"), then every device of the
// platform host API in index order; loopback entries never. Throws the
// device layer's errors.
common::ordered_json list_audio_devices();

// Adds {deviceId, label, kind, index, isDefault} unless (kind, deviceId) was seen.
void _append_device(common::ordered_json& devices, std::set<std::pair<std::string, std::string>>& seen,
                    const std::string& kind, const DeviceInfo& info, const std::string& device_id = "",
                    bool is_default = false);

// The device-listing mode: prints one line; 0 after the list, 1 after its error.
int audio_devices_main();

}  // namespace tirsano::audio
