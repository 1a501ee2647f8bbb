#include "saves/audio_export.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "recording/recording_file.h"
#include "common/regular_file.h"
#include "export_fixture.h"
#include "saves/saves_list_entries.h"
#include "unit/saves_store/placement_play.h"

using namespace saves_export_test;
using tirsano::saves::_ffmpeg_encode_command;
using tirsano::saves::_general_move;
using tirsano::saves::_move_live_file;
using tirsano::saves::_plain_copy_move;
using tirsano::saves::export_session_audio;
using tirsano::saves::LiveFileMove;
using tirsano::saves::RecordedPcm;
using tirsano::saves::update_saves_list;

namespace {

const std::string TS = "20261213_101500";
const std::string JSON_NAME = "processed_transcription_20261213_101500.json";

class AudioExport : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_TRUE(update_saves_list(TS, JSON_NAME));
  }

  std::optional<std::string> run(const RecordedPcm& pcm, const std::string& format, std::string* err = nullptr,
                                 const tirsano::net::StopBound& stop = {}) {
    saves_test::StderrCapture capture;
    auto name = export_session_audio(pcm, format, saves_dir_, TS, JSON_NAME, stop);
    std::string text = capture.finish();
    if (err) *err = text;
    return name;
  }

  // The run's WAV recording of mono_ at `path`, finished, still open.
  std::shared_ptr<tirsano::recording::RecordingFile> recording_file(const std::string& path) {
    auto file = tirsano::recording::RecordingFile::create(path, 16000, 1);
    for (const auto& chunk : mono_) file->append(chunk);
    EXPECT_TRUE(file->finish());
    return file;
  }

  // The run's WAV recording of mono_, as the mode hands it over.
  RecordedPcm recording() {
    const std::string path = saved("streaming_audio_" + TS + "_77.wav");
    recording_file(path);
    return RecordedPcm{{}, 16000, 1, path};
  }

  // The session's audio as the mode hands it over: the live file, named in
  // the environment, or else the WAV recording in `pcm`. Its path.
  std::string session_audio(bool live, RecordedPcm& pcm) {
    if (!live) {
      pcm = recording();
      return *pcm.wav_path;
    }
    const std::string src = live_file(saves_dir_);
    env_.set("TIRSANO_STREAMED_AUDIO_PATH", src);
    return src;
  }

  // A live file of `size` bytes in `dir`.
  std::string live_file(const std::string& dir, std::size_t size = 3000) {
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/streaming_audio_" + TS + "_77.m4a";
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + 7);
    saves_test::write_file(path, data);
    return path;
  }

  const std::vector<std::string> mono_ = {tone(16000, 1, 8000), tone(16000, 1, 8000)};
};

}  // namespace

TEST_F(AudioExport, LiveFileIsRenamedInAndLinked) {
  for (const char* format : {"aac", "AAC"}) {
    const std::string live = live_file(saves_dir_);
    const std::string data = saves_test::read_file(live);
    env_.set("TIRSANO_STREAMED_AUDIO_PATH", live);
    std::string err;
    // The PCM is not used when the live file is there.
    EXPECT_EQ(run(RecordedPcm{mono_, 16000, 1}, format, &err), "processed_transcription_" + TS + ".m4a");
    const std::string dest = saved("processed_transcription_" + TS + ".m4a");
    EXPECT_EQ(err, "Audio saved to " + dest + "\n");
    EXPECT_EQ(saves_test::read_file(dest), data);
    EXPECT_FALSE(saves_test::exists(live));
    EXPECT_FALSE(tirsano::common::env_get("TIRSANO_STREAMED_AUDIO_PATH"));
    EXPECT_FALSE(saves_test::exists(saved("processed_transcription_" + TS + ".wav")));
    EXPECT_EQ(linked_audio(), "processed_transcription_" + TS + ".m4a");
    std::filesystem::remove(dest);
  }
}

TEST_F(AudioExport, LiveFileFromAnotherFileSystemIsMoved) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system";
  const std::string dir = "/dev/shm/saves_export_" + std::to_string(::getpid());
  const std::string live = live_file(dir, 3 * 1048576 + 5);
  ::chmod(live.c_str(), 0640);
  const std::string data = saves_test::read_file(live);
  env_.set("TIRSANO_STREAMED_AUDIO_PATH", live);
  EXPECT_EQ(run(RecordedPcm{}, "aac"), "processed_transcription_" + TS + ".m4a");
  const std::string dest = saved("processed_transcription_" + TS + ".m4a");
  EXPECT_EQ(saves_test::read_file(dest), data);
  EXPECT_FALSE(saves_test::exists(live));
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::filesystem::remove_all(dir);
}

