#include "common/wav_reader.h"

#include <fcntl.h>

#include <algorithm>

#include "common/regular_file.h"
#include "common/sndfile_library.h"

namespace tirsano::common {

namespace {

// A library that cannot be loaded fails the open like an unreadable file.
// Once a file is open, the library is loaded.
const SndfileLibrary& sndfile_for_open() {
  try {
    return sndfile_library();
  } catch (const LibraryUnavailable& e) {
    throw WavError(e.what());
  }
}

}  // namespace

struct WavReader::File {
  FileDescriptor fd;  // the library reads it but leaves closing it to us
  SNDFILE* handle = nullptr;
  ~File() {
    if (handle) sndfile_library().sf_close(handle);
  }
};

WavReader::WavReader() = default;
WavReader::~WavReader() = default;

std::unique_ptr<WavReader> WavReader::open(const std::string& path) {
  // A FIFO or device would block the open or feed the reader for ever; only
  // a regular file is handed to the library, by the descriptor checked here.
  RegularFileOpen opened = open_regular_file(path, O_RDONLY);
  if (!opened) throw WavError(opened.describe(path));
  SF_INFO info{};
  const SndfileLibrary& sf = sndfile_for_open();
  auto file = std::make_unique<File>();
  file->fd = std::move(opened.fd);
  file->handle = sf.sf_open_fd(file->fd.get(), SFM_READ, &info, SF_FALSE);
  if (!file->handle) throw WavError(sf.sf_strerror(nullptr));
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) throw WavError("not a WAV file");
  if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16)
    throw WavError("unsupported sample format: only 16-bit PCM is supported");
  if (info.channels < 1 || info.samplerate < 1) throw WavError("invalid WAV header");
  // Beyond these the header is nonsense, and sizing buffers from it would
  // ask for gigabytes.
  if (info.samplerate > MAX_WAV_SAMPLE_RATE)
    throw WavError("unsupported WAV header: sample rate " + std::to_string(info.samplerate) + " Hz");
  if (info.channels > MAX_WAV_CHANNELS)
    throw WavError("unsupported WAV header: " + std::to_string(info.channels) + " channels");
  std::unique_ptr<WavReader> reader(new WavReader());
  reader->sample_rate_ = info.samplerate;
  reader->channels_ = info.channels;
  reader->total_frames_ = info.frames;
  reader->file_ = std::move(file);
  return reader;
}

void WavReader::read_frames(std::int64_t frames, std::string& out) {
  const auto samples_wanted = static_cast<std::size_t>(std::max<std::int64_t>(0, frames) * channels_);
  out.resize(samples_wanted * sizeof(short));
  if (samples_wanted == 0) return;
  // Native shorts are little-endian on every target of this program, and
  // reading decoded samples (rather than raw bytes) also covers RIFX files.
  const SndfileLibrary& sf = sndfile_library();
  const sf_count_t got = sf.sf_readf_short(file_->handle, reinterpret_cast<short*>(out.data()), frames);
  if (got < frames && sf.sf_error(file_->handle) != SF_ERR_NO_ERROR) {
    out.clear();
    throw WavError(sf.sf_strerror(file_->handle));
  }
  out.resize(static_cast<std::size_t>(std::max<sf_count_t>(0, got)) * channels_ * sizeof(short));
}

void WavReader::set_pos(std::int64_t frame) {
  if (frame < 0 || frame > total_frames_) throw WavError("position out of range");
  const SndfileLibrary& sf = sndfile_library();
  if (sf.sf_seek(file_->handle, frame, SEEK_SET) < 0) throw WavError(sf.sf_strerror(file_->handle));
}

}  // namespace tirsano::common
