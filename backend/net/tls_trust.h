#pragma once
// The trust store the process's TLS clients verify servers against. Parsing
// the system's CA bundle costs tens of milliseconds of CPU, which a fresh
// store per connection paid on every cloud request, heartbeat and provider
// connection; one loaded store is shared instead.
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace tirsano::net {

// Gives `ctx` the store of CA file `file` and hashed CA folders `dir` (each
// OpenSSL's default when empty), loaded once and reloaded when the paths or
// the file change. A missing file or folder leaves the store without it, so
// verification then fails with its own reason; one that is not a regular
// file is skipped with a "[warn]" line (net/trust_files).
void use_shared_trust_store(SSL_CTX* ctx, const std::string& file, const std::string& dir);

// The trust paths the environment names (SSL_CERT_FILE, SSL_CERT_DIR; empty
// for the defaults), read through the process's environment layer.
void use_environment_trust_store(SSL_CTX* ctx);

}  // namespace tirsano::net
