// The system ROOT certificate store, copied into OpenSSL's trust store.
// wincrypt.h clashes with OpenSSL's names (X509_NAME and others), so the few
// crypt32 declarations needed here are written out instead.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "core/protocol/tls_chain_windows.h"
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

namespace {

std::string der(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  if (n <= 0) return {};
  std::string bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return bytes;
}

// The name the connection checks: its host name, else its IP address.
std::string expectedName(SSL* ssl) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) return host;
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
  if (!ip) return {};
  std::string text(ip);
  OPENSSL_free(ip);
  return text;
}

int verifyChain(X509_STORE_CTX* store, void*) {
  if (X509_verify_cert(store) == 1) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!ssl || !leaf) return 0;
  std::vector<std::string> chain{der(leaf)};
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* cert = sk_X509_value(sent, i);
      if (X509_cmp(cert, leaf) != 0) chain.push_back(der(cert));
    }
  }
  if (!systemTrustsServer(chain, expectedName(ssl))) return 0;  // OpenSSL's error stays
  X509_STORE_CTX_set_error(store, X509_V_OK);
  ERR_clear_error();
  return 1;
}

}  // namespace

void verifyWithPlatformFallback(SSL_CTX* ctx) { SSL_CTX_set_cert_verify_callback(ctx, verifyChain, nullptr); }

}  // namespace vardel::protocol
