// The PortAudio session: real hardware through PortAudio (ALSA, and the
// sound server through ALSA's plug-in on Linux).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dlfcn.h>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_errors.h"
#include "audio/audio_session.h"

// Last: its sample formats are macros that would clash with our constants.
#include "audio/portaudio_library.h"

namespace tirsano::audio {
namespace {

static_assert(paCoreAudio == ::paCoreAudio && paWASAPI == ::paWASAPI);

// Initialisation and termination are process-wide in PortAudio.
std::mutex& pa_mutex() {
  static std::mutex m;
  return m;
}

// The loaded library: a session opens it first, so every later call finds it.
const PortAudioLibrary& portaudio() { return portaudio_library(); }

[[noreturn]] void throw_pa(PaError err) {
  if (err == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = portaudio().Pa_GetLastHostErrorInfo();
    if (info && info->errorText && *info->errorText) throw AudioOsError(info->errorText);
  }
  throw AudioOsError(portaudio().Pa_GetErrorText(err));
}

void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}
void ignore_jack_message(const char*) {}

// ALSA and JACK report every unusable configured device, and a JACK server
// that is not running, on standard error while PortAudio probes; those lines
// are noise to the shell reading ours.
void quiet_host_api_probes() {
  using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
  using AlsaSetter = int (*)(AlsaHandler);
  using JackSetter = void (*)(void (*)(const char*));
  static std::once_flag once;
  // PortAudio is loaded on its own (not into the global scope), and its host
  // libraries with it: look in each of them, if it is loaded.
  auto loaded_symbol = [](const char* soname, const char* name) -> void* {
    void* library = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    return library ? dlsym(library, name) : nullptr;
  };
  std::call_once(once, [&] {
    if (auto alsa = reinterpret_cast<AlsaSetter>(loaded_symbol("libasound.so.2", "snd_lib_error_set_handler")))
      alsa(ignore_alsa_error);
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
      if (auto jack = reinterpret_cast<JackSetter>(loaded_symbol("libjack.so.0", name))) jack(ignore_jack_message);
  });
}

// How long a read waits for missing frames before looking again: about as
// long as they take to arrive, within these bounds (the server delivers in
// bursts, so a shorter wait mostly finds nothing new).
constexpr std::chrono::duration<double> MIN_READ_WAIT{0.005};
constexpr std::chrono::duration<double> MAX_READ_WAIT{0.05};

class PortAudioStream : public AudioInputStream {
 public:
  PortAudioStream(PaStream* stream, int bytes_per_frame, double rate)
      : stream_(stream), bytes_per_frame_(bytes_per_frame), rate_(rate > 0 ? rate : 48000.0) {}
  ~PortAudioStream() override {
    try {
      close();
    } catch (...) {
    }
  }

  // A blocked Pa_ReadStream does not return when another thread stops the
  // stream, so read only what is there and wait for the rest on a condition
  // that a stop wakes.
  std::string read(std::size_t num_frames, bool exception_on_overflow) override {
    std::string out(num_frames * static_cast<std::size_t>(bytes_per_frame_), '\0');
    std::size_t done = 0;
    long last_avail = -1;
    while (done < num_frames) {
      if (stopped_.load()) throw AudioOsError("Stream is stopped");
      const std::size_t missing = num_frames - done;
      {
        std::lock_guard lock(io_mutex_);
        if (!stream_ || stopped_.load()) throw AudioOsError("Stream is stopped");
        const long avail = portaudio().Pa_GetStreamReadAvailable(stream_);
        if (avail < 0) throw_pa(static_cast<PaError>(avail));
        // Each look at the device costs about as much as a read: read once
        // the rest is there, or what is there when it stopped growing (a
        // device buffer smaller than the request, or a stalled device).
        if (avail > 0 && (static_cast<std::size_t>(avail) >= missing || avail == last_avail)) {
          unsigned long take = static_cast<unsigned long>(std::min<std::size_t>(avail, missing));
          PaError err = portaudio().Pa_ReadStream(stream_, out.data() + done * bytes_per_frame_, take);
          if (err == paInputOverflowed) {
            if (exception_on_overflow) throw_pa(err);
          } else if (err != paNoError) {
            throw_pa(err);
          }
          done += take;
          last_avail = -1;
          continue;
        }
        last_avail = avail;
      }
      wait_for_frames(missing - static_cast<std::size_t>(std::max(0L, last_avail)));
    }
    return out;
  }

