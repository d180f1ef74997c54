/*
 * Sets OpenSSL's default verify paths as the trust source and leaves its verdict final.
 */
#include <openssl/ssl.h>

#include "core/protocol/tls_roots.h"

namespace vardel::protocol {

int loadPlatformRoots(SSL_CTX* ctx) { return SSL_CTX_set_default_verify_paths(ctx) == 1 ? 1 : 0; }

void verifyWithPlatformFallback(SSL_CTX*) {}

}  // namespace vardel::protocol