TEST_F(AudioExport, EachWayOfMovingWorksOnItsOwn) {
  const std::string other_fs = "/dev/shm/saves_export_ways_" + std::to_string(::getpid());
  const std::string src_dir = std::filesystem::is_directory("/dev/shm") ? other_fs : tmp_ / "src";
  for (int way = 0; way < 2; ++way) {
    const std::string live = live_file(src_dir, 2 * 1048576 + 3);
    const std::string data = saves_test::read_file(live);
    const std::string dest = tmp_ / ("dest" + std::to_string(way));
    saves_test::write_file(dest, "old contents that are longer than nothing");
    if (way == 0) _general_move(live, dest); else _plain_copy_move(live, dest);
    EXPECT_EQ(saves_test::read_file(dest), data) << way;
    EXPECT_FALSE(saves_test::exists(live)) << way;
  }
  std::filesystem::remove_all(other_fs);
}

TEST_F(AudioExport, AllWaysFailingWarnsAndKeepsTheLiveFile) {
  const std::string live = live_file(tmp_ / "live");
  env_.set("TIRSANO_STREAMED_AUDIO_PATH", live);
  // A non-empty directory where the audio file should go defeats all three.
  const std::string dest = saved("processed_transcription_" + TS + ".m4a");
  std::filesystem::create_directories(dest + "/inside");
  std::string err;
  EXPECT_EQ(run(RecordedPcm{}, "aac", &err), std::nullopt);
  EXPECT_EQ(lines_starting(err, "[warn] Live audio file not moved into the saved session (").size(), 1u) << err;
  EXPECT_EQ(lines_starting(err, "Audio saved to ").size(), 0u);
  EXPECT_TRUE(saves_test::exists(live));
  EXPECT_TRUE(std::filesystem::is_directory(dest + "/inside"));
  EXPECT_FALSE(tirsano::common::env_get("TIRSANO_STREAMED_AUDIO_PATH"));
  EXPECT_TRUE(linked_audio().is_null());
  EXPECT_EQ(_move_live_file(live, dest), LiveFileMove::Failed);
}

// The system reports a lost write once: the recording whose sync failed is
// neither moved nor synced again into a success. It stays where it is, the
// one copy there is, and the line says why with the system's text.
TEST_F(AudioExport, ARecordingWhoseSyncFailedIsKeptAndSaid) {
  struct Case {
    std::string name;
    std::string format;
    bool live;     // the live encoder's file, else the WAV the run wrote
    std::string line;  // <src>: the recording
  };
  const std::vector<Case> cases = {
      {"live AAC file", "aac", true,
       "[warn] Live audio file not moved into the saved session (cannot sync <src> to storage: Input/output "
       "error); it stays at <src>"},
      {"WAV recording", "wav", false,
       "[warn] Skipping audio save: cannot move the recording <src> into the saved session: cannot sync <src> to "
       "storage: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedPcm pcm;
    const std::string src = session_audio(c.live, pcm);
    const std::string data = saves_test::read_file(src);
    saves_test::PlacementPlay play;
    play.next_file_sync_fails(EIO);
    std::string err;
    EXPECT_EQ(run(pcm, c.format, &err), std::nullopt);
    std::string line = c.line;
    for (auto at = line.find("<src>"); at != std::string::npos; at = line.find("<src>")) line.replace(at, 5, src);
    EXPECT_EQ(err, line + "\n");
    const auto events = play.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "sync file"), 1);
    EXPECT_EQ(saves_test::read_file(src), data);
    EXPECT_TRUE(linked_audio().is_null());
    for (const char* ext : {".m4a", ".wav"})
      EXPECT_FALSE(saves_test::exists(saved("processed_transcription_" + TS + ext))) << ext;
    std::filesystem::remove(src);
  }
}

