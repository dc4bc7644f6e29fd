// OpenSSL's teardown at process exit and the module's threads.
//
// OpenSSL frees its providers, decoders and tables in an atexit handler (OPENSSL_cleanup). The process exits while
// other threads run on: a runtime worker loading CA certificates, grpc++'s threads in a TLS handshake. Freed under
// them, those tables crash the exit (SIGSEGV, heap corruption) instead of ending it with the script's status.
#pragma once

namespace kavelo::net {

// Once per process, before any thread of the module uses OpenSSL (at import).
// When OpenSSL is not yet initialised, it is initialised without its exit-time teardown, which then never runs.
// When it is (Python's ssl or hashlib came first), its teardown is registered already, and before ours: the status
// the process exits with is noted first, and once the teardown starts at exit while the runtime's threads exist,
// the process ends right there with that status (C stdio flushed), so nothing is freed under them.
void keep_openssl_through_exit();

}  // namespace kavelo::net
