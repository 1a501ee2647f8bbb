// The frame layer a hostile provider reaches first: the real client against
// a peer that writes raw frames. Whatever arrives, the messages before a
// fault are handed out whole, the fault ends the connection as an abnormal
// close within a bounded time, and the client tells the peer why with the
// close code the protocol defines, in a close frame the peer gets to read.
#include <gtest/gtest.h>

#include <boost/beast/zlib/deflate_stream.hpp>
#include <chrono>

#include "common/env.h"
#include "net/websocket_client.h"
#include "unit/net_websocket/raw_ws_peer.h"

namespace tirsano::net {
namespace {

using namespace std::chrono_literals;
using namespace tirsano::testing;
using Clock = std::chrono::steady_clock;

constexpr int PROTOCOL_ERROR = 1002;
constexpr int INVALID_PAYLOAD = 1007;

// Every message until the connection ends, and how it ended.
struct Received {
  std::vector<WebSocketMessage> messages;
  std::optional<CloseRecord> error_close;  // a ConnectionClosedError
  std::optional<CloseRecord> normal_close;  // a ConnectionClosedOK
  double seconds = 0;
};

Received receive_all(WebSocketConnection& ws) {
  Received r;
  const auto start = Clock::now();
  try {
    while (Clock::now() - start < 10s) {
      if (auto m = ws.recv(1s)) r.messages.push_back(std::move(*m));
    }
  } catch (const ConnectionClosedError& e) {
    r.error_close = e.record();
  } catch (const ConnectionClosedOK& e) {
    r.normal_close = e.record();
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

std::string deflated(const std::string& data) {
  namespace zlib = boost::beast::zlib;
  zlib::deflate_stream stream;
  stream.reset(6, 15, 8, zlib::Strategy::normal);
  std::string out(data.size() / 2 + 1024, '\0');
  zlib::z_params zs;
  zs.next_in = data.data();
  zs.avail_in = data.size();
  zs.next_out = out.data();
  zs.avail_out = out.size();
  boost::system::error_code ec;
  stream.write(zs, zlib::Flush::sync, ec);
  out.resize(out.size() - zs.avail_out);
  // permessage-deflate leaves off the empty block's tail that sync flushing ends with.
  if (out.size() >= 4 && out.compare(out.size() - 4, 4, std::string("\0\0\xff\xff", 4)) == 0) out.resize(out.size() - 4);
  return out;
}

TEST(WebSocketFrames, FragmentedMessagesArriveWholeWithControlFramesBetween) {
  RawWsPeer peer({ws_frame(TEXT, "Hel", {.fin = false}), ws_frame(PING, "are you there"),
                  ws_frame(CONTINUATION, "lo, ", {.fin = false}), ws_frame(CONTINUATION, "w\xc3\xb6rld"),
                  ws_frame(BINARY, std::string("\x00\x01", 2), {.fin = false}),
                  ws_frame(CONTINUATION, std::string(70000, 'b')), ws_frame(TEXT, ""),
                  ws_frame(CLOSE, close_payload(1000, "done"))});
  auto ws = WebSocketConnection::connect(peer.url());
  const Received r = receive_all(*ws);
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_FALSE(r.messages[0].binary);
  EXPECT_EQ(r.messages[0].data, "Hello, w\xc3\xb6rld");
  EXPECT_TRUE(r.messages[1].binary);
  EXPECT_EQ(r.messages[1].data, std::string("\x00\x01", 2) + std::string(70000, 'b'));
  EXPECT_EQ(r.messages[2].data, "");
  ASSERT_TRUE(r.normal_close);
  EXPECT_EQ(r.normal_close->reason(), "done");
  const auto frames = peer.client_frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().opcode, PONG);
  EXPECT_EQ(frames.front().payload, "are you there");
  EXPECT_EQ(peer.client_close_code(), 1000);
}

struct FaultCase {
  const char* name;
  std::vector<std::string> frames;  // sent after one good message
  int client_code;                  // what the client tells the peer
  bool tls = false;
};

TEST(WebSocketFrames, FaultsEndTheConnectionWithTheirCloseCode) {
  const std::string third(WEBSOCKET_MAX_MESSAGE_BYTES / 3 + 1, 'y');
  const FaultCase cases[] = {
      {"masked by the server", {ws_frame(TEXT, "hidden", {.masked = true})}, PROTOCOL_ERROR},
      {"text that is not UTF-8", {ws_frame(TEXT, "caf\xe9")}, INVALID_PAYLOAD},
      {"UTF-8 broken across fragments", {ws_frame(TEXT, "\xe2\x82", {.fin = false}), ws_frame(CONTINUATION, "x")},
       INVALID_PAYLOAD},
      {"one frame over the message limit", {ws_frame(BINARY, "", {}, WEBSOCKET_MAX_MESSAGE_BYTES + 1)},
       CLOSE_TOO_BIG},
      // Still being written when the client stops taking it.
      {"one frame over the message limit, its payload sent",
       {ws_frame(BINARY, std::string(WEBSOCKET_MAX_MESSAGE_BYTES + 1, 'z'))}, CLOSE_TOO_BIG},
      {"over TLS, one frame over the message limit, its payload sent",
       {ws_frame(BINARY, std::string(WEBSOCKET_MAX_MESSAGE_BYTES + 1, 'z'))}, CLOSE_TOO_BIG, true},
      {"fragments over the message limit",
       {ws_frame(BINARY, third, {.fin = false}), ws_frame(CONTINUATION, third, {.fin = false}),
        ws_frame(CONTINUATION, third)},
       CLOSE_TOO_BIG},
      // Too big before it is malformed.
      {"a length past 2^63", {ws_frame(BINARY, "", {}, std::uint64_t{1} << 63)}, CLOSE_TOO_BIG},
      {"reserved bits without an extension", {ws_frame(TEXT, "x", {.rsv = 2})}, PROTOCOL_ERROR},
      {"unknown opcode", {ws_frame(3, "x")}, PROTOCOL_ERROR},
      {"fragmented ping", {ws_frame(PING, "x", {.fin = false})}, PROTOCOL_ERROR},
      {"ping over 125 bytes", {ws_frame(PING, std::string(126, 'p'))}, PROTOCOL_ERROR},
      {"continuation with nothing to continue", {ws_frame(CONTINUATION, "x")}, PROTOCOL_ERROR},
      {"new message inside a fragmented one", {ws_frame(TEXT, "a", {.fin = false}), ws_frame(TEXT, "b")},
       PROTOCOL_ERROR},
      {"close code 999", {ws_frame(CLOSE, close_payload(999))}, PROTOCOL_ERROR},
      {"close code 1005 on the wire", {ws_frame(CLOSE, close_payload(1005))}, PROTOCOL_ERROR},
      {"close code 1006 on the wire", {ws_frame(CLOSE, close_payload(1006))}, PROTOCOL_ERROR},
      {"close code 1015 on the wire", {ws_frame(CLOSE, close_payload(1015))}, PROTOCOL_ERROR},
      {"close payload of one byte", {ws_frame(CLOSE, "\x03")}, PROTOCOL_ERROR},
      {"close reason that is not UTF-8", {ws_frame(CLOSE, close_payload(1000, "\xff"))}, PROTOCOL_ERROR},
  };
  common::env_set("SSL_CERT_FILE", test_pki().ca_file);
  struct Restore {
    ~Restore() { common::env_unset("SSL_CERT_FILE"); }
  } restore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> script{ws_frame(TEXT, "before")};
    script.insert(script.end(), c.frames.begin(), c.frames.end());
    RawPeerOptions options;
    options.send_buffer = 4096;
    // Reading on after its answer, the peer sees how the client ends TCP.
    options.on_close = RawPeerOptions::OnClose::answer_keep_open;
    options.tls = c.tls;
    RawWsPeer peer(script, options);
    auto ws = WebSocketConnection::connect(peer.url());
    const Received r = receive_all(*ws);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].data, "before");
    ASSERT_TRUE(r.error_close) << "ended normally or not at all";
    EXPECT_LT(r.seconds, 5.0);
    EXPECT_TRUE(ws->is_closed());
    EXPECT_THROW(ws->send_text("late"), ConnectionClosedError);
    EXPECT_EQ(peer.client_close_code(), c.client_code);
    // The client read what the peer still wrote rather than resetting TCP
    // over it, which would have failed the peer's writes.
    EXPECT_EQ(peer.script_bytes_sent(), peer.script_bytes());
    EXPECT_FALSE(peer.client_reset_tcp());
    // The record tells what the client sent, and that it is why the
    // connection ended.
    EXPECT_TRUE(r.error_close->sent);
    EXPECT_EQ(r.error_close->sent_code, c.client_code) << r.error_close->describe();
    EXPECT_EQ(r.error_close->code(), c.client_code) << r.error_close->describe();
    EXPECT_EQ(r.error_close->reason(), "");
  }
}

