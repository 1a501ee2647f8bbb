#pragma once
// The audio sender of a file-input run: plays a WAV file to the provider in
// 20 ms binary messages paced in real time, follows PAUSE, RESUME and SEEK
// through the run's control state, prints progress lines, and pauses at the
// end of the file instead of ending.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/pcm_sink.h"
#include "common/threads.h"
#include "common/wav_reader.h"
#include "net/websocket_client.h"
#include "engine/audio_resend.h"
#include "engine/live_control.h"
#include "engine/timekeeper_client.h"

namespace tirsano::engine {

// A file chunk's tag: its first frame, and the seek it was read after, so
// that what was sent before a later seek never goes again.
struct FileChunkTag {
  std::int64_t seek_generation = 0;
  std::int64_t frame = 0;
};
std::int64_t file_chunk_tag(const FileChunkTag& tag);
FileChunkTag read_file_chunk_tag(std::int64_t tag);
// Whether the file chunk of `tag` was read before the latest of
// `seek_generation` seeks was asked for.
bool read_before_latest_seek(std::int64_t tag, std::int64_t seek_generation);

// Body of the sender thread of one provider connection of a file run.
// `device_index` is unused; `sample_rate` and `channels` are the format the
// run started with, which the file must still have (else a FileOpenError
// line, as for a file that does not open). A chunk is handed to `recording`
// (the recording's writer, which never holds this thread; none: the run
// records nothing; the caller keeps it alive until this returns) and counted
// on `tk` only once its send succeeded, so the next connection's streamer,
// which resumes at `control.current_ms`, neither repeats nor skips audio.
// Each chunk goes out tagged with its first frame; `resend` holds chunks (by
// those tags) that an earlier connection never delivered, which go first, as
// fast as the connection takes them, neither recorded, counted nor moving the
// position again. Returns when `stop_event` is set, when a send fails, or
// after a FileOpenError line (the file does not open or changed format,
// reading it fails, or anything else fails).
void stream_audio(const std::shared_ptr<net::WebSocketConnection>& ws, std::optional<int> device_index,
                  std::int64_t sample_rate, std::int64_t channels, common::PcmSink* recording,
                  bool enable_keepalive, const std::shared_ptr<common::Event>& stop_event,
                  const std::string& file_path, const std::shared_ptr<LiveControlState>& control,
                  const std::shared_ptr<TimekeeperClient>& tk = nullptr,
                  const std::shared_ptr<AudioResend>& resend = nullptr);

// Test seam: how the streamer opens its file (empty: WavReader::open).
using WavOpener = std::function<std::unique_ptr<common::WavReader>(const std::string&)>;
void set_wav_opener_for_tests(WavOpener opener);

}  // namespace tirsano::engine
