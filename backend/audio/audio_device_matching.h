#pragma once
// Turns a device label chosen in the desktop shell into one of the layer's
// device records: exact, then without endpoint numbering, then (for labels
// with damaged characters) a unique garbled key, then whole-name containment.
#include <string>
#include <vector>

#include "audio/device_records.h"

namespace tirsano::audio {

// Lower-cased (full Unicode mapping), white-space runs made one blank, trimmed.
std::string _normalize_device_name(const std::string& value);
// "(2- usb audio)" -> "(usb audio)": every "(" digits "-" white space becomes "(".
std::string _without_endpoint_number(const std::string& name);
// Every run of non-ASCII characters becomes one U+FFFD.
std::string _garbled_key(const std::string& name);

// The matching element of `devices` itself, or nullptr. Ties go to the
// earlier element.
const DeviceInfo* best_device_match(const std::vector<DeviceInfo>& devices, const std::string& target);

// The loopback entry of an output device: the entry named exactly
// `output_name` + " [Loopback]" first, else the first whose name contains
// `output_name` (case-sensitive). Nullptr when none.
const DeviceInfo* loopback_for_output(const std::vector<DeviceInfo>& loopbacks, const std::string& output_name);

}  // namespace tirsano::audio
