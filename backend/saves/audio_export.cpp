#include "saves/audio_export.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "common/child_process.h"
#include "common/env.h"
#include "common/output.h"
#include "common/paths.h"
#include "common/regular_file.h"
#include "common/text.h"
#include "common/threads.h"
#include "saves/appdata.h"
#include "saves/ffmpeg_location.h"
#include "saves/saves_list_entries.h"
#include "saves/wav_file.h"
#include "saves/whole_file.h"

namespace tirsano::saves {
namespace {

namespace fs = std::filesystem;

std::atomic<double> encode_timeout_override_s{0.0};

// The caller copies errno first: building `what` may change it.
[[noreturn]] void throw_os_error(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

bool is_regular_file_entry(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes a whole copy whose source could not be removed: the source stays
// the one recording, and the next way of moving it tries again.
void discard_copy(const std::string& dest) { ::unlink(dest.c_str()); }

[[noreturn]] void throw_given_up(const std::string& what) {
  throw_os_error(ECANCELED, what + " (given up by the save)");
}

// Copies `src` into a new file placed at `dest` whole, reading from one
// descriptor and writing through another: no name is opened twice, so a
// link planted at either is never followed. Places nothing once `fence` is
// up.
void copy_to(const std::string& src, const std::string& dest, bool keep_mode_and_times, const StepFence& fence) {
  const common::RegularFileOpen in = common::open_regular_file(src, O_RDONLY | O_NOFOLLOW);
  if (!in) throw std::runtime_error("cannot copy " + in.describe(src));
  struct stat st {};
  if (keep_mode_and_times && ::fstat(in.fd.get(), &st) != 0) {
    const int err = errno;
    throw_os_error(err, "cannot copy the permissions of " + src);
  }
  WholeFile copy(dest);
  copy.fence_by(fence);
  copy.copy_whole_from(in.fd.get(), LIVE_FILE_COPY_BLOCK_BYTES, std::nullopt);
  if (keep_mode_and_times) copy.keep_mode_and_times(st);
  copy.place();
}

// The copy of a move across file systems, keeping permission bits and times.
// A step given up after placing its copy removes neither: the lines said
// the source stays, and that stays true.
void copy_move(const std::string& src, const std::string& dest, const StepFence& fence = nullptr) {
  copy_to(src, dest, true, fence);
  if (fence_up(fence)) throw_given_up("cannot remove " + src);
  if (::unlink(src.c_str()) != 0) {
    const int err = errno;
    discard_copy(dest);
    throw std::system_error(err, std::generic_category(), "cannot remove " + src);
  }
}

void plain_copy_move(const std::string& src, const std::string& dest, const StepFence& fence) {
  copy_to(src, dest, false, fence);
  if (!fence_up(fence)) ::unlink(src.c_str());
}

// What one look at the file open on `fd` found: whether `path` still names
// it, and its size. A folder that stops answering holds a stat as much as
// a write: a look left behind at the stop's bound finds the file where the
// run left it, its size unknown.
struct FileLook {
  bool at_path = true;
  std::optional<std::int64_t> size;
};

FileLook look_at(const std::string& path, int fd, const net::StopBound& stop) {
  const auto own = own_descriptor(fd);
  if (!own) return {};
  const std::optional<FileLook> look = common::call_within<FileLook>(
      "file-look", file_step_deadline(stop, FILE_SYNC_STOP_RESERVE_S, FileStep::finishing), stop.cancel.get(),
      [own, path] {
        FileLook found;
        struct stat st {};
        if (::fstat(own->get(), &st) != 0) return found;
        found.size = static_cast<std::int64_t>(st.st_size);
        found.at_path = common::names_file(path, st);
        return found;
      });
  return look.value_or(FileLook{});
}

enum class Removal { always, only_when_empty };

// Removes what `path` names while that is still the file open on `fd` (or
// no descriptor is held): a name that now belongs to another file is not
// the run's to remove. `only_when_empty`: a file that holds anything (or
// whose size cannot be read) stays. Left behind at the stop's bound, fenced:
// false then.
bool remove_while_named(const std::string& path, int fd, const net::StopBound& stop,
                        Removal removal = Removal::always) {
  std::shared_ptr<const common::FileDescriptor> own;
  if (fd >= 0 && !(own = own_descriptor(fd))) return true;
  if (removal == Removal::only_when_empty && !own) return true;
  return call_fenced<bool>("file-remove", file_step_deadline(stop, FILE_STEP_STOP_RESERVE_S, FileStep::finishing),
                          stop.cancel.get(), [own, path, removal](const StepFence& fence) {
                            if (own && !common::names_open_file(path, own->get())) return false;
                            if (removal == Removal::only_when_empty) {
                              struct stat st {};
                              if (::fstat(own->get(), &st) != 0 || st.st_size != 0) return false;
                            }
                            if (fence_up(fence)) return false;
                            return ::unlink(path.c_str()) == 0;
                          })
      .has_value();
}

// The system's temporary folder: TMPDIR when it names one, else /tmp.
std::string temp_dir() {
  std::string dir = common::env_get_or_empty("TMPDIR");
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) dir = "/tmp";
  return dir;
}

std::string make_temp_wav() {
  std::string pattern = common::join_path(temp_dir(), "tirsano_save_XXXXXX.wav");
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) {
    const int err = errno;
    throw_os_error(err, "cannot create a temporary WAV file");
  }
  ::close(fd);
  return pattern;
}

// False when the file was placed but its sync did not return in time.
bool write_pcm_wav(const std::string& path, const RecordedPcm& pcm, const net::StopBound& stop) {
  if (!pcm.sample_rate) throw std::invalid_argument("no sample rate for the recorded audio");
  if (!pcm.channels) throw std::invalid_argument("no channel count for the recorded audio");
  return write_wav_file(path, pcm.chunks, *pcm.sample_rate, *pcm.channels, &stop);
}

void run_ffmpeg_encode(const std::vector<std::string>& cmd, std::chrono::duration<double> timeout,
                       const net::StopBound& stop) {
  common::ChildOptions options;
  options.stdin_mode = common::ChildStream::Null;
  options.stdout_mode = common::ChildStream::Null;
  options.stderr_mode = common::ChildStream::Null;
  const net::StopWait wait = net::StopWait::within(timeout.count(), stop.earlier_by(FFMPEG_ENCODE_STOP_RESERVE_S));
  auto child = common::ChildProcess::spawn(cmd, options);
  const std::optional<int> status = child->wait_or_kill(wait.io.deadline, stop.cancel.get());
  if (!status) {
    if (const char* cut = net::cut_short_text(wait.ended())) throw std::runtime_error(std::string("FFmpeg was ") + cut);
    throw std::runtime_error("FFmpeg did not finish within " + std::to_string(static_cast<long long>(timeout.count())) +
                             " s");
  }
  if (*status != 0) throw std::runtime_error("FFmpeg " + common::describe_exit_status(*status));
}

// Encodes `wav_path` into `m4a_out_path`, which appears only once FFmpeg
// has written all of it: a half-written .m4a would look like a saved
// recording. Throws; the caller falls back to WAV. False when the file was
// placed but its sync did not return in time.
bool encode_aac(const std::string& wav_path, const RecordedPcm& pcm, const std::string& m4a_out_path,
                const net::StopBound& stop) {
  if (!pcm.sample_rate) throw std::invalid_argument("no sample rate for the recorded audio");
  // FFmpeg picks the container by the name's ending.
  WholeFile m4a(m4a_out_path, 0644, ".m4a");
  m4a.bound_syncs_by(stop);
  run_ffmpeg_encode(_ffmpeg_encode_command(resolve_ffmpeg_path(), wav_path, *pcm.sample_rate, m4a.temp_path()),
                    _ffmpeg_encode_timeout(pcm), stop);
  if (!common::is_nonempty_regular_file(m4a.temp_path())) throw std::runtime_error("FFmpeg wrote nothing");
  m4a.place();
  return !m4a.unsynced();
}

// Where the file open on `fd` is now, as the system tells it.
std::string whereabouts(int fd) {
  std::error_code ec;
  const std::string now = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  constexpr std::string_view deleted = " (deleted)";
  if (ec || now.empty()) return "moved or removed";
  if (now.ends_with(deleted)) return "removed";
  return "now at " + now;
}

// `path` while it still names the file open on `fd` (or no descriptor is
// held; `look`: what one look found); otherwise (its folder renamed or
// removed mid-run) a copy made from the open file, at most `limit` bytes
// from its start, and placed at `dest`, in the saves folder, which the save
// has made again, said in one line naming `what`. Throws when neither can
// be had; the text then says where the file is.
std::string at_path_or_copied(const std::string& path, int fd, const FileLook& look, const std::string& dest,
                              const std::string& what, const net::StopBound& stop,
                              std::optional<std::uint64_t> limit = std::nullopt) {
  if (fd < 0 || look.at_path) return path;
  const std::string gone = what + " is no longer at " + path + " (" + whereabouts(fd) + ")";
  // The copy reads through a descriptor of its own: one left behind never
  // reads a file that later gets the run's number.
  const auto own = own_descriptor(fd);
  if (!own) throw std::runtime_error(gone + " and could not be copied from the open file: too many open files");
  // Reads a file that may hang: left behind at the stop's bound, fenced.
  const std::optional<std::string> failed = call_fenced<std::string>(
      "file-copy", file_step_deadline(stop, FILE_SYNC_STOP_RESERVE_S, FileStep::placing), stop.cancel.get(),
      [own, dest, limit](const StepFence& fence) -> std::string {
        try {
          WholeFile copy(dest);
          copy.fence_by(fence);
          copy.copy_whole_from(own->get(), LIVE_FILE_COPY_BLOCK_BYTES, limit);
          if (!copy.place_if_free(dest)) throw_os_error(EEXIST, "cannot save " + dest);
          return "";
        } catch (const std::exception& e) {
          return e.what();
        }
      });
  if (!failed) throw std::runtime_error(gone + " and could not be copied from the open file in time");
  if (!failed->empty()) throw std::runtime_error(gone + " and could not be copied from the open file: " + *failed);
  common::write_stderr_line("[warn] " + gone + "; copied into the saves folder from the open file");
  return dest;
}

// Stage A: the live-encoded file, when the mode left one (`found` then):
// moved in from its path, or copied from the descriptor held on it when
// that path no longer names it. One its encoder left empty is removed and
// `empty` set: the WAV stands in.
std::optional<std::string> take_live_file(const RecordedPcm& pcm, const std::string& saves_dir,
                                          const std::string& timestamp, bool& found, bool& empty,
                                          const net::StopBound& stop) {
  const std::string streamed_path = common::env_get_or_empty(STREAMED_AUDIO_PATH_ENV);
  if (streamed_path.empty()) return std::nullopt;
  // Only the live file itself is moved: never a directory, a link or a device
  // that a stray value might name. With a descriptor held, the file it is
  // open on is the one taken, at its path or not.
  if (pcm.live_fd < 0 && !is_regular_file_entry(streamed_path)) return std::nullopt;
  // One look at where the file is: a folder renamed back and forth while
  // the save runs moves or copies whatever that look found.
  const FileLook look = pcm.live_fd >= 0 ? look_at(streamed_path, pcm.live_fd, stop) : FileLook{};
  const auto taken = [] {
    try {
      common::env_unset(STREAMED_AUDIO_PATH_ENV);
    } catch (const std::exception&) {
    }
  };
  if (look.size == 0) {
    taken();
    empty = true;
    remove_while_named(streamed_path, pcm.live_fd, stop);
    return std::nullopt;
  }
  found = true;
  std::optional<std::string> audio_filename = session_file_name(timestamp, ".m4a");
  const std::string dest = common::join_path(saves_dir, *audio_filename);
  try {
    std::string error;
    const std::string live = at_path_or_copied(streamed_path, pcm.live_fd, look, dest, "the live AAC file", stop);
    const LiveFileMove moved =
        live != dest ? _move_live_file(live, dest, &error, pcm.live_fd, &stop) : LiveFileMove::Copied;
    if (moved == LiveFileMove::Failed) {
      throw std::runtime_error("Live audio file not moved into the saved session (" + error + "); it stays at " +
                               live);
    }
    common::write_stderr_line("Audio saved to " + dest);
    if (moved == LiveFileMove::RenamedUnsynced) say_unsynced("the live AAC file", dest);
  } catch (const std::exception& e) {
    // Says where the file is; the WAV stands in.
    audio_filename.reset();
    common::write_stderr_line(std::string("[warn] ") + e.what());
  }
  taken();
  return audio_filename;
}

std::uint64_t recorded_data_bytes(const RecordedPcm& pcm) {
  std::uint64_t bytes = 0;
  for (const auto& c : pcm.chunks) bytes += c.size();
  if (pcm.wav_path && pcm.wav_data_bytes) {
    bytes += *pcm.wav_data_bytes;
  } else if (pcm.wav_path) {
    struct stat st {};
    const int got = pcm.wav_fd >= 0 ? ::fstat(pcm.wav_fd, &st) : ::stat(pcm.wav_path->c_str(), &st);
    if (got == 0 && static_cast<std::uint64_t>(st.st_size) > WAV_HEADER_BYTES)
      bytes += static_cast<std::uint64_t>(st.st_size) - WAV_HEADER_BYTES;
  }
  return bytes;
}

// How long the recording plays; none without a rate and channel count.
std::optional<double> recorded_seconds(const RecordedPcm& pcm) {
  if (!pcm.sample_rate || !pcm.channels || *pcm.sample_rate <= 0 || *pcm.channels <= 0) return std::nullopt;
  return static_cast<double>(recorded_data_bytes(pcm)) /
         static_cast<double>(common::pcm_bytes_per_second(*pcm.sample_rate, *pcm.channels));
}

// The recording's file at its path, when that still names it.
void remove_recording(const RecordedPcm& pcm, const net::StopBound& stop) {
  remove_while_named(*pcm.wav_path, pcm.wav_fd, stop);
}

// The one line on why the WAV kept beside the live encoder is saved in its
// place, with how much of the run it holds when it is short.
void say_wav_stands_in(const RecordedPcm& pcm) {
  std::string line = "[warn] Live AAC file not used (the encoder " +
                     pcm.live_encoder_fault.value_or("left no file to save") + "); saving the WAV recording";
  const std::optional<double> seconds = recorded_seconds(pcm);
  if (pcm.wav_incomplete && seconds) {
    char held[96];
    std::snprintf(held, sizeof held, ", which holds only the first %.1f s of the run", *seconds);
    line += held;
  }
  common::write_stderr_line(line);
}

// The length of the recording the header and the lines tell; none when
// read from its size.
std::optional<std::uint64_t> recording_length(const RecordedPcm& pcm) {
  if (!pcm.wav_data_bytes) return std::nullopt;
  return WAV_HEADER_BYTES + *pcm.wav_data_bytes;
}

// A write the disk held past the recording's end may have come back with
// bytes its header does not count: the file is taken at the length the
// header and the lines tell. Left behind at the stop's bound, fenced, on a
// descriptor of its own: a cut left behind never cuts another file.
void cut_to_what_it_holds(const RecordedPcm& pcm, const FileLook& look, const net::StopBound& stop) {
  const std::optional<std::uint64_t> length = recording_length(pcm);
  if (pcm.wav_fd < 0 || !length) return;
  if (look.size && *look.size <= static_cast<std::int64_t>(*length)) return;
  const auto own = own_descriptor(pcm.wav_fd);
  if (!own) return;
  (void)call_fenced<bool>(
      "file-truncate", file_step_deadline(stop, FILE_SYNC_STOP_RESERVE_S, FileStep::finishing), stop.cancel.get(),
      [own, length = static_cast<off_t>(*length)](const StepFence& fence) {
        struct stat st {};
        if (::fstat(own->get(), &st) != 0 || st.st_size <= length || fence_up(fence)) return false;
        return ::ftruncate(own->get(), length) == 0;
      });
}

// Stage B for a recording the run wrote as a WAV file: the file itself
// becomes the saved WAV, or is encoded and removed (kept as the WAV when the
// encode fails). Throws; the caller warns.
std::string save_recording_file(const RecordedPcm& pcm, const std::string& format, const std::string& saves_dir,
                                const std::string& timestamp, const net::StopBound& stop) {
  const std::string wav_name = session_file_name(timestamp, ".wav");
  const std::string wav_out_path = common::join_path(saves_dir, wav_name);
  // A copy from the open file when its folder went away, of what its
  // header counts; the caller warns when neither can be had.
  const FileLook look = look_at(*pcm.wav_path, pcm.wav_fd, stop);
  const std::string recording = at_path_or_copied(*pcm.wav_path, pcm.wav_fd, look, wav_out_path,
                                                  "the audio recording", stop, recording_length(pcm));
  if (recording == *pcm.wav_path) cut_to_what_it_holds(pcm, look, stop);
  if (format != "wav") {
    const std::string m4a_name = session_file_name(timestamp, ".m4a");
    const std::string m4a_out_path = common::join_path(saves_dir, m4a_name);
    try {
      const bool synced = encode_aac(recording, pcm, m4a_out_path, stop);
      ::unlink(recording.c_str());
      common::write_stderr_line("Audio saved to " + m4a_out_path);
      if (!synced) say_unsynced("the audio recording", m4a_out_path);
      return m4a_name;
    } catch (const std::exception& e) {
      common::write_stderr_line(std::string("[warn] AAC encode failed (") + e.what() + "); falling back to WAV");
    }
  }
  std::string error;
  // The recording is still at its path (`recording`): synced through the
  // descriptor the run holds.
  const LiveFileMove moved = recording != wav_out_path
                                 ? _move_live_file(recording, wav_out_path, &error, pcm.wav_fd, &stop)
                                 : LiveFileMove::Copied;
  if (moved == LiveFileMove::Failed)
    throw std::runtime_error("cannot move the recording " + recording + " into the saved session: " + error);
  common::write_stderr_line("Audio saved to " + wav_out_path);
  if (moved == LiveFileMove::RenamedUnsynced) say_unsynced("the audio recording", wav_out_path);
  return wav_name;
}

// Stage B: the recorded PCM. Throws; the caller warns.
std::string save_recorded_pcm(const RecordedPcm& pcm, const std::string& format, const std::string& saves_dir,
                              const std::string& timestamp, const net::StopBound& stop) {
  const std::string wav_name = session_file_name(timestamp, ".wav");
  const std::string wav_out_path = common::join_path(saves_dir, wav_name);
  if (format == "wav") {
    const bool synced = write_pcm_wav(wav_out_path, pcm, stop);
    common::write_stderr_line("Audio saved to " + wav_out_path);
    if (!synced) say_unsynced("the audio recording", wav_out_path);
    return wav_name;
  }

  const std::string tmp_wav_path = make_temp_wav();
  struct TempCleanup {
    const std::string& path;
    ~TempCleanup() { ::unlink(path.c_str()); }
  } cleanup{tmp_wav_path};

  (void)write_pcm_wav(tmp_wav_path, pcm, stop);
  const std::string m4a_name = session_file_name(timestamp, ".m4a");
  const std::string m4a_out_path = common::join_path(saves_dir, m4a_name);
  try {
    const bool synced = encode_aac(tmp_wav_path, pcm, m4a_out_path, stop);
    common::write_stderr_line("Audio saved to " + m4a_out_path);
    if (!synced) say_unsynced("the audio recording", m4a_out_path);
    return m4a_name;
  } catch (const std::exception& e) {
    common::write_stderr_line(std::string("[warn] AAC encode failed (") + e.what() + "); falling back to WAV");
  }
  const bool synced = write_pcm_wav(wav_out_path, pcm, stop);
  common::write_stderr_line("Audio saved to " + wav_out_path);
  if (!synced) say_unsynced("the audio recording", wav_out_path);
  return wav_name;
}

}  // namespace

void _general_move(const std::string& src, const std::string& dest) {
  const DurableRename renamed = rename_durably(src, dest);
  if (renamed.done()) return;
  if (!renamed.cross_device()) throw std::runtime_error(renamed.describe(src, dest));
  copy_move(src, dest);
}

void _plain_copy_move(const std::string& src, const std::string& dest) { plain_copy_move(src, dest, nullptr); }

LiveFileMove _move_live_file(const std::string& src, const std::string& dest, std::string* error, int held_fd,
                             const net::StopBound* bound) {
  const DurableRename renamed = rename_durably(src, dest, held_fd, bound);
  if (renamed.done()) return renamed.unsynced ? LiveFileMove::RenamedUnsynced : LiveFileMove::Renamed;
  // A failed sync is final (trying again would report the lost write as
  // success), and only a move to another file system needs a copy.
  if (!renamed.cross_device()) {
    if (error) *error = renamed.describe(src, dest);
    return LiveFileMove::Failed;
  }
  const auto copy = [src, dest](const StepFence& fence) -> std::pair<LiveFileMove, std::string> {
    try {
      copy_move(src, dest, fence);
      return {LiveFileMove::Moved, ""};
    } catch (const std::exception&) {
    }
    try {
      if (fence_up(fence)) throw_given_up("cannot copy " + src);
      plain_copy_move(src, dest, fence);
      return {LiveFileMove::Copied, ""};
    } catch (const std::exception& e) {
      return {LiveFileMove::Failed, e.what()};
    }
  };
  std::optional<std::pair<LiveFileMove, std::string>> copied;
  if (bound) {
    // Reads and writes a file that may hang: left behind at the bound,
    // fenced, so that what stays at `src` stays there.
    copied = call_fenced<std::pair<LiveFileMove, std::string>>(
        "file-copy", file_step_deadline(*bound, FILE_SYNC_STOP_RESERVE_S, FileStep::placing), bound->cancel.get(),
        copy);
    if (!copied) copied = {{LiveFileMove::Failed, "the copy to " + dest + " did not finish in time"}};
  } else {
    copied = copy(nullptr);
  }
  if (copied->first == LiveFileMove::Failed && error) *error = copied->second;
  return copied->first;
}

std::vector<std::string> _ffmpeg_encode_command(const std::string& ffmpeg_bin, const std::string& wav_path,
                                                std::int64_t sample_rate, const std::string& m4a_path) {
  return {ffmpeg_bin, "-y",        "-nostdin",  "-i",         wav_path, "-vn",  "-c:a",
          "aac",      "-profile:a", "aac_low",  "-b:a",       "320k",   "-movflags", "+faststart",
          "-ar",      std::to_string(sample_rate), "-ac", "2", m4a_path};
}

std::chrono::duration<double> _ffmpeg_encode_timeout(const RecordedPcm& pcm) {
  const double fixed = encode_timeout_override_s.load();
  if (fixed > 0) return std::chrono::duration<double>(fixed);
  const double audio_s = recorded_seconds(pcm).value_or(0);
  return std::chrono::duration<double>(FFMPEG_ENCODE_BASE_TIMEOUT_S + FFMPEG_ENCODE_TIMEOUT_PER_AUDIO_S * audio_s);
}

void set_ffmpeg_encode_timeout_for_tests(double seconds) { encode_timeout_override_s.store(seconds > 0 ? seconds : 0.0); }

void remove_recorded_files(const RecordedPcm& pcm, UnsavedLiveFile live, const net::StopBound& stop) {
  // A removal the folder held is told where its file stays; a live file
  // that holds audio stays in any case.
  const auto stays = [](const std::string& what, const std::string& path) {
    common::write_stderr_line("[warn] " + what + " stays at " + path +
                              " (not removed: the folder did not answer in time; should it answer later, a removal "
                              "under way may still take it)");
  };
  if (pcm.wav_path && !remove_while_named(*pcm.wav_path, pcm.wav_fd, stop)) stays("the audio recording", *pcm.wav_path);
  if (!pcm.live_path) return;
  if (live == UnsavedLiveFile::kept_unless_empty) {
    (void)remove_while_named(*pcm.live_path, pcm.live_fd, stop, Removal::only_when_empty);
  } else if (!remove_while_named(*pcm.live_path, pcm.live_fd, stop)) {
    stays("the live AAC file", *pcm.live_path);
  }
}

std::optional<std::string> export_session_audio(const RecordedPcm& pcm, const std::string& audio_format,
                                                const std::string& saves_dir, const std::string& timestamp,
                                                const std::string& json_filename, const net::StopBound& stop,
                                                SaveWhereabouts* whereabouts) {
  std::optional<std::string> audio_filename;
  std::string format;
  bool live_file_found = false;
  RecordedPcm with_fault = pcm;
  try {
    format = common::to_lower(audio_format);
    // The mode names the live file only when it is the session's audio:
    // known good, or holding more than a WAV that is not whole either, or
    // the only audio there is.
    bool live_empty = false;
    if (format == "aac")
      audio_filename = take_live_file(pcm, saves_dir, timestamp, live_file_found, live_empty, stop);
    if (live_empty) with_fault.live_encoder_fault = "wrote nothing";
  } catch (const std::exception&) {
    audio_filename.reset();
  }
  // A live file the mode did not name is not the session's audio.
  if (pcm.live_path && !live_file_found) remove_while_named(*pcm.live_path, pcm.live_fd, stop);

  if (pcm.wav_path && (audio_filename || recorded_data_bytes(pcm) == 0)) {
    // Nothing recorded, or the live file already is the session's audio.
    remove_recording(pcm, stop);
  } else if (!audio_filename && pcm.wav_path) {
    try {
      // A live file that could not be moved has had its line.
      if (pcm.beside_live_encoder && !live_file_found) say_wav_stands_in(with_fault);
      // Beside a live encoder that failed, the WAV is the audio as it is:
      // the encoder's trouble is not tried again at the stop.
      audio_filename =
          save_recording_file(pcm, pcm.beside_live_encoder ? "wav" : format, saves_dir, timestamp, stop);
    } catch (const std::exception& e) {
      common::write_stderr_line(std::string("[warn] Skipping audio save: ") + e.what());
      audio_filename.reset();
    }
  } else if (!audio_filename && !pcm.chunks.empty()) {
    try {
      audio_filename = save_recorded_pcm(pcm, format, saves_dir, timestamp, stop);
    } catch (const std::exception& e) {
      common::write_stderr_line(std::string("[warn] Skipping audio save: ") + e.what());
      audio_filename.reset();
    }
  }

  // Every audio file has had its line: where it went, or where it stays.
  if (whereabouts) whereabouts->audio_told();
  if (audio_filename && !audio_filename->empty()) {
    try {
      patch_save_audio_in_saves_list(timestamp, json_filename, audio_filename, stop);
    } catch (...) {
    }
  }
  return audio_filename;
}

}  // namespace tirsano::saves
