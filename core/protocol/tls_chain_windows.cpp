// Kept apart from OpenSSL: wincrypt.h clashes with its names.
#include "core/protocol/tls_chain_windows.h"

#include <windows.h>
#include <wincrypt.h>

namespace vardel::protocol {

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  // The first call only measures and the second fills the string. Text that cannot be converted
  // gives length 0 and so an empty result.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace

// Expects encoded certificates with the server's own first. An empty chain or name is refused, as
// there would be nothing to check or to match.
bool systemTrustsServer(const std::vector<std::string>& chain, const std::string& serverName) {
  if (chain.empty() || serverName.empty()) return false;
  constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  PCCERT_CONTEXT leaf = CertCreateCertificateContext(
      kEncoding, reinterpret_cast<const BYTE*>(chain[0].data()), static_cast<DWORD>(chain[0].size()));
  if (!leaf) return false;
  // The intermediates the server sent, for the engine to build with.
  HCERTSTORE sent = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  // Starts at 1 because the server's certificate is passed separately. If the store could not be
  // opened, the chain is still tried without the intermediates.
  for (std::size_t i = 1; sent && i < chain.size(); ++i) {
    CertAddEncodedCertificateToStore(sent, kEncoding, reinterpret_cast<const BYTE*>(chain[i].data()),
                                     static_cast<DWORD>(chain[i].size()), CERT_STORE_ADD_ALWAYS, nullptr);
  }

  // A writable array, because the usage list takes non-const strings.
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  // The chain must be valid for server authentication; a certificate issued only for another use
  // is not accepted.
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  bool trusted = false;
  // The chain's own status as well as the policy's verdict: some policy
  // implementations (Wine's) pass a chain that never reached a root.
  if (CertGetCertificateChain(nullptr, leaf, nullptr, sent, &para, 0, nullptr, &built) && built &&
      built->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR) {
    // The policy parameters point into this string, so it has to live until the check below
    // returns.
    std::wstring name = widen(serverName);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof(ssl);
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof(policy);
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    // The return value says only that the check could run; the verdict, including the name match,
    // is in `status.dwError`, so both are needed.
    trusted = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status) &&
              status.dwError == 0;
  }
  // Every path past the leaf's creation ends here, so each handle is released once, whatever the
  // verdict.
  if (built) CertFreeCertificateChain(built);
  if (sent) CertCloseStore(sent, 0);
  CertFreeCertificateContext(leaf);
  return trusted;
}

}  // namespace vardel::protocol