// A recording on a file system that stops answering holds no stop: its sync
// is left behind at the stop's bound, and the recording is saved under the
// session's name and listed all the same (a rename needs no data), with one
// line saying its last writes may not have reached the disk. A later stop
// leaves the sync at once. When an earlier step (a lock another program
// held) took the time past the deadline, the sync and the folder's sync get
// what is left of the first quarter second after it, and the rename its own.
TEST_F(AudioExport, ARecordingWhoseSyncHangsIsSavedAndListedWithinTheStopsBound) {
  struct Case {
    std::string name;
    bool live;
    bool later_stop;
    bool folders_too;
    std::chrono::milliseconds deadline;  // from now
    std::chrono::milliseconds least, most;
    std::string what;
    std::string ext;
  };
  using ms = std::chrono::milliseconds;
  // The sync gets until 2 s before the stop's deadline.
  const std::vector<Case> cases = {
      {"WAV recording", false, false, false, ms(2800), ms(700), ms(2500), "the audio recording", ".wav"},
      {"live AAC file", true, false, false, ms(2800), ms(700), ms(2500), "the live AAC file", ".m4a"},
      {"WAV recording, a later stop", false, true, false, ms(2800), ms(0), ms(500), "the audio recording", ".wav"},
      {"WAV recording, folders too, the deadline passed", false, false, true, ms(-150), ms(50), ms(350),
       "the audio recording", ".wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedPcm pcm;
    const std::string src = session_audio(c.live, pcm);
    const std::string data = saves_test::read_file(src);
    saves_test::PlacementPlay play;
    play.syncs_of_hang(src, c.folders_too);
    tirsano::net::StopBound stop;
    stop.deadline = tirsano::net::IoClock::now() + c.deadline;
    auto later = std::make_shared<tirsano::common::Event>();
    if (c.later_stop) later->set();
    stop.cancel = later;
    std::string err;
    const auto started = std::chrono::steady_clock::now();
    const auto name = run(pcm, c.live ? "aac" : "wav", &err, stop);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, c.most);
    EXPECT_GE(took, c.least);
    const std::string dest = saved("processed_transcription_" + TS + c.ext);
    ASSERT_EQ(name, "processed_transcription_" + TS + c.ext);
    EXPECT_EQ(linked_audio(), *name);
    EXPECT_EQ(saves_test::read_file(dest), data);
    EXPECT_FALSE(saves_test::exists(src));
    EXPECT_NE(err.find("[warn] " + c.what + " is saved as " + dest +
                       ", but its sync did not finish in time: its last writes may not have reached the disk\n"),
              std::string::npos)
        << err;
    saves_test::PlacementPlay::release_hung_syncs();
    std::filesystem::remove(dest);
    ASSERT_TRUE(update_saves_list(TS, JSON_NAME));
  }
}

// A copy across file systems reads the source through one descriptor and
// writes through another: a link planted at the copy's temporary name
// mid-copy is neither written through nor put in place, and the source is
// kept whole.
TEST_F(AudioExport, ALinkPlantedAtTheCopyIsNotFollowed) {
  const std::string victim = tmp_ / "victim";
  saves_test::write_file(victim, "not the save's");
  for (int way = 0; way < 2; ++way) {
    SCOPED_TRACE(way == 0 ? "general move" : "plain copy");
    const std::string live = live_file(tmp_ / "live", 2 * 1048576 + 3);
    const std::string data = saves_test::read_file(live);
    const std::string dest = saved("processed_transcription_" + TS + ".m4a");
    const auto before = saves_test::list_dir(saves_dir_);
    saves_test::PlacementPlay play;
    play.renames_fail(EXDEV);  // another file system: only a copy moves it
    play.plant_link_at_next_write(victim);
    try {
      if (way == 0) _general_move(live, dest); else _plain_copy_move(live, dest);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot save " + dest + " (its temporary file was replaced): File exists");
    }
    EXPECT_EQ(saves_test::read_file(victim), "not the save's");
    EXPECT_EQ(saves_test::read_file(live), data);
    EXPECT_FALSE(saves_test::exists(dest));
    EXPECT_EQ(saves_test::list_dir(saves_dir_), before);
  }
}

TEST_F(AudioExport, OnlyARegularLiveFileIsTaken) {
  std::filesystem::create_directories(tmp_ / "a-directory");
  const std::string target = live_file(tmp_ / "real");
  std::filesystem::create_symlink(target, tmp_ / "a-link.m4a");
  for (const std::string& value : {tmp_ / "a-directory", tmp_ / "missing.m4a", tmp_ / "a-link.m4a"}) {
    env_.set("TIRSANO_STREAMED_AUDIO_PATH", value);
    std::string err;
    EXPECT_EQ(run(RecordedPcm{mono_, 16000, 1}, "wav", &err), "processed_transcription_" + TS + ".wav") << value;
    EXPECT_EQ(run(RecordedPcm{}, "aac", &err), std::nullopt) << value;
    EXPECT_EQ(err, "") << value;
    EXPECT_EQ(tirsano::common::env_get("TIRSANO_STREAMED_AUDIO_PATH"), value);
  }
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "a-directory"));
  EXPECT_TRUE(saves_test::exists(target));
}

TEST_F(AudioExport, WavFormatLeavesTheVariableAlone) {
  const std::string live = live_file(tmp_ / "live");
  env_.set("TIRSANO_STREAMED_AUDIO_PATH", live);
  std::string err;
  EXPECT_EQ(run(RecordedPcm{mono_, 16000, 1}, "WAV", &err), "processed_transcription_" + TS + ".wav");
  const std::string wav_path = saved("processed_transcription_" + TS + ".wav");
  EXPECT_EQ(err, "Audio saved to " + wav_path + "\n");
  const auto wav = read_wav(wav_path);
  EXPECT_EQ(wav.data, mono_[0] + mono_[1]);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.sample_rate, 16000);
  EXPECT_EQ(tirsano::common::env_get("TIRSANO_STREAMED_AUDIO_PATH"), live);
  EXPECT_TRUE(saves_test::exists(live));
  EXPECT_EQ(linked_audio(), "processed_transcription_" + TS + ".wav");
}

