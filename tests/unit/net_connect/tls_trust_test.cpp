#include "net/tls_trust.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "unit/cloud_support/loopback_http_server.h"
#include "unit/support/temp_dir.h"

namespace tirsano::net {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

Ctx context_with(const std::string& file, const std::string& dir) {
  Ctx ctx(SSL_CTX_new(TLS_client_method()));
  use_shared_trust_store(ctx.get(), file, dir);
  return ctx;
}

// Writes a self-signed CA named `cn` as the whole of `path`.
void write_ca(const std::string& path, const char* cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = testing::make_cert(key, cn, nullptr, key, true, 1, nullptr);
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, cert);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// The common names of the certificates a context trusts.
std::vector<std::string> trusted_names(SSL_CTX* ctx) {
  std::vector<std::string> names;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (!cert) continue;
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn));
    names.emplace_back(cn);
  }
  return names;
}

using Names = std::vector<std::string>;

TEST(SharedTrustStore, ContextsOfOneBundleShareOneLoadedStore) {
  const testing::TempDir dir("tirsano-trust");
  write_ca(dir / "ca.pem", "First CA");
  const Ctx a = context_with(dir / "ca.pem", dir.path());
  const Ctx b = context_with(dir / "ca.pem", dir.path());
  EXPECT_EQ(SSL_CTX_get_cert_store(a.get()), SSL_CTX_get_cert_store(b.get()));
  EXPECT_EQ(trusted_names(b.get()), Names{"First CA"});
}

TEST(SharedTrustStore, AChangedBundleOrOtherPathsLoadAfresh) {
  const testing::TempDir dir("tirsano-trust");
  write_ca(dir / "ca.pem", "First CA");
  const Ctx before = context_with(dir / "ca.pem", dir.path());

  write_ca(dir / "ca.pem", "Second CA, rewritten");
  const Ctx after = context_with(dir / "ca.pem", dir.path());
  EXPECT_EQ(trusted_names(after.get()), Names{"Second CA, rewritten"});
  // A context made earlier keeps the store it was given.
  EXPECT_EQ(trusted_names(before.get()), Names{"First CA"});

  write_ca(dir / "other.pem", "Other CA");
  const Ctx other = context_with(dir / "other.pem", dir.path());
  EXPECT_EQ(trusted_names(other.get()), Names{"Other CA"});
  EXPECT_NE(SSL_CTX_get_cert_store(other.get()), SSL_CTX_get_cert_store(after.get()));
}

TEST(SharedTrustStore, AMissingBundleTrustsNothing) {
  const testing::TempDir dir("tirsano-trust");
  const Ctx ctx = context_with(dir / "missing.pem", dir.path());
  EXPECT_TRUE(trusted_names(ctx.get()).empty());
}

}  // namespace
}  // namespace tirsano::net
