#include <openssl/crypto.h>

namespace {

// Threads that live until the process ends (the network thread, PipeWire loops that log, test
// servers) may still release TLS objects or draw random bytes while exit handlers run. OpenSSL's
// own exit-time cleanup would free its global state under them and crash the exit, so it is
// switched off before anything else initialises OpenSSL; the system reclaims the memory anyway.
// Runs as an early constructor because only the first initialisation decides.
[[gnu::constructor(101)]] void keepOpenSslUntilExit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace
