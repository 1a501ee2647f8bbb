// A scripted stand-in for the PortAudio session, for tests: host APIs,
// devices and input streams come from a JSON file. Inputs play a square
// wave of a given amplitude (exact levels), a sine tone, or a WAV file, in
// real time, and can fail after a number of reads. Each open is appended to
// an optional log file as one JSON line, so tests see what was requested.

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_errors.h"
#include "audio/audio_session.h"
#include "common/json_output.h"
#include "common/json_parse.h"
#include "common/sndfile_library.h"

namespace tirsano::audio {
namespace {

using common::json;

struct ScriptedInput {
  std::string kind = "square";  // square | tone | wav | silence
  double amplitude = 0.0;       // square: the sample value; tone: fraction of full scale
  double frequency = 440.0;
  std::vector<int16_t> wav;     // interleaved, looped
  int wav_channels = 1;
  long fail_after_reads = -1;
  std::string fail_text = "Unanticipated host error";
  bool realtime = true;
};

ScriptedInput parse_input(const json& j) {
  ScriptedInput in;
  if (!j.is_object()) return in;
  in.kind = j.value("kind", std::string("square"));
  in.amplitude = j.value("amplitude", 0.0);
  in.frequency = j.value("frequency", 440.0);
  in.fail_after_reads = j.value("fail_after_reads", -1L);
  in.fail_text = j.value("fail_text", in.fail_text);
  in.realtime = j.value("realtime", true);
  if (in.kind == "wav") {
    std::string path = j.value("path", std::string());
    const auto& sf = common::sndfile_library();
    SF_INFO info{};
    SNDFILE* f = sf.sf_open(path.c_str(), SFM_READ, &info);
    if (!f) throw AudioOsError("cannot read scripted WAV input " + path);
    in.wav.resize(static_cast<size_t>(info.frames * info.channels));
    sf.sf_read_short(f, in.wav.data(), static_cast<sf_count_t>(in.wav.size()));
    sf.sf_close(f);
    in.wav_channels = std::max(1, info.channels);
  }
  return in;
}

class ScriptedStream : public AudioInputStream {
 public:
  ScriptedStream(ScriptedInput input, double rate, int channels)
      : in_(std::move(input)), rate_(rate > 0 ? rate : 48000.0), channels_(channels) {}

