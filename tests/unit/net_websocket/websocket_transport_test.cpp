#include "net/websocket_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "stream_loopback.h"

namespace tirsano::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::beast::error_code;

// A plain transport.
using TransportLoopback = StreamLoopback<WebSocketTransport>;

// More pieces than one read or write takes, empty ones among them: each
// "some" takes a prefix, and the whole goes through in order.
TEST(WebSocketTransport, ManyPiecesGoThroughWholeAndInOrder) {
  TransportLoopback loop{nullptr};
  std::vector<std::string> texts;
  std::string whole;
  for (int i = 0; i < 40; ++i) {
    texts.push_back(i % 3 == 0 ? std::string() : "piece-" + std::to_string(i) + ";");
    whole += texts.back();
  }

  std::vector<asio::const_buffer> out;
  for (const auto& text : texts) out.push_back(asio::buffer(text));
  std::optional<error_code> written;
  asio::async_write(loop.stream, out, [&](error_code ec, std::size_t) { written = ec; });
  loop.run_until([&] { return written.has_value(); });
  ASSERT_EQ(written, std::optional<error_code>(error_code()));
  std::string got(whole.size(), '\0');
  asio::read(loop.peer, asio::buffer(got));
  EXPECT_EQ(got, whole);
  EXPECT_EQ(loop.stream.next_layer().bytes_written(), whole.size());

  asio::write(loop.peer, asio::buffer(whole));
  std::vector<std::string> in;
  for (const auto& text : texts) in.emplace_back(text.size(), '\0');
  std::vector<asio::mutable_buffer> into;
  for (auto& text : in) into.push_back(asio::buffer(text));
  std::optional<error_code> read;
  asio::async_read(loop.stream, into, [&](error_code ec, std::size_t) { read = ec; });
  loop.run_until([&] { return read.has_value(); });
  ASSERT_EQ(read, std::optional<error_code>(error_code()));
  EXPECT_EQ(in, texts);
}

// The type-erased handler keeps what is associated with the caller's: a
// cancellation bound to a read ends it, and a completion bound to a strand
// runs there.
TEST(WebSocketTransport, AReadKeepsItsHandlersAssociatedProperties) {
  {
    TransportLoopback loop{nullptr};
    char buf[64];
    asio::cancellation_signal cancel;
    std::optional<error_code> ended;
    loop.stream.async_read_some(asio::buffer(buf),
                                   asio::bind_cancellation_slot(cancel.slot(), [&](error_code ec, std::size_t) {
                                     ended = ec;
                                   }));
    loop.io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    loop.run_until([&] { return ended.has_value(); });
    EXPECT_EQ(ended, std::optional<error_code>(asio::error::operation_aborted));
  }
  {
    TransportLoopback loop{nullptr};
    asio::write(loop.peer, asio::buffer(std::string("abc")));
    auto strand = asio::make_strand(loop.io);
    char buf[64];
    std::optional<bool> on_strand;
    loop.stream.async_read_some(asio::buffer(buf), asio::bind_executor(strand, [&](error_code ec, std::size_t n) {
                                     EXPECT_FALSE(ec);
                                     EXPECT_EQ(std::string(buf, n), "abc");
                                     on_strand = strand.running_in_this_thread();
                                   }));
    loop.run_until([&] { return on_strand.has_value(); });
    EXPECT_EQ(on_strand, std::optional<bool>(true));
  }
}

}  // namespace
}  // namespace tirsano::net