TEST_F(AudioExport, PcmEncodedToAacByTheRealFfmpeg) {
  std::string err;
  EXPECT_EQ(run(RecordedPcm{mono_, 16000, 1}, "aac", &err), "processed_transcription_" + TS + ".m4a");
  const std::string m4a = saved("processed_transcription_" + TS + ".m4a");
  EXPECT_EQ(err, "Audio saved to " + m4a + "\n");
  const auto info = probe(m4a);
  EXPECT_EQ(info.codec, "aac");
  EXPECT_EQ(info.channels, 2);  // two output channels whatever the recording has
  EXPECT_EQ(info.sample_rate, 16000);
  EXPECT_NEAR(info.duration_s, 1.0, 0.1);
  EXPECT_TRUE(saves_test::list_dir(tmp_dir()).empty());
  EXPECT_EQ(linked_audio(), "processed_transcription_" + TS + ".m4a");
}

TEST_F(AudioExport, FailedEncodesFallBackToWav) {
  struct Case {
    std::string name;
    std::string script;  // empty: a program that cannot be started
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"exit status 1 after a partial output", "for a; do last=$a; done; echo partial > \"$last\"; exit 1",
       "FFmpeg exited with status 1"},
      {"killed by a signal", "kill -9 $$", "FFmpeg ended by signal 9"},
      {"stuck encoder", "exec sleep 60", "FFmpeg did not finish within 1 s"},
      {"writes an empty file and exits 0", "for a; do last=$a; done; : > \"$last\"; exit 0", "FFmpeg wrote nothing"},
      {"cannot be started", "", "cannot start"},
  };
  tirsano::saves::set_ffmpeg_encode_timeout_for_tests(1.0);
  for (const auto& c : cases) {
    const std::string fake = tmp_ / "fake-ffmpeg";
    if (c.script.empty()) {
      saves_test::write_file(fake, "#!/no/such/interpreter\n");
      ::chmod(fake.c_str(), 0755);
    } else {
      write_script(fake, c.script);
    }
    env_.set("FFMPEG_PATH", fake);
    std::string err;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(RecordedPcm{mono_, 16000, 1}, "aac", &err), "processed_transcription_" + TS + ".wav") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.name;
    const auto warn = lines_starting(err, "[warn] AAC encode failed (");
    ASSERT_EQ(warn.size(), 1u) << c.name << ": " << err;
    EXPECT_NE(warn[0].find(c.reason), std::string::npos) << warn[0];
    EXPECT_EQ(warn[0].substr(warn[0].size() - 22), "); falling back to WAV");
    const std::string wav_path = saved("processed_transcription_" + TS + ".wav");
    EXPECT_EQ(lines_starting(err, "Audio saved to "), std::vector<std::string>{"Audio saved to " + wav_path});
    EXPECT_EQ(read_wav(wav_path).data, mono_[0] + mono_[1]) << c.name;
    EXPECT_FALSE(saves_test::exists(saved("processed_transcription_" + TS + ".m4a"))) << c.name;
    EXPECT_TRUE(saves_test::list_dir(tmp_dir()).empty()) << c.name;
    EXPECT_EQ(linked_audio(), "processed_transcription_" + TS + ".wav");
    std::filesystem::remove(wav_path);
  }
}

TEST_F(AudioExport, UnusablePcmIsSkippedWithAWarning) {
  for (const char* format : {"aac", "wav"}) {
    std::string err;
    EXPECT_EQ(run(RecordedPcm{mono_, std::nullopt, 1}, format, &err), std::nullopt);
    EXPECT_EQ(err, "[warn] Skipping audio save: no sample rate for the recorded audio\n");
    EXPECT_EQ(run(RecordedPcm{mono_, 16000, 0}, format, &err), std::nullopt);
    EXPECT_EQ(lines_starting(err, "[warn] Skipping audio save: ").size(), 1u);
    EXPECT_TRUE(saves_test::list_dir(tmp_dir()).empty());
    EXPECT_TRUE(linked_audio().is_null());
  }
  EXPECT_EQ(saves_test::list_dir(saves_dir_), (std::vector<std::string>{"saves_list.json", "saves_list.json.bak",
                                                                         "saves_list.json.lock"}));
}

TEST_F(AudioExport, NothingToSave) {
  std::string err;
  EXPECT_EQ(run(RecordedPcm{}, "aac", &err), std::nullopt);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(linked_audio().is_null());
  // Only empty chunks still make a valid, empty WAV file.
  const std::vector<std::string> empties = {"", ""};
  EXPECT_EQ(run(RecordedPcm{empties, 48000, 2}, "wav", &err), "processed_transcription_" + TS + ".wav");
  EXPECT_EQ(read_wav(saved("processed_transcription_" + TS + ".wav")).frames, 0);
  EXPECT_EQ(linked_audio(), "processed_transcription_" + TS + ".wav");
}

