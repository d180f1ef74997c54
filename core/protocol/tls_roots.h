// The platform's trusted root certificates for TLS verification.
#pragma once

typedef struct ssl_ctx_st SSL_CTX;

namespace vardel::protocol {

// Makes `ctx` trust the platform's roots: OpenSSL's default locations on
// Linux, the system ROOT store on Windows. Returns how many certificates
// were added where that is known (Windows), or 1 when the default
// locations were set.
int loadPlatformRoots(SSL_CTX* ctx);

// On Windows, a chain that OpenSSL refuses with the platform's roots is
// asked of the system's chain engine before the handshake fails (see
// tls_chain_windows.h); elsewhere nothing changes.
void verifyWithPlatformFallback(SSL_CTX* ctx);

}  // namespace vardel::protocol
