// The platform's trusted root certificates for TLS verification.
#pragma once

typedef struct ssl_ctx_st SSL_CTX;

namespace vardel::protocol {

// Makes `ctx` trust the platform's roots: OpenSSL's default locations on
// Linux, the system ROOT store on Windows. Returns how many certificates
// were added where that is known (Windows), or 1 when the default
// locations were set.
int loadPlatformRoots(SSL_CTX* ctx);

}  // namespace vardel::protocol
