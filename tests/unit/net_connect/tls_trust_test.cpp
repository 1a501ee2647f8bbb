#include "net/tls_trust.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/threads.h"
#include "unit/cloud_support/loopback_http_server.h"
#include "unit/support/output_capture.h"
#include "unit/support/temp_dir.h"
#include "unit/support/tls_thread.h"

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

void write_pem(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, cert);
  std::fclose(f);
}

// Writes a self-signed CA named `cn` as the whole of `path`.
void write_ca(const std::string& path, const char* cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = testing::make_cert(key, cn, nullptr, key, true, 1, nullptr);
  write_pem(path, cert);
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

// Loads the store on a thread of its own, so that a load that blocks fails
// the test instead of holding it.
Ctx context_within_bound(const std::string& file, const std::string& dir) {
  auto ctx = std::make_shared<Ctx>();
  auto loader = testing::start_tls_thread("trust-load", [ctx, file, dir] { *ctx = context_with(file, dir); });
  if (!loader->join_for(std::chrono::seconds(10))) {
    ADD_FAILURE() << "loading the trust store blocked";
    return Ctx();
  }
  return std::move(*ctx);
}

std::vector<std::string> warnings(const testing::StderrCapture& err) {
  std::vector<std::string> out;
  for (const auto& line : err.lines())
    if (line.rfind("[warn] ", 0) == 0) out.push_back(line);
  return out;
}

TEST(SharedTrustStore, ABundleThatIsNotARegularFileIsSkippedWithoutBlocking) {
  const testing::TempDir dir("tirsano-trust");
  const std::string fifo = dir / "fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& bundle : {fifo, std::string("/dev/zero")}) {
    testing::StderrCapture err;
    const Ctx ctx = context_within_bound(bundle, dir.path());
    ASSERT_TRUE(ctx) << bundle;
    EXPECT_TRUE(trusted_names(ctx.get()).empty()) << bundle;
    EXPECT_EQ(warnings(err), std::vector<std::string>{"[warn] Skipping the TLS trust file " + bundle +
                                                      ": not a regular file"});
  }
}

// A certificate issued by `issuer`, checked against the store of `ctx`.
bool verifies(SSL_CTX* ctx, X509* cert) {
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(ctx), cert, nullptr);
  const bool ok = X509_verify_cert(check) == 1;
  X509_STORE_CTX_free(check);
  return ok;
}

TEST(SharedTrustStore, AHashedFolderIsReadFileByFileSkippingWhatIsNotARegularFile) {
  const testing::TempDir dir("tirsano-trust");
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = testing::make_cert(ca_key, "Folder CA", nullptr, ca_key, true, 1, nullptr);
  EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
  X509* leaf = testing::make_cert(leaf_key, "localhost", ca, ca_key, false, 2, "DNS:localhost");
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(ca));
  // The first name under the CA's hash is a FIFO, the next holds the CA.
  const std::string fifo = dir / (std::string(hash) + ".0");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_pem(dir / (std::string(hash) + ".1"), ca);

  testing::StderrCapture err;
  const Ctx ctx = context_within_bound(dir / "no-bundle.pem", dir.path());
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(trusted_names(ctx.get()).empty());  // nothing read before it is needed
  auto check = testing::start_tls_thread("trust-verify", [&] { EXPECT_TRUE(verifies(ctx.get(), leaf)); });
  ASSERT_TRUE(check->join_for(std::chrono::seconds(10))) << "a lookup in the folder blocked";
  EXPECT_EQ(trusted_names(ctx.get()), Names{"Folder CA"});
  EXPECT_EQ(warnings(err), std::vector<std::string>{"[warn] Skipping the TLS trust file " + fifo +
                                                    ": not a regular file"});
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(leaf_key);
  EVP_PKEY_free(ca_key);
}

}  // namespace
}  // namespace tirsano::net
