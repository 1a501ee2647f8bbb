#include "net/answer_bound_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "stream_loopback.h"

namespace tirsano::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

using Loopback = StreamLoopback<AnswerBoundStream<tcp::socket>>;

// A read hands its handler's associated cancellation slot and executor to
// the socket, whether the stream watches an answer (the read is wrapped)
// or not: a cancellation bound to the read ends it, and the completion runs
// on the executor bound to it.
TEST(AnswerBoundStream, AReadKeepsItsHandlersAssociatedProperties) {
  for (const bool watching : {true, false}) {
    SCOPED_TRACE(watching ? "watching an answer" : "not watching");
    {
      Loopback loop;
      if (watching) loop.stream.watch_answer();
      char buf[64];
      asio::cancellation_signal cancel;
      std::optional<boost::beast::error_code> ended;
      loop.stream.async_read_some(asio::buffer(buf), asio::bind_cancellation_slot(
                                                         cancel.slot(), [&](boost::beast::error_code ec, std::size_t) {
                                                           ended = ec;
                                                         }));
      loop.io.poll();
      cancel.emit(asio::cancellation_type::terminal);
      loop.run_until([&] { return ended.has_value(); });
      EXPECT_EQ(ended, std::optional<boost::beast::error_code>(asio::error::operation_aborted));
      loop.stream.next_layer().close();
      loop.io.run_for(std::chrono::seconds(1));
    }
    {
      Loopback loop;
      if (watching) loop.stream.watch_answer();
      const std::string head = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
      asio::write(loop.peer, asio::buffer(head));
      auto strand = asio::make_strand(loop.io);
      char buf[64];
      std::optional<bool> on_strand;
      std::size_t read = 0;
      loop.stream.async_read_some(asio::buffer(buf), asio::bind_executor(strand, [&](boost::beast::error_code ec,
                                                                                      std::size_t n) {
                                    EXPECT_FALSE(ec);
                                    read = n;
                                    on_strand = strand.running_in_this_thread();
                                  }));
      loop.run_until([&] { return on_strand.has_value(); });
      EXPECT_EQ(on_strand, std::optional<bool>(true));
      EXPECT_EQ(std::string(buf, read), head);
      if (watching) {
        EXPECT_EQ(loop.stream.answer_status(), 101);
      }
    }
  }
}

}  // namespace
}  // namespace tirsano::net
