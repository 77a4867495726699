// Certificates, requests and CRLs made in-process with libcrypto, fast enough
// to fill tables with hundreds of distinct records. Every call with another
// serial yields another certificate (other signature, tbsCertificate and
// issuer-and-serial); requests get a key of their own each.
#ifndef ZEF_TESTS_TESTCERTS_H
#define ZEF_TESTS_TESTCERTS_H

#include <cstdint>
#include <string>

#include "zef/zefasn.h"

namespace zeftest {

// DER of a certificate with subject CN=<cn>, O=Zef Test, signed by a fixed
// test CA key; extra bytes make it longer (an extension of that size).
std::string certificateDER(uint64_t serial, const std::string& cn = "test", size_t extraBytes = 0);
// DER of a PKCS #10 request for CN=<cn>, with a new key.
std::string requestDER(const std::string& cn = "request");
// DER of a CRL of the test CA whose CRL number is `number`.
std::string crlDER(uint64_t number);
// DER of the test CA's name.
std::string caNameDER();

// Records over them.
ZEFASNKeyRecord keyRecord(const std::string& label, uint64_t serial, size_t extraBytes = 0);
ZEFASNKeyPairRecord keyPairRecord(const std::string& label);
ZEFASNCRLRecord crlRecord(const std::string& label, uint64_t number);

}  // namespace zeftest

#endif  // ZEF_TESTS_TESTCERTS_H
