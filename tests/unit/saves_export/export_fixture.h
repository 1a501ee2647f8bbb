#pragma once
// A saved-session store in a temporary APPDATA, a private temporary folder
// for the encoder's WAV, and FFmpeg as found on this machine unless a test
// names a fake.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/env.h"
#include "common/json_output.h"
#include "export_support.h"
#include "saves/appdata.h"
#include "saves/audio_export.h"

namespace saves_export_test {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("APPDATA", tmp_ / "appdata");
    for (const char* name : {"FFMPEG_PATH", "TIRSANO_FFMPEG_PATH", "TIRSANO_RESOURCES_PATH", "ELECTRON_RESOURCES_PATH",
                             "TIRSANO_STREAMED_AUDIO_PATH", "TIRSANO_BACKEND_CLOUD_URL", "SUPABASE_ACCESS_TOKEN",
                             "SUPABASE_REFRESH_TOKEN"})
      env_.unset(name);
    // A temporary folder of the test's own, so it sees every temporary file
    // the save leaves behind.
    std::filesystem::create_directories(tmp_dir());
    env_.set("TMPDIR", tmp_dir());
    saves_dir_ = tirsano::saves::get_saves_dir();
  }
  void TearDown() override { tirsano::saves::set_ffmpeg_encode_timeout_for_tests(0); }

  std::string tmp_dir() const { return tmp_ / "tmp"; }
  std::string saved(const std::string& name) const { return saves_dir_ + "/" + name; }
  tirsano::common::ordered_json saves_list() const {
    return tirsano::common::ordered_json::parse(saves_test::read_file(saved("saves_list.json")));
  }
  // The first saves-list entry's audio_file.
  tirsano::common::ordered_json linked_audio() const { return saves_list().at(0).at("audio_file"); }

  saves_test::TempDir tmp_;
  saves_test::EnvScope env_;
  std::string saves_dir_;
};

}  // namespace saves_export_test
