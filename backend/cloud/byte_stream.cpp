#include "cloud/byte_stream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "cloud/net_errors.h"
#include "net/openssl_start.h"
#include "net/tls_trust.h"

namespace tirsano::cloud {
namespace {

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string openssl_error_text(const char* what) {
  std::string text = what;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text += std::string(": ") + buf;
  }
  ERR_clear_error();
  return text;
}

class TlsStream : public ByteStream {
 public:
  TlsStream(Socket sock, const net::IoLimit& limit) : sock_(std::move(sock)), limit_(limit) {}

  // Separate from the constructor so the destructor frees a half-made session.
  void handshake(const std::string& host) {
    net::start_openssl();
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) throw TlsError(openssl_error_text("TLS context"));
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // A peer that closes without close_notify ends a close-delimited body.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    net::use_environment_trust_store(ctx_);
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, sock_.fd()) != 1) throw TlsError(openssl_error_text("TLS session"));
    bool names_ok;
    if (is_ip_literal(host)) {
      names_ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
    } else {
      names_ok = SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 && SSL_set1_host(ssl_, host.c_str()) == 1;
    }
    if (!names_ok) throw TlsError(openssl_error_text("TLS server name"));
    while (true) {
      check_limit(limit_);
      int rc = SSL_connect(ssl_);
      if (rc == 1) break;
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        wait_ready(sock_.fd(), err == SSL_ERROR_WANT_WRITE, limit_);
        continue;
      }
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK)
        throw TlsError(std::string("TLS certificate verify failed: ") + X509_verify_cert_error_string(verify));
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (errno != 0) throw SocketError(errno);
        throw TlsError("TLS handshake failed: connection closed by peer");
      }
      throw TlsError(openssl_error_text("TLS handshake failed"));
    }
  }

  ~TlsStream() override {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  void write_all(std::string_view data) override {
    std::size_t off = 0;
    while (off < data.size()) {
      check_limit(limit_);
      ERR_clear_error();
      std::size_t n = 0;
      int rc = SSL_write_ex(ssl_, data.data() + off, data.size() - off, &n);
      if (rc == 1) {
        off += n;
        continue;
      }
      handle_error(SSL_get_error(ssl_, rc), "TLS write failed");
    }
  }

  std::size_t read_some(char* buf, std::size_t len) override {
    while (true) {
      check_limit(limit_);
      ERR_clear_error();
      std::size_t n = 0;
      int rc = SSL_read_ex(ssl_, buf, len, &n);
      if (rc == 1) return n;
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) return 0;
      handle_error(err, "TLS read failed");
    }
  }

 private:
  // Returns to retry after a wait; throws for everything else.
  void handle_error(int err, const char* what) {
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      wait_ready(sock_.fd(), err == SSL_ERROR_WANT_WRITE, limit_);
      return;
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno != 0) throw SocketError(errno);
    throw TlsError(openssl_error_text(what));
  }

  Socket sock_;
  net::IoLimit limit_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace

void PlainStream::write_all(std::string_view data) { send_all(sock_.fd(), data, limit_); }

std::size_t PlainStream::read_some(char* buf, std::size_t len) { return recv_some(sock_.fd(), buf, len, limit_); }

std::unique_ptr<ByteStream> open_tls_stream(Socket sock, const std::string& host, const net::IoLimit& limit) {
  auto stream = std::make_unique<TlsStream>(std::move(sock), limit);
  stream->handshake(host);
  return stream;
}

}  // namespace tirsano::cloud
