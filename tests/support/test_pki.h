// Certificates made at test time: a test CA with a server certificate for
// loopback names, and a self-signed server certificate.
#pragma once

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>

namespace vardel::testing {

// Creates keys and certificates with OpenSSL and hands them out as PEM text. testPki makes three
// EC keys, has makeCert sign a root, a server certificate under it and a self-signed one, and
// turns each pair into strings through pem. The root has to be made first, because its subject and
// key go into the server certificate. The OpenSSL objects stay inside testPki, which frees them
// after the conversion, so callers hold no handles.
struct KeyAndCert {
  std::string keyPem;
  std::string certPem;
};

struct TestPki {
  KeyAndCert ca;          // the test root
  KeyAndCert server;      // issued by the test root
  KeyAndCert selfSigned;  // trusted by nobody
};

namespace detail {

// Takes ownership of the BIO. The text is copied before the free because data points into the
// BIO's own buffer.
inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The value is in OpenSSL's configuration syntax. The context carries issuer and subject so that
// "hash" and "keyid" can be worked out from them. X509_add_ext stores a copy, so the extension is
// freed here.
inline void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signs a new certificate for `key`; issuer null means self-signed.
inline X509* makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool isCa,
                      long serial) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past tolerates small clock differences; the certificate ends seven
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A self-signed certificate takes its own subject as issuer, so the CN entry must be added
  // before this.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  // Hashes the public key, so the key must be set by now. The root's identifier is also what
  // "keyid" copies into the server certificate.
  addExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (isCa) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    // Host checks look here; a client that dials an address needs an IP entry, as DNS entries do
    // not match addresses.
    addExtension(cert, signer, NID_subject_alt_name,
                 "DNS:localhost,DNS:a.test,DNS:b.test,DNS:c.test,IP:127.0.0.1,IP:::1");
    if (issuer) addExtension(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all the fields above. X509_sign returns the
  // signature's size, or 0 on failure.
  check(X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

inline KeyAndCert pem(EVP_PKEY* key, X509* cert) {
  KeyAndCert out;
  BIO* k = BIO_new(BIO_s_mem());
  // With no cipher given, the private key is written unencrypted.
  PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = bioText(k);
  BIO* c = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(c, cert);
  out.certPem = bioText(c);
  return out;
}

}  // namespace detail

inline const TestPki& testPki() {
  // Built on the first call and shared by later ones, even across threads. If the lambda throws,
  // the next call tries again.
  static const TestPki pki = [] {
    TestPki p;
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* serverKey = EVP_EC_gen("P-256");
    EVP_PKEY* selfKey = EVP_EC_gen("P-256");
    detail::check(caKey && serverKey && selfKey, "key generation");
    X509* ca = detail::makeCert(caKey, "Vardel Test Root", nullptr, nullptr, true, 1);
    X509* server = detail::makeCert(serverKey, "localhost", ca, caKey, false, 2);
    X509* self = detail::makeCert(selfKey, "localhost", nullptr, nullptr, false, 3);
    p.ca = detail::pem(caKey, ca);
    p.server = detail::pem(serverKey, server);
    p.selfSigned = detail::pem(selfKey, self);
    for (X509* x : {ca, server, self}) X509_free(x);
    for (EVP_PKEY* k : {caKey, serverKey, selfKey}) EVP_PKEY_free(k);
    return p;
  }();
  return pki;
}

}  // namespace vardel::testing
