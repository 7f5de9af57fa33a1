/*
 * Creates EC P-256 keys and certificates in memory with OpenSSL for TLS tests. build assembles and
 * signs one X.509 v3 certificate, either self-signed or signed by a given issuer. finish then
 * turns the result into PEM, DER and a SHA-256 fingerprint. The three public makers differ only in
 * the issuer and in whether the certificate is a CA. A signed leaf reads its authority back from
 * the authority's PEM texts. Every checked OpenSSL failure throws std::runtime_error.
 */
#include "tests/fakes/render_server/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace vorlane::testing {

namespace {

// Lets unique_ptr release OpenSSL objects with their own free functions, so a throw from check
// partway through does not leak them.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* pointer) const { Free(pointer); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) {
    // The prefix tells a failing test that certificate making broke, and the suffix names the
    // step.
    throw std::runtime_error(std::string("test certificate: ").append(what));
  }
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the text is copied into a string before the
  // caller's BIO is freed.
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

std::string pemOf(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate PEM");
  return bioText(bio.get());
}

std::string pemOf(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Written without a cipher or passphrase, so the key can be loaded back directly.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  return bioText(bio.get());
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context names both issuer and subject; value strings such as "hash" need the subject's
  // public key.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  check(X509_add_ext(certificate, extension, -1) == 1, "add extension");
  // X509_add_ext stores a copy, so the local extension is freed here.
  X509_EXTENSION_free(extension);
}

TestCertificate finish(CertPtr certificate, EVP_PKEY* key) {
  TestCertificate result;
  result.certificatePEM = pemOf(certificate.get());
  result.privateKeyPEM = pemOf(key);
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the DER buffer itself; the bytes are copied and
  // the buffer is then freed with OPENSSL_free.
  const int length = i2d_X509(certificate.get(), &der);
  check(length > 0, "DER");
  result.certificateDER.assign(der, der + length);
  OPENSSL_free(der);
  unsigned int digestLength = 0;
  // SHA-256 writes 32 bytes, exactly the size of the sha256 array.
  check(EVP_Digest(result.certificateDER.data(), result.certificateDER.size(), result.sha256.data(),
                   &digestLength, EVP_sha256(), nullptr) == 1,
        "digest");
  return result;
}

// Builds and signs a certificate for `key`; the issuer is the certificate itself when
// `issuer` is null.
CertPtr build(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
              bool isAuthority, const TestCertificateNames* names) {
  CertPtr certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(certificate.get(), 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // Shifting out the top bit keeps the random 64-bit serial below 2^63.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate.get()), serial >> 1);
  // Backdated one hour, so a client clock that runs a little behind still sees the certificate as
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // With no issuer, the certificate names itself as issuer and is signed with its own key.
  X509* issuerCertificate = issuer != nullptr ? issuer : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuerCertificate));
  addExtension(certificate.get(), issuerCertificate, NID_basic_constraints,
               isAuthority ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExtension(certificate.get(), issuerCertificate, NID_key_usage,
               isAuthority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  addExtension(certificate.get(), issuerCertificate, NID_subject_key_identifier, "hash");
  // Only leaves get the server-authentication extended key usage.
  if (!isAuthority) {
    addExtension(certificate.get(), issuerCertificate, NID_ext_key_usage, "serverAuth");
  }
  if (names != nullptr) {
    std::string alternativeNames;
    // Joins entries with commas: dnsNames {"a","b"} with no IPs give "DNS:a,DNS:b". When both
    // lists are empty, no alternative-name extension is added.
    const auto add = [&](const char* kind, const std::string& value) {
      if (!alternativeNames.empty()) {
        alternativeNames.push_back(',');
      }
      alternativeNames.append(kind).append(value);
    };
    for (const auto& dns : names->dnsNames) {
      add("DNS:", dns);
    }
    for (const auto& ip : names->ipAddresses) {
      add("IP:", ip);
    }
    if (!alternativeNames.empty()) {
      addExtension(certificate.get(), issuerCertificate, NID_subject_alt_name, alternativeNames);
    }
  }
  check(X509_sign(certificate.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0,
        "sign");
  return certificate;
}

}  // namespace

TestCertificate makeSelfSignedCertificate(const TestCertificateNames& names) {
  KeyPtr key = newKey();
  CertPtr certificate = build(key.get(), names.commonName, nullptr, nullptr, false, &names);
  return finish(std::move(certificate), key.get());
}

TestCertificate makeTestCertificateAuthority(const std::string& commonName) {
  KeyPtr key = newKey();
  CertPtr certificate = build(key.get(), commonName, nullptr, nullptr, true, nullptr);
  return finish(std::move(certificate), key.get());
}

TestCertificate makeCertificateSignedBy(const TestCertificate& authority,
                                        const TestCertificateNames& names) {
  // TestCertificate carries only texts and bytes, so the authority's certificate and key are
  // parsed back from PEM. An authority with no readable key makes check throw.
  BioPtr certificateBio(BIO_new_mem_buf(authority.certificatePEM.data(),
                                        static_cast<int>(authority.certificatePEM.size())));
  CertPtr authorityCertificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
  BioPtr keyBio(BIO_new_mem_buf(authority.privateKeyPEM.data(),
                                static_cast<int>(authority.privateKeyPEM.size())));
  KeyPtr authorityKey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  check(authorityCertificate != nullptr && authorityKey != nullptr, "authority PEM");
  KeyPtr key = newKey();
  CertPtr certificate = build(key.get(), names.commonName, authorityCertificate.get(),
                              authorityKey.get(), false, &names);
  return finish(std::move(certificate), key.get());
}

}  // namespace vorlane::testing