  long get_read_available() override {
    std::lock_guard lock(io_mutex_);
    if (!stream_) throw AudioOsError("Stream closed");
    long avail = portaudio().Pa_GetStreamReadAvailable(stream_);
    if (avail < 0) throw_pa(static_cast<PaError>(avail));
    return avail;
  }

  void start_stream() override {
    std::lock_guard lock(io_mutex_);
    if (!stream_) throw AudioOsError("Stream closed");
    if (portaudio().Pa_IsStreamStopped(stream_) == 1) {
      PaError err = portaudio().Pa_StartStream(stream_);
      if (err != paNoError) throw_pa(err);
    }
    stopped_.store(false);
  }

  void stop_stream() override {
    stopped_.store(true);  // first, so a reader between two polls gives up
    wake_reader();
    std::lock_guard lock(io_mutex_);
    if (!stream_) return;
    if (portaudio().Pa_IsStreamStopped(stream_) == 0) {
      PaError err = portaudio().Pa_StopStream(stream_);
      if (err != paNoError) throw_pa(err);
    }
  }

  void close() override {
    stopped_.store(true);
    wake_reader();
    std::lock_guard lock(io_mutex_);
    if (!stream_) return;
    PaStream* s = stream_;
    stream_ = nullptr;
    PaError err = portaudio().Pa_CloseStream(s);
    if (err != paNoError) throw_pa(err);
  }

  bool is_active() override {
    std::lock_guard lock(io_mutex_);
    return stream_ && portaudio().Pa_IsStreamActive(stream_) == 1;
  }

  bool is_stopped() override {
    std::lock_guard lock(io_mutex_);
    return !stream_ || portaudio().Pa_IsStreamStopped(stream_) == 1;
  }

 private:
  void wait_for_frames(std::size_t missing) {
    const std::chrono::duration<double> due(static_cast<double>(missing) / rate_);
    std::unique_lock lock(wait_mutex_);
    wait_cond_.wait_for(lock, std::clamp(due, MIN_READ_WAIT, MAX_READ_WAIT), [this] { return stopped_.load(); });
  }

  void wake_reader() {
    { std::lock_guard lock(wait_mutex_); }
    wait_cond_.notify_all();
  }

  std::mutex io_mutex_;
  PaStream* stream_;
  int bytes_per_frame_;
  double rate_;
  std::atomic<bool> stopped_{false};
  std::mutex wait_mutex_;
  std::condition_variable wait_cond_;
};

class PortAudioSession : public AudioSession {
 public:
  PortAudioSession() {
    try {
      (void)portaudio();
    } catch (const common::LibraryUnavailable& e) {
      throw AudioOsError(e.what());
    }
    quiet_host_api_probes();
    std::lock_guard lock(pa_mutex());
    PaError err = portaudio().Pa_Initialize();
    if (err != paNoError) throw_pa(err);
  }
  ~PortAudioSession() override {
    try {
      terminate();
    } catch (...) {
    }
  }

  int device_count() override {
    PaDeviceIndex n = portaudio().Pa_GetDeviceCount();
    if (n < 0) throw_pa(n);
    return n;
  }

  DeviceInfo device_info(int index) override {
    const PaDeviceInfo* pa = (index >= 0 && index < portaudio().Pa_GetDeviceCount()) ? portaudio().Pa_GetDeviceInfo(index) : nullptr;
    if (!pa) throw AudioOsError("Invalid device index " + std::to_string(index));
    DeviceInfo d;
    d.index = index;
    d.struct_version = pa->structVersion;
    d.name = pa->name ? pa->name : "";
    d.host_api = pa->hostApi;
    d.max_input_channels = pa->maxInputChannels;
    d.max_output_channels = pa->maxOutputChannels;
    d.default_low_input_latency = pa->defaultLowInputLatency;
    d.default_low_output_latency = pa->defaultLowOutputLatency;
    d.default_high_input_latency = pa->defaultHighInputLatency;
    d.default_high_output_latency = pa->defaultHighOutputLatency;
    d.default_sample_rate = pa->defaultSampleRate;
    return d;
  }

