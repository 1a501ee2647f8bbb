#pragma once
// The two kinds of device-layer failure that callers tell apart: an OS error
// (a device, stream, helper or PortAudio failure, an invalid index, a failed
// system call) and a value error (a request the layer does not support).
// `what()` is the exact text the callers report.
#include <exception>
#include <stdexcept>
#include <string>

namespace tirsano::audio {

class AudioOsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AudioValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// True for the OS-error kind, including failed system calls of the runtime.
bool is_os_error(const std::exception& e);

}  // namespace tirsano::audio
