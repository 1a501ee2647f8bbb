// The floor of the live-capture job on this machine: one thread, PulseAudio's
// plain main loop, a record stream that asks the server for fragments of one
// chunk, each fragment copied into one reused chunk buffer, and every full
// chunk written as one binary WebSocket message (Beast, synchronous, no
// compression). Nothing else: no store, no recording, no reading of the
// provider's answers. The live-capture benchmark compares the engine's CPU
// with this program's.
//
//   live_floor ws://HOST:PORT/PATH RATE CHANNELS CHUNK_FRAMES SECONDS [SOURCE]
//
// SECONDS 0 runs until killed; without SOURCE it records the default source.
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "floor_url.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

struct Sender {
  websocket::stream<asio::ip::tcp::socket>* ws = nullptr;
  std::vector<char> chunk;  // reused by every chunk
  std::size_t fill = 0;
  unsigned long long chunks_left = 0;
  pa_mainloop* loop = nullptr;
  int status = 0;

  void take(const char* data, std::size_t bytes) {
    while (bytes > 0) {
      const std::size_t n = std::min(bytes, chunk.size() - fill);
      std::memcpy(chunk.data() + fill, data, n);
      fill += n;
      data += n;
      bytes -= n;
      if (fill < chunk.size()) continue;
      fill = 0;
      beast::error_code ec;
      ws->write(asio::buffer(chunk.data(), chunk.size()), ec);
      if (ec) {
        std::fprintf(stderr, "live_floor: write: %s\n", ec.message().c_str());
        status = 1;
        pa_mainloop_quit(loop, 1);
        return;
      }
      if (--chunks_left == 0) pa_mainloop_quit(loop, 0);
    }
  }
};

void on_read(pa_stream* stream, std::size_t, void* userdata) {
  auto* sender = static_cast<Sender*>(userdata);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    if (data != nullptr) sender->take(static_cast<const char*>(data), bytes);
    pa_stream_drop(stream);
  }
}

void on_failure(pa_stream* stream, void* userdata) {
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return;
  auto* sender = static_cast<Sender*>(userdata);
  std::fprintf(stderr, "live_floor: the record stream failed\n");
  sender->status = 1;
  pa_mainloop_quit(sender->loop, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: live_floor ws://HOST:PORT/PATH RATE CHANNELS CHUNK_FRAMES SECONDS [SOURCE]\n");
    return 2;
  }
  const auto [host, port, target] = split_floor_url(argv[1]);
  const auto rate = static_cast<std::uint32_t>(std::atoi(argv[2]));
  const auto channels = static_cast<std::uint8_t>(std::atoi(argv[3]));
  const auto frames = static_cast<std::size_t>(std::atoi(argv[4]));
  const double seconds = std::atof(argv[5]);
  const char* source = argc == 7 ? argv[6] : nullptr;
  if (rate == 0 || channels == 0 || frames == 0) return 2;

  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(ws.next_layer(), resolver.resolve(host, port));
  ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
  ws.handshake(host + ":" + port, target);
  ws.write(asio::buffer(std::string(R"({"audio_format": "pcm_s16le", "sample_rate": )") + std::to_string(rate) +
                        ", \"num_channels\": " + std::to_string(channels) + "}"));
  ws.binary(true);

  Sender sender;
  sender.ws = &ws;
  sender.chunk.resize(frames * channels * 2);
  sender.chunks_left = seconds > 0 ? static_cast<unsigned long long>(seconds * rate / frames) + 1 : ~0ULL;

  pa_mainloop* loop = pa_mainloop_new();
  sender.loop = loop;
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "live_floor");
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || pa_mainloop_iterate(loop, 1, nullptr) < 0) {
      std::fprintf(stderr, "live_floor: no sound server\n");
      return 1;
    }
  }
  const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, channels};
  pa_stream* stream = pa_stream_new(context, "live floor", &spec, nullptr);
  pa_stream_set_read_callback(stream, on_read, &sender);
  pa_stream_set_state_callback(stream, on_failure, &sender);
  pa_buffer_attr attr;
  std::memset(&attr, 0xFF, sizeof attr);
  // The server wakes this thread once per chunk. Without the latency
  // adjustment: with it the server sends about two fragments a chunk.
  attr.fragsize = static_cast<std::uint32_t>(sender.chunk.size());
  if (pa_stream_connect_record(stream, source, &attr, PA_STREAM_NOFLAGS) < 0) return 1;
  int ret = 0;
  pa_mainloop_run(loop, &ret);

  beast::error_code ec;
  ws.close(websocket::close_code::normal, ec);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return sender.status;
}