TEST(WebSocketFrames, CloseCodesAndReasonsFromThePeerAreKept) {
  const struct {
    std::string payload;
    bool normal;
    int code;
    std::string reason;
  } cases[] = {
      {"", true, CLOSE_NO_STATUS, ""},
      {close_payload(1000, "bye \xe2\x9c\x93"), true, 1000, "bye \xe2\x9c\x93"},
      {close_payload(3000, "registered"), false, 3000, "registered"},
      {close_payload(4999, std::string(123, 'r')), false, 4999, std::string(123, 'r')},
      // Beyond the registered ranges: kept, and the close is not a normal one.
      {close_payload(5000), false, 5000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    RawWsPeer peer({ws_frame(CLOSE, c.payload)});
    auto ws = WebSocketConnection::connect(peer.url());
    const Received r = receive_all(*ws);
    const auto& record = c.normal ? r.normal_close : r.error_close;
    ASSERT_TRUE(record);
    EXPECT_EQ(record->code(), c.code);
    EXPECT_EQ(record->reason(), c.reason);
  }
}

TEST(WebSocketFrames, CompressedMessagesAreBoundedAfterInflating) {
  // A few kilobytes that inflate past the message limit.
  const std::string bomb = deflated(std::string(WEBSOCKET_MAX_MESSAGE_BYTES + 4096, '\0'));
  const std::string small = deflated("compressed hello");
  RawWsPeer peer({ws_frame(TEXT, small, {.rsv = 4}), ws_frame(BINARY, bomb, {.rsv = 4})}, accepting_deflate());
  auto ws = WebSocketConnection::connect(peer.url());
  const Received r = receive_all(*ws);
  ASSERT_TRUE(r.error_close);
  EXPECT_LT(r.seconds, 5.0);
  // Frames marked compressed are only valid once the extension was agreed.
  if (peer.client_offered_deflate()) {
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].data, "compressed hello");
    EXPECT_EQ(peer.client_close_code(), CLOSE_TOO_BIG);
  } else {
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(peer.client_close_code(), PROTOCOL_ERROR);
  }
}

}  // namespace
}  // namespace tirsano::net
