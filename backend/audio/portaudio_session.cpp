// The PortAudio session: real hardware through PortAudio (ALSA, and the
// sound server through ALSA's plug-in on Linux). Every call that reaches the
// library runs on the device thread (device_waits.h). What those calls
// change lives in one state object they hold, so a call left behind still
// finds it, and the session's end, queued after it, undoes what it did.
#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <vector>

#include "audio/audio_errors.h"
#include "audio/audio_session.h"
#include "audio/portaudio_stream.h"

// Last: its sample formats are macros that would clash with our constants.
#include "audio/portaudio_library.h"

namespace tirsano::audio {
namespace {

static_assert(paCoreAudio == ::paCoreAudio && paWASAPI == ::paWASAPI);

// The loaded library: a session opens it first, so every later call finds it.
const PortAudioLibrary& portaudio() { return portaudio_library(); }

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

// Touched on the device thread only.
struct SessionState {
  bool initialised = false;
  // Every stream the session opened, also one whose opener left it behind.
  std::vector<std::shared_ptr<PaStreamHandle>> streams;
};

// On the device thread: closes what is still open, then ends the library's
// session if this one began it.
void end_session(SessionState& state) {
  for (auto& handle : state.streams) {
    try {
      close_pa_stream(*handle);
    } catch (...) {
    }
  }
  state.streams.clear();
  if (!state.initialised) return;
  state.initialised = false;
  portaudio().Pa_Terminate();
}

DeviceInfo device_record(int index) {
  const PaDeviceInfo* pa =
      (index >= 0 && index < portaudio().Pa_GetDeviceCount()) ? portaudio().Pa_GetDeviceInfo(index) : nullptr;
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

HostApiInfo host_api_record(int type) {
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

PaStreamParameters stream_side(const StreamParameters& p, PaSampleFormat format, bool in) {
  PaStreamParameters sp{};
  const std::optional<int>& index = in ? p.input_device_index : p.output_device_index;
  sp.device = index ? *index : (in ? portaudio().Pa_GetDefaultInputDevice() : portaudio().Pa_GetDefaultOutputDevice());
  sp.channelCount = *p.channels;
  sp.sampleFormat = format;
  const PaDeviceInfo* info =
      (sp.device >= 0 && sp.device < portaudio().Pa_GetDeviceCount()) ? portaudio().Pa_GetDeviceInfo(sp.device) : nullptr;
  if (!info) throw_pa(paInvalidDevice);
  sp.suggestedLatency = in ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
  return sp;
}

// On the device thread: opens and starts the stream; a stream left behind
// is still recorded in the session, which closes it at its end.
void open_started(PaStreamHandle& handle, const StreamParameters& p, PaSampleFormat format) {
  std::optional<PaStreamParameters> in_params, out_params;
  if (p.input) in_params = stream_side(p, format, true);
  if (p.output) out_params = stream_side(p, format, false);
  PaStream* stream = nullptr;
  PaError err = portaudio().Pa_OpenStream(&stream, in_params ? &*in_params : nullptr, out_params ? &*out_params : nullptr,
                                          *p.rate, p.frames_per_buffer.value_or(paFramesPerBufferUnspecified),
                                          paClipOff, nullptr, nullptr);
  if (err != paNoError) throw_pa(err);
  {
    std::lock_guard lock(handle.io);
    handle.stream = stream;
  }
  err = portaudio().Pa_StartStream(stream);
  if (err != paNoError) {
    try {
      close_pa_stream(handle);
    } catch (...) {
    }
    throw_pa(err);
  }
}

class PortAudioSession : public AudioSession {
 public:
  PortAudioSession() {
    try {
      (void)portaudio();
    } catch (const common::LibraryUnavailable& e) {
      throw AudioOsError(e.what());
    }
    quiet_host_api_probes();
    try {
      waits_->start_call([state = state_] {
        const PaError err = portaudio().Pa_Initialize();
        if (err != paNoError) throw_pa(err);
        state->initialised = true;
      });
    } catch (...) {
      // An initialisation left behind is ended once it returns.
      waits_->post_stop([state = state_] { end_session(*state); });
      throw;
    }
  }
  ~PortAudioSession() override {
    try {
      terminate();
    } catch (...) {
    }
  }

  int device_count() override {
    return waits_->start_value<int>([] {
      const PaDeviceIndex n = portaudio().Pa_GetDeviceCount();
      if (n < 0) throw_pa(n);
      return static_cast<int>(n);
    });
  }

  DeviceInfo device_info(int index) override {
    return waits_->start_value<DeviceInfo>([index] { return device_record(index); });
  }

  HostApiInfo host_api_info_by_type(int type) override {
    return waits_->start_value<HostApiInfo>([type] { return host_api_record(type); });
  }

  std::shared_ptr<AudioInputStream> open(const StreamParameters& p) override {
    if (!p.input && !p.output) throw AudioOsError("Must specify an input or output stream.");
    if (!p.rate) throw AudioValueError("rate is required");
    if (!p.channels) throw AudioValueError("channels is required");
    const PaSampleFormat format = p.format.value_or(paInt16);
    auto handle = std::make_shared<PaStreamHandle>();
    const int bytes = waits_->start_value<int>([state = state_, handle, p, format] {
      state->streams.push_back(handle);
      open_started(*handle, p, format);
      return static_cast<int>(portaudio().Pa_GetSampleSize(format));
    });
    auto s = std::make_shared<PortAudioStream>(handle, waits_, (bytes > 0 ? bytes : 2) * *p.channels, *p.rate);
    std::erase_if(streams_, [](const auto& w) { return w.expired(); });
    streams_.push_back(s);
    return s;
  }

  void terminate() override {
    if (terminated_) return;
    terminated_ = true;
    // A reader blocked in one of the streams fails at once.
    for (auto& w : streams_) {
      if (auto s = w.lock()) s->request_stop();
    }
    streams_.clear();
    waits_->stop_call([state = state_] { end_session(*state); });
  }

 private:
  const std::shared_ptr<SessionWaits> waits_ = std::make_shared<SessionWaits>();
  const std::shared_ptr<SessionState> state_ = std::make_shared<SessionState>();
  std::vector<std::weak_ptr<PortAudioStream>> streams_;
  bool terminated_ = false;
};

}  // namespace

std::unique_ptr<AudioSession> open_portaudio_session() { return std::make_unique<PortAudioSession>(); }

}  // namespace tirsano::audio
