// Validation of a certificate against a database: the chain is built from
// the database's own records and OpenSSL's X509_verify_cert does the
// cryptography.
//
// What the store holds, all found through the manager's lookups, never a
// scan of a table:
//  - candidates for each issuer: the key records whose subject name is the
//    issuer name of a certificate already gathered (multi kind SubjectName),
//    followed upwards from each candidate (at most kMaxCertificates);
//  - trust anchors: the candidates whose record has flag 1 (trusted), the
//    certificate in hand too when it is a trusted record. A trusted record
//    that is not self-signed still ends a chain (X509_V_FLAG_PARTIAL_CHAIN);
//  - untrusted intermediates: the other candidates;
//  - CRLs: for each issuer name met, the CRL records with that issuer (multi
//    kind IssuerName). Of several, the newest issued at or before the moment
//    of the check is used (else the newest); OpenSSL checks its signature
//    and its dates.
//
// Revocation: when the database holds at least one CRL for an issuer of the
// chain, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL is set. A
// certificate whose issuer has no CRL in the database is not checked for
// revocation (its chain line says "no CRL in the database"); every other
// failure to find or use a CRL is an error. This is what
// "openssl verify -crl_check" does for the end certificate when it is given
// the database's CRLs.
//
// A purpose (serverAuth, clientAuth, emailProtection, codeSigning) and a
// host name or IP address, when asked for, are checked by OpenSSL too
// (X509_VERIFY_PARAM_set_purpose, set1_host, set1_ip_asc).
//
// The verdict is the gravest failure found, in this order: broken
// signature, revoked, untrusted, expired, not yet valid, wrong-purpose,
// hostname-mismatch, invalid (any other failure: a CRL out of date, a CA
// certificate that is not a CA, ...); and "valid" when OpenSSL reports none.
#ifndef ZEFKEYDB_VALIDATION_H
#define ZEFKEYDB_VALIDATION_H

#include <cstdint>
#include <string>
#include <vector>

#include "output.h"
#include "zef/zefasn.h"
#include "zef/zefdbmanager.h"

namespace zefkeydb {

// A certificate of the chain, the one in hand at depth 0.
struct ChainLink {
  int depth = 0;
  std::string subject;
  std::string issuer;
  int64_t notAfter = 0;
  std::string label;  // of its key record; empty when it is not in the database
  bool trusted = false;
  std::string revocation;  // "CRL 'label'", "no CRL in the database", "-" (a self-signed anchor)
  ZEFBuffer der;
};

// One failure OpenSSL reported.
struct ChainProblem {
  int depth = 0;
  int code = 0;  // X509_V_ERR_*
  std::string text;
};

struct Validation {
  std::string verdict;  // "valid", "expired", "not yet valid", "revoked", "untrusted", "broken signature",
                        // "wrong-purpose", "hostname-mismatch", "invalid"
  std::string reason;   // OpenSSL's text of the failure that decided the verdict ("ok" when valid)
  // When revoked: the CRL entry's reason code name ("unspecified" without
  // one) and its revocation date.
  std::string revocationReason;
  int64_t revokedAt = 0;
  std::vector<ChainLink> chain;
  std::vector<ChainProblem> problems;
  bool valid() const { return verdict == "valid"; }
};

constexpr size_t kMaxCertificates = 64;

// Validates cert at the moment at (seconds since 1970). Throws only when the
// database cannot be read or a record does not decode.
struct ValidationChecks {
  std::string purpose;   // "", serverAuth, clientAuth, emailProtection, codeSigning
  std::string hostname;  // "" or the host the certificate must name
  std::string ip;        // "" or the address the certificate must name
};
// UsageError for a purpose that is none of those, or an address that is none.
void checkValidationChecks(const ValidationChecks& checks);

Validation validateCertificate(ZEFDBManager& m, const ZEFASNCertificate& cert, int64_t at,
                               const ValidationChecks& checks = ValidationChecks());

// The name of a CRL reason code (RFC 5280), and back (-1: not a reason).
std::string crlReasonName(int code);
int crlReasonCode(const std::string& name);

// The text block and the JSON value of a validation.
std::string validationText(const Validation& v);
Json validationJson(const Validation& v, int64_t at);

}  // namespace zefkeydb

#endif  // ZEFKEYDB_VALIDATION_H
