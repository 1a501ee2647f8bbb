#pragma once
// A bounded background step that uses OpenSSL (a TLS request, a trust-store
// load or check), on a thread of its own.
#include <openssl/crypto.h>

#include <functional>
#include <memory>
#include <string>

#include "common/threads.h"

namespace tirsano::testing {

// common::start_background_thread, with the thread's OpenSSL state freed as
// `body` ends. The thread is detached and marked done before it exits: a test
// that ends at once would otherwise leave that state for the leak check to
// find while the thread is still on its way out.
inline std::shared_ptr<common::BackgroundThread> start_tls_thread(std::string name, std::function<void()> body) {
  return common::start_background_thread(std::move(name), [body = std::move(body)] {
    struct FreeOpenSslState {
      ~FreeOpenSslState() { OPENSSL_thread_stop(); }
    } free_state;
    body();
  });
}

}  // namespace tirsano::testing
