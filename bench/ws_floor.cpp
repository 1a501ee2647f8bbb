// The floor of the file-streaming job on this machine: one thread that sends
// a start request, then writes each 20 ms frame of a 16-bit PCM WAV file as
// one binary WebSocket message (Beast, no compression) on an absolute
// schedule, prints one progress line on standard output per 100 ms of audio
// sent (one write each, as the file mode must), and closes. Nothing else: no
// parsing of answers. The transcription benchmark compares the engine's CPU
// with this program's.
//
//   ws_floor ws://127.0.0.1:PORT/path file.wav
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "floor_url.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

struct Wav {
  std::FILE* file = nullptr;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::uint32_t data_bytes = 0;
};

std::uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }

// Positions the file at the start of its samples.
bool open_wav(const char* path, Wav& wav) {
  wav.file = std::fopen(path, "rb");
  if (!wav.file) return false;
  unsigned char head[12];
  if (std::fread(head, 1, 12, wav.file) != 12 || std::memcmp(head, "RIFF", 4) || std::memcmp(head + 8, "WAVE", 4))
    return false;
  unsigned char chunk[8];
  while (std::fread(chunk, 1, 8, wav.file) == 8) {
    const std::uint32_t size = le32(chunk + 4);
    if (!std::memcmp(chunk, "data", 4)) {
      wav.data_bytes = size;
      return wav.rate != 0;
    }
    if (!std::memcmp(chunk, "fmt ", 4) && size >= 16) {
      unsigned char fmt[16];
      if (std::fread(fmt, 1, 16, wav.file) != 16) return false;
      wav.channels = static_cast<std::uint16_t>(fmt[2] | fmt[3] << 8);
      wav.rate = le32(fmt + 4);
      std::fseek(wav.file, static_cast<long>(size - 16 + (size & 1)), SEEK_CUR);
    } else {
      std::fseek(wav.file, static_cast<long>(size + (size & 1)), SEEK_CUR);
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ws_floor ws://HOST:PORT/PATH FILE.wav\n");
    return 2;
  }
  const auto [host, port, target] = split_floor_url(argv[1]);

  Wav wav;
  if (!open_wav(argv[2], wav)) {
    std::fprintf(stderr, "ws_floor: cannot read %s\n", argv[2]);
    return 1;
  }

  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(ws.next_layer(), resolver.resolve(host, port));
  ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
  ws.handshake(host + ":" + port, target);
  ws.write(asio::buffer(std::string(R"({"audio_format": "pcm_s16le", "sample_rate": )") +
                        std::to_string(wav.rate) + ", \"num_channels\": " + std::to_string(wav.channels) + "}"));

  ws.binary(true);
  const std::size_t frame_bytes = wav.rate / 50 * wav.channels * 2;
  std::string frame(frame_bytes, '\0');
  beast::flat_buffer answers;
  const std::uint64_t bytes_per_s = std::uint64_t(wav.rate) * wav.channels * 2;
  const std::uint64_t total_ms = wav.data_bytes * 1000 / bytes_per_s;
  std::uint64_t sent_bytes = 0;
  std::uint64_t last_line_ms = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t n = 0;; ++n) {
    const std::size_t got = std::fread(frame.data(), 1, frame_bytes, wav.file);
    if (got == 0) break;
    ws.write(asio::buffer(frame.data(), got));
    sent_bytes += got;
    const std::uint64_t position_ms = sent_bytes * 1000 / bytes_per_s;
    if (position_ms - last_line_ms >= 100) {
      char line[96];
      const int len = std::snprintf(line, sizeof line, "{\"event\": \"progress\", \"current_ms\": %llu, \"total_ms\": %llu}\n",
                                    static_cast<unsigned long long>(position_ms),
                                    static_cast<unsigned long long>(total_ms));
      (void)!::write(1, line, static_cast<std::size_t>(len));
      last_line_ms = position_ms;
    }
    // Once a second, take in what the provider said so its sends never stall.
    if (n % 50 == 49) {
      while (ws.next_layer().available() > 0) {
        ws.read(answers);
        answers.clear();
      }
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (n + 1)));
  }
  ws.close(websocket::close_code::normal);
  return 0;
}
