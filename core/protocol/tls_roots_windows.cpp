// The system ROOT certificate store, copied into OpenSSL's trust store.
// wincrypt.h clashes with OpenSSL's names (X509_NAME and others), so the few
// crypt32 declarations needed here are written out instead.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/protocol/tls_roots.h"

extern "C" {
struct VardelCertContext {
  unsigned long dwCertEncodingType;
  unsigned char* pbCertEncoded;
  unsigned long cbCertEncoded;
  void* pCertInfo;
  void* hCertStore;
};
__declspec(dllimport) void* __stdcall CertOpenSystemStoreW(unsigned long long hProv, const wchar_t* szSubsystemProtocol);
__declspec(dllimport) const VardelCertContext* __stdcall CertEnumCertificatesInStore(
    void* hCertStore, const VardelCertContext* pPrevCertContext);
__declspec(dllimport) int __stdcall CertCloseStore(void* hCertStore, unsigned long dwFlags);
}

namespace vardel::protocol {

int loadPlatformRoots(SSL_CTX* ctx) {
  constexpr unsigned long kX509Asn = 1;  // X509_ASN_ENCODING
  void* store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return 0;
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (const VardelCertContext* cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store, cert)) {
    if ((cert->dwCertEncodingType & kX509Asn) == 0) continue;
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;
    // A certificate already in the store is not an error worth stopping for.
    if (X509_STORE_add_cert(trusted, x509) == 1) ++added;
    X509_free(x509);
  }
  ERR_clear_error();
  CertCloseStore(store, 0);
  return added;
}

}  // namespace vardel::protocol
