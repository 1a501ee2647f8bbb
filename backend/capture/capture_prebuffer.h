#pragma once
// What the engine's control plane asks of a running capture prebuffer. The
// single-device and the combined prebuffer implement it; the standard-input
// reader and the device-loss pause only ever hold this interface.
namespace tirsano::capture {

class CapturePrebuffer {
 public:
  virtual ~CapturePrebuffer() = default;

  // Signals the current capture to stop and wakes every waiter, then asks the
  // open device stream(s) to stop so a blocked read returns. Does not wait,
  // close devices or drop chunks. Callable from any thread, more than once.
  virtual void request_capture_stop() = 0;

  // True while a capture thread of the current capture has recorded a device
  // failure; the next capture start clears it.
  virtual bool has_capture_error() = 0;
};

}  // namespace tirsano::capture