TEST_F(AudioExport, RecordingFileBecomesTheSessionAudio) {
  struct Case {
    std::string format;
    std::string ffmpeg_script;  // empty: the real FFmpeg
    std::string audio;          // the extension saved
  };
  const std::vector<Case> cases = {
      {"wav", "", ".wav"}, {"aac", "", ".m4a"}, {"aac", "exit 1", ".wav"}};
  for (const auto& c : cases) {
    if (!c.ffmpeg_script.empty()) {
      const std::string fake = tmp_ / "fake-ffmpeg";
      write_script(fake, c.ffmpeg_script);
      env_.set("FFMPEG_PATH", fake);
    }
    RecordedPcm pcm = recording();
    const std::string& recording = *pcm.wav_path;
    std::string err;
    const std::string name = "processed_transcription_" + TS + c.audio;
    EXPECT_EQ(run(pcm, c.format, &err), name) << c.format << " " << err;
    EXPECT_FALSE(saves_test::exists(recording)) << c.format;
    if (c.audio == ".wav") {
      EXPECT_EQ(read_wav(saved(name)).data, mono_[0] + mono_[1]);
    } else {
      EXPECT_NEAR(probe(saved(name)).duration_s, 1.0, 0.1);
    }
    EXPECT_EQ(linked_audio(), name);
    std::filesystem::remove(saved(name));
  }
  // Nothing recorded: no audio, and no file left behind.
  const std::string empty = saved("streaming_audio_" + TS + "_78.wav");
  ASSERT_TRUE(tirsano::recording::RecordingFile::create(empty, 16000, 1)->finish());
  EXPECT_EQ(run(RecordedPcm{{}, 16000, 1, empty}, "wav"), std::nullopt);
  EXPECT_FALSE(saves_test::exists(empty));
}

