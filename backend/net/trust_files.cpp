#include "net/trust_files.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/output.h"
#include "common/regular_file.h"

namespace tirsano::net {
namespace {

void warn_skipped(const std::string& what) { common::write_stderr_line("[warn] Skipping the TLS trust file " + what); }

// The bytes of `path`; none when there is no such file or it cannot be
// used (said in a "[warn]" line). `missing` tells the first case.
std::optional<std::string> read_trust_file(const std::string& path, bool& missing) {
  missing = false;
  common::RegularFileOpen opened = common::open_regular_file(path, O_RDONLY);
  if (!opened) {
    missing = opened.error == ENOENT || opened.error == ENOTDIR;
    if (!missing) warn_skipped(opened.describe(path));
    return std::nullopt;
  }
  std::string bytes;
  bool over_limit = false;
  if (const int error = common::read_to_end(opened.fd.get(), bytes, over_limit, TRUST_FILE_LIMIT_BYTES)) {
    opened.error = error;
    warn_skipped(opened.describe(path));
    return std::nullopt;
  }
  if (over_limit) {
    warn_skipped(path + ": larger than " + std::to_string(TRUST_FILE_LIMIT_BYTES >> 20) + " MiB");
    return std::nullopt;
  }
  return bytes;
}

// As OpenSSL reads a PEM trust file: every certificate and CRL in it, or
// nothing when a block does not parse.
void add_pem(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509) X509_STORE_add_cert(store, info->x509);
    if (info->crl) X509_STORE_add_crl(store, info->crl);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  // A duplicate certificate or a bad block leaves an error that a later
  // TLS call would otherwise report as its own.
  ERR_clear_error();
}

struct Folders {
  std::vector<std::string> dirs;
  std::mutex mutex;
  // The next "<hash>.<n>" to look for, by folder and hash: files already
  // read are not read again, files added later are still found.
  std::map<std::pair<std::size_t, unsigned long>, int> next_suffix;
};

Folders* folders_of(X509_LOOKUP* lookup) { return static_cast<Folders*>(X509_LOOKUP_get_method_data(lookup)); }

void free_folders(X509_LOOKUP* lookup) { delete folders_of(lookup); }

std::string hashed_name(const std::string& dir, unsigned long hash, int suffix) {
  char name[32];
  std::snprintf(name, sizeof name, "/%08lx.%d", hash, suffix);
  return dir + name;
}

// Reads the folders' new files for `name` into the store, then answers
// from the store. The object handed back borrows the store's reference, as
// the caller expects of a lookup.
int certificate_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || !name) return 0;
  Folders* folders = folders_of(lookup);
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (!folders || !store) return 0;
  int hashed = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
  if (!hashed) return 0;
  {
    std::lock_guard lock(folders->mutex);
    for (std::size_t d = 0; d < folders->dirs.size(); ++d) {
      int& suffix = folders->next_suffix[{d, hash}];
      for (;; ++suffix) {
        bool missing = false;
        const auto pem = read_trust_file(hashed_name(folders->dirs[d], hash, suffix), missing);
        if (missing) break;
        if (pem) add_pem(store, *pem);
      }
    }
  }
  int found = 0;
  if (X509_STORE_lock(store)) {
    X509_OBJECT* object = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
    X509* cert = object ? X509_OBJECT_get0_X509(object) : nullptr;
    if (cert && X509_OBJECT_set1_X509(ret, cert)) {
      X509_free(cert);  // the store's reference is the one lent
      found = 1;
    }
    X509_STORE_unlock(store);
  }
  return found;
}

X509_LOOKUP_METHOD* folder_method() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("regular files in hashed folders");
    if (m) {
      X509_LOOKUP_meth_set_free(m, free_folders);
      X509_LOOKUP_meth_set_get_by_subject(m, certificate_by_subject);
    }
    return m;
  }();
  return method;
}

}  // namespace

void add_trust_file(X509_STORE* store, const std::string& path) {
  bool missing = false;
  if (const auto pem = read_trust_file(path, missing)) add_pem(store, *pem);
}

void add_trust_folders(X509_STORE* store, const std::string& dirs) {
  auto folders = std::make_unique<Folders>();
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (end > start) folders->dirs.push_back(dirs.substr(start, end - start));
    start = end + 1;
  }
  if (folders->dirs.empty() || !folder_method()) return;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, folder_method());
  if (lookup && X509_LOOKUP_set_method_data(lookup, folders.get())) folders.release();
}

}  // namespace tirsano::net
