#include "net/tls_trust.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <mutex>
#include <tuple>

#include "common/env.h"
#include "net/trust_files.h"

namespace tirsano::net {

namespace {

struct StoreKey {
  std::string file;
  std::string dir;
  long long mtime_ns = 0;
  long long size = -1;

  bool operator==(const StoreKey& other) const {
    return std::tie(file, dir, mtime_ns, size) == std::tie(other.file, other.dir, other.mtime_ns, other.size);
  }
};

StoreKey key_of(const std::string& file, const std::string& dir) {
  StoreKey key{file.empty() ? X509_get_default_cert_file() : file, dir.empty() ? X509_get_default_cert_dir() : dir};
  struct stat st {};
  if (::stat(key.file.c_str(), &st) == 0) {
    key.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    key.size = static_cast<long long>(st.st_size);
  }
  return key;
}

X509_STORE* load_store(const StoreKey& key) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  add_trust_file(store, key.file);
  add_trust_folders(store, key.dir);
  return store;
}

std::mutex g_mutex;
StoreKey g_key;
X509_STORE* g_store = nullptr;  // one reference held here; contexts hold their own

}  // namespace

void use_shared_trust_store(SSL_CTX* ctx, const std::string& file, const std::string& dir) {
  const StoreKey key = key_of(file, dir);
  std::lock_guard lock(g_mutex);
  if (!g_store || !(key == g_key)) {
    X509_STORE* fresh = load_store(key);
    if (!fresh) return;  // out of memory: the context keeps its own empty store
    if (g_store) X509_STORE_free(g_store);
    g_store = fresh;
    g_key = key;
  }
  SSL_CTX_set1_cert_store(ctx, g_store);
}

void use_environment_trust_store(SSL_CTX* ctx) {
  use_shared_trust_store(ctx, common::env_get_or_empty("SSL_CERT_FILE"), common::env_get_or_empty("SSL_CERT_DIR"));
}

}  // namespace tirsano::net
