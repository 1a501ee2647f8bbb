#pragma once
// OpenSSL loads its configuration once per process, at its first use, by
// name and with a blocking open: OPENSSL_CONF naming a FIFO held that first
// use, and every thread that reached OpenSSL after it (libcurl, the save's
// temporary names), where no stop could reach them.
namespace tirsano::net {

// Starts OpenSSL, once per process: every first use of OpenSSL (a TLS
// context, libcurl's start, random bytes, a digest) calls this before it.
// A configuration that OPENSSL_CONF names and that is not a regular file
// (checked without blocking) is not loaded, said in a "[warn]" line, and
// OpenSSL starts without one; a regular file is loaded as OpenSSL would.
void start_openssl();

}  // namespace tirsano::net
