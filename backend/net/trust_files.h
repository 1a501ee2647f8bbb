#pragma once
// The files a trust store is loaded from, opened like every file from
// outside. OpenSSL's own loaders open them by name with a blocking open: a
// FIFO named by SSL_CERT_FILE, or found in SSL_CERT_DIR, held the first TLS
// connection for good, where no stop could reach it.
#include <cstddef>
#include <string>

typedef struct x509_store_st X509_STORE;

namespace tirsano::net {

// A bundle of a few hundred certificates is well under 1 MiB.
inline constexpr std::size_t TRUST_FILE_LIMIT_BYTES = 16u << 20;

// Adds the certificates and CRLs of PEM file `path` to `store`. A file that
// is not there adds nothing; one that cannot be used (not a regular file,
// unreadable, over the bound) adds nothing and says so in a "[warn]" line.
void add_trust_file(X509_STORE* store, const std::string& path);

// Gives `store` a lookup of issuers in the hashed folders of `dirs` (":"
// between folders), named "<subject hash>.<n>" as OpenSSL's own folder
// lookup names them; each file is read as add_trust_file reads it, once.
void add_trust_folders(X509_STORE* store, const std::string& dirs);

}  // namespace tirsano::net