  HostApiInfo host_api_info_by_type(int type) override {
    PaHostApiIndex index = type == paCoreAudio ? portaudio().Pa_GetDefaultHostApi()
                                                : portaudio().Pa_HostApiTypeIdToHostApiIndex(static_cast<PaHostApiTypeId>(type));
    if (index < 0) throw_pa(index);
    const PaHostApiInfo* pa = portaudio().Pa_GetHostApiInfo(index);
    if (!pa) throw_pa(paInvalidHostApi);
    HostApiInfo h;
    h.index = index;
    h.struct_version = pa->structVersion;
    h.type = pa->type;
    h.name = pa->name ? pa->name : "";
    h.device_count = pa->deviceCount;
    h.default_input_device = pa->defaultInputDevice;
    h.default_output_device = pa->defaultOutputDevice;
    return h;
  }

  std::shared_ptr<AudioInputStream> open(const StreamParameters& p) override {
    if (!p.input && !p.output) throw AudioOsError("Must specify an input or output stream.");
    if (!p.rate) throw AudioValueError("rate is required");
    if (!p.channels) throw AudioValueError("channels is required");
    PaSampleFormat format = p.format.value_or(paInt16);
    auto make = [&](std::optional<int> index, bool in) {
      PaStreamParameters sp{};
      sp.device = index ? *index : (in ? portaudio().Pa_GetDefaultInputDevice() : portaudio().Pa_GetDefaultOutputDevice());
      sp.channelCount = *p.channels;
      sp.sampleFormat = format;
      const PaDeviceInfo* info = (sp.device >= 0 && sp.device < portaudio().Pa_GetDeviceCount()) ? portaudio().Pa_GetDeviceInfo(sp.device)
                                                                                    : nullptr;
      if (!info) throw_pa(paInvalidDevice);
      sp.suggestedLatency = in ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
      return sp;
    };
    std::optional<PaStreamParameters> in_params, out_params;
    if (p.input) in_params = make(p.input_device_index, true);
    if (p.output) out_params = make(p.output_device_index, false);
    PaStream* stream = nullptr;
    PaError err = portaudio().Pa_OpenStream(&stream, in_params ? &*in_params : nullptr, out_params ? &*out_params : nullptr,
                                *p.rate, p.frames_per_buffer.value_or(paFramesPerBufferUnspecified), paClipOff,
                                nullptr, nullptr);
    if (err != paNoError) throw_pa(err);
    int bytes = portaudio().Pa_GetSampleSize(format);
    auto s = std::make_shared<PortAudioStream>(stream, (bytes > 0 ? bytes : 2) * *p.channels, *p.rate);
    err = portaudio().Pa_StartStream(stream);
    if (err != paNoError) {
      s->close();
      throw_pa(err);
    }
    streams_.erase(std::remove_if(streams_.begin(), streams_.end(), [](auto& w) { return w.expired(); }),
                   streams_.end());
    streams_.push_back(s);
    return s;
  }

  void terminate() override {
    if (terminated_) return;
    terminated_ = true;
    for (auto& w : streams_) {
      if (auto s = w.lock()) {
        try {
          s->close();
        } catch (...) {
        }
      }
    }
    streams_.clear();
    std::lock_guard lock(pa_mutex());
    portaudio().Pa_Terminate();
  }

 private:
  std::vector<std::weak_ptr<PortAudioStream>> streams_;
  bool terminated_ = false;
};

}  // namespace

std::unique_ptr<AudioSession> open_portaudio_session() { return std::make_unique<PortAudioSession>(); }

}  // namespace tirsano::audio
