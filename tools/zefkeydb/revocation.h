// The CRL a CA record of the database issues, kept in the CRL table: what
// revoke and gen-crl share (revocation.cpp says how the CRL is issued).
#ifndef ZEFKEYDB_REVOCATION_H
#define ZEFKEYDB_REVOCATION_H

#include <openssl/asn1.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "output.h"
#include "pki.h"
#include "session.h"

namespace zefkeydb {

struct IntegerFree {
  void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
};
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, IntegerFree>;

// A CA record with its key, decrypted.
struct Authority {
  std::string label;
  ZEFASNCertificate certificate;
  CertPtr cert;
  KeyPtr key;
};

// The key record LABEL, which must hold its private key, as the CA.
Authority loadAuthority(Database& db, const std::string& label);
int64_t entriesOf(X509_CRL* crl);
int64_t crlNumber(X509_CRL* crl);
// The CA's CRL in the CRL table, or null.
std::unique_ptr<ZEFASNCRLRecord> authorityCRL(ZEFDBManager& m, const Authority& a);

// A certificate to add to the CRL.
struct NewEntry {
  IntegerPtr serial;
  int reason = -1;  // -1: no reason code
};

// The CRL issued again: old's entries (if any) and entry (if any).
CRLPtr issue(const Authority& a, X509_CRL* old, const NewEntry* entry, std::optional<int64_t> days);
// Stores the CRL: the record updated, or a new record. Returns its label.
std::string store(Database& db, const Authority& a, ZEFASNCRLRecord* existing, X509_CRL* crl, uint32_t& id);
// What revoke and gen-crl report with --json.
Json crlJson(const char* action, const Authority& a, const std::string& label, uint32_t id, X509_CRL* crl);

}  // namespace zefkeydb

#endif  // ZEFKEYDB_REVOCATION_H
