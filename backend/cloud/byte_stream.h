#pragma once
// The connected byte stream an HTTP exchange runs on: the plain socket, or
// TLS over it. Every blocking step keeps to the request's limit.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/socket_io.h"

namespace tirsano::cloud {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual void write_all(std::string_view data) = 0;
  // At least one byte, or 0 at the end of the stream.
  virtual std::size_t read_some(char* buf, std::size_t len) = 0;
};

class PlainStream : public ByteStream {
 public:
  PlainStream(Socket sock, const net::IoLimit& limit) : sock_(std::move(sock)), limit_(limit) {}
  void write_all(std::string_view data) override;
  std::size_t read_some(char* buf, std::size_t len) override;

 private:
  Socket sock_;
  net::IoLimit limit_;
};

// A TLS client over a connected socket: the peer's chain is verified against
// the default trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured) and its
// name against `host`, which is also sent as SNI unless it is an address.
// The handshake runs at once; throws TlsError, NetTimeoutError,
// NetCancelledError.
std::unique_ptr<ByteStream> open_tls_stream(Socket sock, const std::string& host, const net::IoLimit& limit);

}  // namespace tirsano::cloud
