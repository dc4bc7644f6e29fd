#include "kavelo/net/openssl_exit.h"

#include <openssl/crypto.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "kavelo/core/runtime.h"

namespace kavelo::net {
namespace {

std::atomic<bool> g_exiting{false};
std::atomic<int> g_status{0};

void note_exit_status(int status, void*) {
  g_status.store(status);
  g_exiting.store(true);
}

// Runs first inside OPENSSL_cleanup, before anything is freed. Outside an exit (an explicit cleanup) or with no
// thread of ours about, the teardown goes on.
void before_teardown() {
  if (!g_exiting.load() || !core::runtime_started()) return;
  std::fflush(nullptr);
  ::_exit(g_status.load());
}

}  // namespace

void keep_openssl_through_exit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A no-op for the teardown when OpenSSL was initialised before: its handler stays registered.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    OPENSSL_atexit(before_teardown);
    // After OpenSSL's own handler, so it runs before it.
    ::on_exit(note_exit_status, nullptr);
  });
}

}  // namespace kavelo::net
