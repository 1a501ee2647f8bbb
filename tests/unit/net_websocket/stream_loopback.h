#pragma once
// A stream under test connected on loopback to its peer, on one reactor.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <chrono>
#include <utility>

namespace tirsano::net {

template <class Stream>
struct StreamLoopback {
  boost::asio::io_context io;
  Stream stream;
  boost::asio::ip::tcp::socket peer{io};

  template <class... Args>
  explicit StreamLoopback(Args&&... args) : stream(io, std::forward<Args>(args)...) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    boost::beast::get_lowest_layer(stream).connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }
  // Runs until `done` holds or a second has passed; again after a run that
  // ran out of work.
  template <class Done>
  void run_until(Done done) {
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
  }
};

}  // namespace tirsano::net