  std::string read(std::size_t num_frames, bool) override {
    if (closed_.load() || stopped_.load()) throw AudioOsError("Stream is stopped");
    if (in_.fail_after_reads >= 0 && reads_ >= in_.fail_after_reads) throw AudioOsError(in_.fail_text);
    ++reads_;
    if (in_.realtime) {
      auto due = started_ + std::chrono::duration<double>((frames_ + num_frames) / rate_);
      while (std::chrono::steady_clock::now() < due) {
        if (stopped_.load()) throw AudioOsError("Stream is stopped");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    std::string out(num_frames * channels_ * 2, '\0');
    auto* samples = reinterpret_cast<int16_t*>(out.data());
    for (std::size_t f = 0; f < num_frames; ++f, ++frames_) {
      for (int c = 0; c < channels_; ++c) samples[f * channels_ + c] = sample(frames_, c);
    }
    return out;
  }

  long get_read_available() override {
    if (closed_.load()) throw AudioOsError("Stream closed");
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    long due = static_cast<long>(elapsed * rate_) - static_cast<long>(frames_);
    return in_.realtime ? std::max(0L, due) : 1L << 20;
  }
  void start_stream() override {
    if (stopped_.load()) throw AudioOsError("Stream is stopped");
  }
  void stop_stream() override { stopped_.store(true); }
  void close() override {
    stopped_.store(true);
    closed_.store(true);
  }
  bool is_active() override { return !stopped_.load(); }
  bool is_stopped() override { return stopped_.load(); }

 private:
  int16_t sample(unsigned long long frame, int channel) const {
    if (in_.kind == "square") return static_cast<int16_t>(frame % 2 ? -in_.amplitude : in_.amplitude);
    if (in_.kind == "tone") {
      double v = std::sin(2 * M_PI * in_.frequency * static_cast<double>(frame) / rate_);
      return static_cast<int16_t>(std::lround(v * in_.amplitude * 32767.0));
    }
    if (in_.kind == "wav" && !in_.wav.empty()) {
      std::size_t frames = in_.wav.size() / in_.wav_channels;
      std::size_t at = static_cast<std::size_t>(frame % frames) * in_.wav_channels;
      return in_.wav[at + std::min(channel, in_.wav_channels - 1)];
    }
    return 0;
  }

  ScriptedInput in_;
  double rate_;
  int channels_;
  long reads_ = 0;
  unsigned long long frames_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<bool> stopped_{false};
  std::atomic<bool> closed_{false};
};

class ScriptedSession : public AudioSession {
 public:
  explicit ScriptedSession(const std::string& path) {
    std::ifstream f(path);
    if (!f) throw AudioOsError("cannot read audio session script " + path);
    const std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    try {
      script_ = common::parse_outside_sorted_json(text);
    } catch (const json::exception& e) {
      throw AudioOsError("invalid audio session script " + path + ": " + e.what());
    }
    if (!script_.is_object()) throw AudioOsError("invalid audio session script " + path);
    if (script_.contains("init_error")) throw AudioOsError(script_["init_error"].get<std::string>());
    devices_ = script_.value("devices", json::array());
    host_apis_ = script_.value("host_apis", json::array());
  }

  int device_count() override {
    if (script_.contains("device_count_error")) throw AudioOsError(script_["device_count_error"].get<std::string>());
    return static_cast<int>(devices_.size());
  }

  DeviceInfo device_info(int index) override {
    if (index < 0 || index >= static_cast<int>(devices_.size()))
      throw AudioOsError("Invalid device index " + std::to_string(index));
    const json& j = devices_[index];
    DeviceInfo d;
    d.index = index;
    d.struct_version = j.value("structVersion", 2);
    d.name = j.value("name", std::string());
    d.host_api = j.value("hostApi", 0);
    d.max_input_channels = j.value("maxInputChannels", 0);
    d.max_output_channels = j.value("maxOutputChannels", 0);
    d.default_low_input_latency = j.value("defaultLowInputLatency", 0.01);
    d.default_low_output_latency = j.value("defaultLowOutputLatency", 0.01);
    d.default_high_input_latency = j.value("defaultHighInputLatency", 0.1);
    d.default_high_output_latency = j.value("defaultHighOutputLatency", 0.1);
    d.default_sample_rate = j.value("defaultSampleRate", 48000.0);
    return d;
  }

  HostApiInfo host_api_info_by_type(int type) override {
    for (std::size_t i = 0; i < host_apis_.size(); ++i) {
      const json& j = host_apis_[i];
      if (j.value("type", -1) != type) continue;
      HostApiInfo h;
      h.index = static_cast<int>(i);
      h.struct_version = 1;
      h.type = type;
      h.name = j.value("name", std::string());
      for (const auto& d : devices_) h.device_count += d.value("hostApi", 0) == h.index ? 1 : 0;
      h.default_input_device = j.value("defaultInputDevice", -1);
      h.default_output_device = j.value("defaultOutputDevice", -1);
      return h;
    }
    throw AudioOsError("Host API not found");
  }

  std::shared_ptr<AudioInputStream> open(const StreamParameters& p) override {
    if (!p.input) throw AudioOsError("Must specify an input stream.");
    if (!p.rate || !p.channels) throw AudioValueError("rate and channels are required");
    int index = p.input_device_index.value_or(-1);
    if (index < 0) {
      for (auto& h : host_apis_) index = index < 0 ? h.value("defaultInputDevice", -1) : index;
    }
    DeviceInfo d = device_info(index);
    if (*p.channels < 1 || *p.channels > d.max_input_channels) throw AudioOsError("Invalid number of channels");
    log_open(index, p);
    const json& j = devices_[index];
    auto s = std::make_shared<ScriptedStream>(parse_input(j.value("input", json::object())), *p.rate, *p.channels);
    streams_.push_back(s);
    return s;
  }

  void terminate() override {
    for (auto& w : streams_)
      if (auto s = w.lock()) s->close();
    streams_.clear();
  }

 private:
  void log_open(int index, const StreamParameters& p) {
    std::string path = script_.value("open_log", std::string());
    if (path.empty()) return;
    common::ordered_json line;
    line["input_device_index"] = index;
    line["rate"] = *p.rate;
    line["channels"] = *p.channels;
    line["format"] = p.format.value_or(paInt16);
    line["frames_per_buffer"] = p.frames_per_buffer.value_or(0);
    std::ofstream(path, std::ios::app) << common::dumps_line(line) << "\n";
  }

  json script_;
  json devices_;
  json host_apis_;
  std::vector<std::weak_ptr<ScriptedStream>> streams_;
};

}  // namespace

std::unique_ptr<AudioSession> open_scripted_session(const std::string& script_path) {
  return std::make_unique<ScriptedSession>(script_path);
}

}  // namespace tirsano::audio
