// Reading wide JSON objects: keys per second of nlohmann's ordered_json,
// whose object finds a key by scanning its members, against the system's
// ordered_json, whose object finds it through an index; then the saves-list
// path (read verbatim, written in the saved form) and a stream of ordinary
// provider messages, where the index is not built, to show small objects
// cost what they did.
//
//   json_wide_bench [largest object read with the scanning type, default 90000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "common/json_output.h"
#include "common/json_parse.h"

using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// An object of `keys` distinct members, some 11 bytes each: 90,000 of them
// make a 1 MiB message.
std::string wide_object(int keys) {
  std::string text = "{";
  for (int i = 0; i < keys; ++i) {
    if (i) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i % 10);
  }
  return text + "}";
}

// A provider message of 40 tokens of 8 members each.
std::string provider_message() {
  std::string text = R"({"tokens": [)";
  for (int i = 0; i < 40; ++i) {
    if (i) text += ", ";
    text += R"({"text": " word", "start_ms": )" + std::to_string(i * 180) + R"(, "end_ms": )" +
            std::to_string(i * 180 + 150) +
            R"(, "confidence": 0.93, "is_final": true, "speaker": "1", "language": "en", "translation_status": "none"})";
  }
  return text + R"(], "final_audio_proc_ms": 7200, "total_audio_proc_ms": 7400})";
}

template <class Json>
double parse_seconds(const std::string& text, std::size_t expected_size) {
  const auto start = Clock::now();
  const Json value = Json::parse(text);
  const double took = seconds_since(start);
  if (value.size() != expected_size) {
    std::fprintf(stderr, "read %zu members, not %zu\n", value.size(), expected_size);
    std::exit(1);
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int scan_limit = argc > 1 ? std::atoi(argv[1]) : 90000;

  std::printf("%-9s %-10s %-22s %-22s\n", "keys", "bytes", "scan (keys/s, s)", "indexed (keys/s, s)");
  for (const int keys : {1000, 90000, 360000}) {
    const std::string text = wide_object(keys);
    const double indexed = parse_seconds<tirsano::common::ordered_json>(text, keys);
    std::string scan = "skipped";
    if (keys <= scan_limit) {
      const double took = parse_seconds<nlohmann::ordered_json>(text, keys);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.3g, %.3f", keys / took, took);
      scan = buf;
    }
    std::printf("%-9d %-10zu %-22s %.3g, %.4f\n", keys, text.size(), scan.c_str(), keys / indexed, indexed);
  }

  // A saves list holding one entry of 360,000 keys: read as the saves list is
  // read, then written back.
  {
    const std::string text = "[" + wide_object(360000) + "]";
    auto start = Clock::now();
    const auto list = tirsano::common::parse_outside_json_verbatim(text);
    const double read = seconds_since(start);
    start = Clock::now();
    std::size_t written = 0;
    tirsano::common::dump_saved(list, [&](std::string_view piece) { written += piece.size(); });
    std::printf("saves list of %zu bytes, one entry of 360000 keys: read %.3f s, written (%zu bytes) %.3f s\n",
                text.size(), read, written, seconds_since(start));
  }

  // Ordinary provider messages: the index stays unbuilt.
  {
    const std::string text = provider_message();
    constexpr int messages = 20000;
    auto run = [&](auto parse) {
      const auto start = Clock::now();
      std::size_t tokens = 0;
      for (int i = 0; i < messages; ++i) tokens += parse(text)["tokens"].size();
      if (tokens != 40u * messages) std::exit(1);
      return seconds_since(start) / messages * 1e6;
    };
    const double scan = run([](const std::string& t) { return nlohmann::ordered_json::parse(t); });
    const double indexed = run([](const std::string& t) { return tirsano::common::ordered_json::parse(t); });
    std::printf("provider message of %zu bytes (40 tokens of 8 keys): scan %.1f us, indexed %.1f us a message\n",
                text.size(), scan, indexed);
  }
  return 0;
}
