#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/bytes.h"

// Certificates made at test time (EC P-256, valid from an hour ago for a day), so no key
// material is checked in.
namespace vorlane::testing {

struct TestCertificate {
  std::string certificatePEM;
  std::string privateKeyPEM;
  Bytes certificateDER;
  // SHA-256 of certificateDER: the value a certificate pin holds.
  std::array<uint8_t, 32> sha256{};
};

struct TestCertificateNames {
  std::string commonName = "localhost";
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipAddresses = {"127.0.0.1"};
};

// A leaf certificate signed by its own key (not a CA): untrusted everywhere.
TestCertificate makeSelfSignedCertificate(const TestCertificateNames& names = {});

// A CA certificate, to sign leaves with and to hand to clients as an extra trust anchor.
TestCertificate makeTestCertificateAuthority(const std::string& commonName = "Vorlane Test CA");

// A leaf certificate signed by `authority`.
TestCertificate makeCertificateSignedBy(const TestCertificate& authority,
                                        const TestCertificateNames& names = {});

}  // namespace vorlane::testing
