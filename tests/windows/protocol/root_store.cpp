#include "tests/windows/protocol/root_store.h"

#include <windows.h>
#include <wincrypt.h>

namespace vardel::testing {

namespace {

HCERTSTORE userRoot() {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
}

}  // namespace

bool addUserRoot(const std::string& der) {
  HCERTSTORE store = userRoot();
  if (!store) return false;
  const BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                   static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                   nullptr);
  CertCloseStore(store, 0);
  return ok != FALSE;
}

bool systemTrustsRoot(const std::string& der, std::chrono::milliseconds limit) {
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size()));
  if (!cert) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool trusted = false;
  for (;;) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (CertGetCertificateChain(nullptr, cert, nullptr, nullptr, &para, 0, nullptr, &chain)) {
      trusted = (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT) == 0;
      CertFreeCertificateChain(chain);
    }
    if (trusted || std::chrono::steady_clock::now() >= deadline) break;
    Sleep(20);  // polling the engine; bounded by the deadline
  }
  CertFreeCertificateContext(cert);
  return trusted;
}

void removeUserRoot(const std::string& der) {
  // The registry store itself: a delete through the system store's
  // collection is not written back under Wine, and leftover roots of the same
  // name from earlier runs make the chain engine pick the wrong one.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store) return;
  PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                       static_cast<DWORD>(der.size()));
  if (wanted) {
    for (int i = 0; i < 1000; ++i) {  // bounded: one pass per leftover
      PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME,
                                                        &wanted->pCertInfo->Subject, nullptr);
      if (!found || !CertDeleteCertificateFromStore(found)) break;  // the delete frees `found`
    }
    CertFreeCertificateContext(wanted);
  }
  CertCloseStore(store, 0);
}

}  // namespace vardel::testing