// The recording's folder renamed or removed mid-run: the save copies it from
// the descriptor the run holds into the saves folder (then encodes it when
// asked), says so, and tells where it went; a copy that cannot be placed is
// the recording's loss, told with why.
TEST_F(AudioExport, ARecordingWhosePathIsGoneIsCopiedFromItsOpenFile) {
  struct Case {
    const char* name;
    bool renamed;           // else removed
    std::string format;
    bool name_taken;        // a folder where the copy goes
    std::string audio;      // the extension saved, or none
  };
  const std::vector<Case> cases = {{"removed", false, "wav", false, ".wav"},
                                   {"renamed, encoded", true, "aac", false, ".m4a"},
                                   {"removed, no place for the copy", false, "wav", true, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = tmp_ / "recordings";
    std::filesystem::create_directories(folder);
    const std::string recording = folder + "/streaming_audio_" + TS + "_77.wav";
    auto file = recording_file(recording);
    const std::string moved = tmp_ / "recordings.moved";
    if (c.renamed) {
      std::filesystem::rename(folder, moved);
    } else {
      std::filesystem::remove_all(folder);
    }
    const std::string wav_name = "processed_transcription_" + TS + ".wav";
    if (c.name_taken) std::filesystem::create_directories(saved(wav_name));
    RecordedPcm pcm{{}, 16000, 1, recording};
    pcm.wav_fd = file->descriptor();
    std::string err;
    const auto name = run(pcm, c.format, &err);
    const std::string where = c.renamed ? "now at " + moved + "/streaming_audio_" + TS + "_77.wav" : "removed";
    const std::string gone = "the audio recording is no longer at " + recording + " (" + where + ")";
    if (c.audio.empty()) {
      EXPECT_EQ(name, std::nullopt);
      EXPECT_EQ(err.rfind("[warn] Skipping audio save: " + gone + " and could not be copied from the open "
                          "file: cannot save " + saved(wav_name) + ": File exists\n", 0),
                0u)
          << err;
      std::filesystem::remove(saved(wav_name));
      continue;
    }
    ASSERT_EQ(name, "processed_transcription_" + TS + c.audio) << err;
    EXPECT_EQ(err.rfind("[warn] " + gone + "; copied into the saves folder from the open file\n", 0), 0u) << err;
    EXPECT_NE(err.find("Audio saved to " + saved(*name) + "\n"), std::string::npos) << err;
    if (c.audio == ".wav") {
      EXPECT_EQ(read_wav(saved(*name)).data, mono_[0] + mono_[1]);
    } else {
      EXPECT_NEAR(probe(saved(*name)).duration_s, 1.0, 0.1);
      EXPECT_FALSE(saves_test::exists(saved(wav_name)));
    }
    EXPECT_EQ(linked_audio(), *name);
    // What lies in the moved folder is not the save's to touch.
    if (c.renamed) {
      EXPECT_TRUE(saves_test::exists(moved + "/streaming_audio_" + TS + "_77.wav"));
    }
    std::filesystem::remove(saved(*name));
    std::filesystem::remove_all(moved);
  }
}

// A copy from the open file on a disk that holds its writes: one the save
// gives up (its time ran out, or a later stop cut it) places nothing once
// the disk answers, the line saying so stays true, and no temporary file
// stays. One that finishes reads the recording through a descriptor of its
// own, even when the run's number was given to another file meanwhile. The
// copy holds what the header counts, not what a late write left past it.
TEST_F(AudioExport, ACopyFromTheOpenFileKeepsToWhatTheSaveTold) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;  // from now; the copy gets 2 s less
    bool later_stop;                     // 200 ms in
    bool number_reused;                  // the run's descriptor number given to another file mid-copy
    bool late_bytes;                     // a write left bytes past the header's count
    bool held;                           // the copy's writes wait until released
  };
  using ms = std::chrono::milliseconds;
  const std::vector<Case> cases = {
      {"left behind at the stop's bound", ms(2400), false, false, false, true},
      {"cut by a later stop", ms(8000), true, false, false, true},
      {"the run's number given to another file", ms(8000), false, true, false, true},
      {"bytes past the header's count", ms(8000), false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = tmp_ / "recordings";
    std::filesystem::create_directories(folder);
    const std::string recording = folder + "/streaming_audio_" + TS + "_77.wav";
    auto file = recording_file(recording);
    if (c.late_bytes) {
      std::ofstream(recording, std::ios::app | std::ios::binary) << std::string(3200, '\x55');
    }
    const std::string held_bytes = saves_test::read_file(recording).substr(0, 44 + 32000);
    std::filesystem::remove_all(folder);
    RecordedPcm pcm{{}, 16000, 1, recording};
    pcm.wav_fd = file->descriptor();
    pcm.wav_data_bytes = 32000;
    saves_test::PlacementPlay play;
    if (c.held) play.writes_hang();
    tirsano::net::StopBound stop;
    stop.deadline = tirsano::net::IoClock::now() + c.deadline;
    auto later = std::make_shared<tirsano::common::Event>();
    stop.cancel = later;
    std::string err;
    std::optional<std::string> name;
    std::thread save([&] { name = run(pcm, "wav", &err, stop); });
    if (c.held) {
      while (!saves_test::PlacementPlay::a_write_waits()) std::this_thread::sleep_for(ms(5));
    }
    if (c.later_stop) {
      std::this_thread::sleep_for(ms(200));
      later->set();
    }
    const std::string other = tmp_ / "other.bin";
    if (c.number_reused) {
      // The run ends with the copy under way: its number goes to a file of
      // other bytes.
      const int number = file->descriptor();
      saves_test::write_file(other, std::string(40000, 'x'));
      file.reset();
      const tirsano::common::FileDescriptor opened(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::dup2(opened.get(), number), number);
      saves_test::PlacementPlay::release_hung_syncs();
      save.join();
      ::close(number);
    } else {
      save.join();
      saves_test::PlacementPlay::release_hung_syncs();
    }
    // Time for a step left behind to do what it would.
    std::this_thread::sleep_for(ms(300));
    const std::string dest = saved("processed_transcription_" + TS + ".wav");
    const bool given_up = c.deadline < ms(3000) || c.later_stop;
    if (given_up) {
      EXPECT_EQ(name, std::nullopt);
      EXPECT_NE(err.find("could not be copied from the open file"), std::string::npos) << err;
      EXPECT_FALSE(saves_test::exists(dest));
    } else {
      ASSERT_EQ(name, "processed_transcription_" + TS + ".wav") << err;
      EXPECT_EQ(saves_test::read_file(dest), held_bytes);
      EXPECT_EQ(read_wav(dest).data, mono_[0] + mono_[1]);
      std::filesystem::remove(dest);
    }
    for (const auto& entry : std::filesystem::directory_iterator(saves_dir_)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
    if (c.number_reused) {
      EXPECT_EQ(saves_test::read_file(other), std::string(40000, 'x'));
    }
    ASSERT_TRUE(update_saves_list(TS, JSON_NAME));
  }
}

// A sync needs a descriptor of its own; without one to spare (too many
// open files) the file is moved all the same and said unsynced: no false
// "cannot sync", and the recording is not kept out of the save.
TEST_F(AudioExport, NoDescriptorToSpareIsNoSyncError) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool sanitized = true;
#elif defined(__has_feature)
  constexpr bool sanitized = __has_feature(address_sanitizer);
#else
  constexpr bool sanitized = false;
#endif
  // The undefined-behaviour sanitizer checks each object type the first time
  // it meets it through a pipe of its own, which it cannot open with no
  // descriptor to spare: the same move done once before, with descriptors,
  // has it meet them all first.
  if (sanitized) {
    const std::string scratch = saved("scratch.wav");
    recording_file(scratch);
    const tirsano::common::FileDescriptor fd(::open(scratch.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    tirsano::net::StopBound bound;
    bound.deadline = tirsano::net::IoClock::now() + std::chrono::seconds(5);
    std::string warm_error;
    ASSERT_EQ(_move_live_file(scratch, saved("scratch_moved.wav"), &warm_error, fd.get(), &bound),
              LiveFileMove::Renamed) << warm_error;
    std::filesystem::remove(saved("scratch_moved.wav"));
    // And the error the move then tells.
    (void)std::generic_category().message(EMFILE);
  }
  RecordedPcm pcm = recording();
  const std::string src = *pcm.wav_path;
  const std::string data = saves_test::read_file(src);
  const tirsano::common::FileDescriptor held(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  const std::string dest = saved("processed_transcription_" + TS + ".wav");
  tirsano::net::StopBound stop;
  stop.deadline = tirsano::net::IoClock::now() + std::chrono::seconds(5);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::string error;
  LiveFileMove moved;
  {
    saves_test::StderrCapture capture;
    // No number left below the limit.
    const int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    struct rlimit none = old;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    moved = _move_live_file(src, dest, &error, held.get(), &stop);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    (void)capture.finish();
  }
  EXPECT_EQ(moved, LiveFileMove::RenamedUnsynced) << error;
  EXPECT_EQ(saves_test::read_file(dest), data);
  EXPECT_FALSE(saves_test::exists(src));
}

// The live file with the descriptor the run holds on it: taken from its
// path while that names it, copied from the open file otherwise, and the
// line "Audio saved to ..." names a file that is there, even when its
// folder is renamed back and forth while the save looks.
TEST_F(AudioExport, TheLiveFileHeldOpenIsSavedWhereverItsFolderGoes) {
  const std::string folder = tmp_ / "live";
  const std::string away = tmp_ / "live.away";
  const std::string dest = saved("processed_transcription_" + TS + ".m4a");
  struct Case {
    const char* name;
    int runs;
    bool removed;   // the folder gone before the save
    bool toggled;   // renamed back and forth during the save
  };
  const std::vector<Case> cases = {{"at its path", 1, false, false},
                                   {"its folder removed", 1, true, false},
                                   {"its folder renamed back and forth", 300, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.runs; ++i) {
      const std::string live = live_file(folder);
      const std::string data = saves_test::read_file(live);
      const tirsano::common::FileDescriptor held(::open(live.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(held.valid());
      if (c.removed) std::filesystem::remove_all(folder);
      RecordedPcm pcm;
      pcm.live_fd = held.get();
      env_.set("TIRSANO_STREAMED_AUDIO_PATH", live);
      std::string err;
      std::atomic<bool> stop{false};
      std::atomic<int> toggles{0};
      std::thread toggler;
      if (c.toggled) {
        toggler = std::thread([&] {
          while (!stop) {
            ::rename(folder.c_str(), away.c_str());
            ::rename(away.c_str(), folder.c_str());
            ++toggles;
          }
        });
        while (toggles < 3) std::this_thread::yield();
      }
      const auto name = run(pcm, "aac", &err);
      stop = true;
      if (toggler.joinable()) toggler.join();
      for (const std::string& line : lines_starting(err, "Audio saved to ")) {
        ASSERT_TRUE(saves_test::exists(line.substr(15))) << line << " (run " << i << ")\n" << err;
      }
      if (!c.toggled) {
        ASSERT_EQ(name, "processed_transcription_" + TS + ".m4a") << err;
      }
      if (name) {
        ASSERT_TRUE(saves_test::exists(dest)) << err;
        EXPECT_EQ(saves_test::read_file(dest), data);
      }
      std::filesystem::remove(dest);
      std::filesystem::remove_all(folder);
    }
  }
}

// After a stop the encode gets what is left of the stop's bound (less what
// placing the WAV needs), and a further stop ends it at once: the WAV is
// then saved, and the line says what cut the encode.
TEST_F(AudioExport, AnEncodeAfterTheRunEndsByTheStop) {
  const std::string fake = tmp_ / "fake-ffmpeg";
  write_script(fake, "trap '' TERM; exec sleep 60");
  env_.set("FFMPEG_PATH", fake);
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    double bound_s;  // from now; 0: no deadline
    bool further_stop;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the stop's bound", tirsano::saves::FFMPEG_ENCODE_STOP_RESERVE_S + 0.5, false,
       "FFmpeg was cut short by the stop: no time left before exit"},
      {"a further stop", 0, true, "FFmpeg was cut short by a stop during the save"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tirsano::net::StopBound stop;
    auto cancel = std::make_shared<tirsano::common::Event>();
    stop.cancel = cancel;
    if (c.bound_s > 0)
      stop.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.bound_s));
    std::shared_ptr<tirsano::common::BackgroundThread> later;
    if (c.further_stop) {
      later = tirsano::common::start_background_thread("further-stop", [cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel->set();
      });
    }
    const RecordedPcm pcm = recording();
    std::string err;
    const auto started = Clock::now();
    EXPECT_EQ(run(pcm, "aac", &err, stop), "processed_transcription_" + TS + ".wav");
    const auto took = Clock::now() - started;
    if (later) {
      EXPECT_TRUE(later->join_for(std::chrono::seconds(5)));
    }
    EXPECT_LT(took, std::chrono::seconds(3));
    if (c.bound_s > 0) {  // what was left was given
      EXPECT_GT(took, std::chrono::milliseconds(300));
    }
    EXPECT_EQ(lines_starting(err, "[warn] AAC encode failed ("),
              std::vector<std::string>{"[warn] AAC encode failed (" + c.reason + "); falling back to WAV"});
    const std::string wav_path = saved("processed_transcription_" + TS + ".wav");
    EXPECT_EQ(read_wav(wav_path).data, mono_[0] + mono_[1]);
    EXPECT_FALSE(saves_test::exists(saved("processed_transcription_" + TS + ".m4a")));
    EXPECT_FALSE(saves_test::exists(*pcm.wav_path));
    EXPECT_EQ(linked_audio(), "processed_transcription_" + TS + ".wav");
    std::filesystem::remove(wav_path);
  }
  // No temporary .m4a is left beside the session's files.
  EXPECT_EQ(saves_test::list_dir(saves_dir_), (std::vector<std::string>{"saves_list.json", "saves_list.json.bak",
                                                                         "saves_list.json.lock"}));
}

// Beside the live encoder the run's WAV stands in for the encoder's file:
// it is saved as it is (never encoded at the stop) when the mode did not
// name that file, with one line saying why, and removed when it did (the
// file known good, or holding more than a WAV not whole either).
TEST_F(AudioExport, TheWavBesideTheLiveEncoderStandsInForIt) {
  // An encode after the run would leave this mark.
  const std::string mark = tmp_ / "encoded";
  const std::string fake = tmp_ / "fake-ffmpeg";
  write_script(fake, ": > '" + mark + "'; exit 1");
  env_.set("FFMPEG_PATH", fake);
  struct Case {
    const char* name;
    std::optional<std::string> fault;
    bool incomplete;
    std::string audio;  // the extension saved
    std::string line;   // the "[warn]" line; empty: none
    bool named;         // the mode named the live file
  };
  const std::vector<Case> cases = {
      {"a failed encoder", "exited early with status 1 at 0.0 s of audio", false, ".wav",
       "[warn] Live AAC file not used (the encoder exited early with status 1 at 0.0 s of audio); saving the WAV "
       "recording",
       false},
      {"a failed encoder and a WAV at its largest size", "fell behind at 0.4 s of audio: its input was full", true,
       ".wav",
       "[warn] Live AAC file not used (the encoder fell behind at 0.4 s of audio: its input was full); saving the "
       "WAV recording, which holds only the first 1.0 s of the run",
       false},
      // The mode said why as it named the file.
      {"a failed encoder holding more than a WAV at its largest size",
       "fell behind at 1.5 s of audio: its input was full", true, ".m4a", "", true},
      {"a good encoder", std::nullopt, false, ".m4a", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedPcm pcm = recording();
    pcm.beside_live_encoder = true;
    pcm.live_encoder_fault = c.fault;
    pcm.wav_incomplete = c.incomplete;
    std::string live;
    if (c.named) {
      live = live_file(saves_dir_);
      env_.set("TIRSANO_STREAMED_AUDIO_PATH", live);
    }
    std::string err;
    const std::string name = "processed_transcription_" + TS + c.audio;
    EXPECT_EQ(run(pcm, "aac", &err), name) << err;
    EXPECT_EQ(lines_starting(err, "[warn]"),
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    EXPECT_EQ(lines_starting(err, "Audio saved to "), std::vector<std::string>{"Audio saved to " + saved(name)});
    if (c.audio == ".wav") {
      EXPECT_EQ(read_wav(saved(name)).data, mono_[0] + mono_[1]);
    }
    EXPECT_FALSE(saves_test::exists(*pcm.wav_path));
    EXPECT_FALSE(saves_test::exists(mark));
    EXPECT_EQ(linked_audio(), name);
    std::filesystem::remove(saved(name));
  }
}

TEST(FfmpegEncodeCommand, ExactArguments) {
  EXPECT_EQ(_ffmpeg_encode_command("/x/ffmpeg", "/t/a.wav", 44100, "/s/o.m4a"),
            (std::vector<std::string>{"/x/ffmpeg", "-y", "-nostdin", "-i", "/t/a.wav", "-vn", "-c:a", "aac",
                                      "-profile:a", "aac_low", "-b:a", "320k", "-movflags", "+faststart", "-ar",
                                      "44100", "-ac", "2", "/s/o.m4a"}));
}
