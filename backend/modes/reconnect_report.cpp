#include "modes/reconnect_report.h"

#include <algorithm>
#include <cmath>

#include "common/output.h"

namespace tirsano::modes {

void note_reconnect(StreamRun& run, const std::string& reason, std::optional<int> close_code) {
  // The report is pending from its first two keys on; later keys join it.
  ordered_json* report = nullptr;
  try {
    ordered_json fresh = ordered_json::object();
    fresh["rc_reason"] = reason;
    fresh["rc_attempt"] = run.provider_reconnect_state.attempts;
    run.pending_reconnect_info = std::move(fresh);
    report = &*run.pending_reconnect_info;
    if (run.connected_at) {
      double up = (engine::monotonic_seconds() - *run.connected_at) * 1000.0;
      (*report)["rc_uptime_ms"] = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc(up)));
    }
    if (close_code) (*report)["rc_close_code"] = *close_code;
    if (run.audio_prebuffer) (*report)["rc_capture_error"] = run.audio_prebuffer->has_capture_error();
    (*report)["rc_sample_rate_hz"] = run.source.sample_rate;
    (*report)["rc_channels"] = run.source.channels;
    (*report)["rc_provider_messages"] = run.provider_messages;
    if (run.audio_ms_at_connect) {
      if (auto now_ms = engine::_timekeeper_audio_ms(run.tk))
        (*report)["rc_audio_ms_sent"] = std::max<std::int64_t>(0, *now_ms - *run.audio_ms_at_connect);
    }
  } catch (const std::exception& e) {
    common::write_stderr_line(std::string("[telemetry] reconnect report incomplete: ") + e.what());
  } catch (...) {
    common::write_stderr_line("[telemetry] reconnect report incomplete: unknown error");
  }
}

}  // namespace tirsano::modes
