// The CRL a CA record of the database issues, kept in
// the CRL table.
//
// The CA's CRL is the CRL record whose issuer is the CA's subject and whose
// signature verifies with the CA's public key (of several, the one with the
// highest CRL number). Each revoke or gen-crl issues it again: the entries
// so far (plus the new one), the next CRL number, this update now and the
// next update as far on as before (30 days for the first one, or --days),
// an authority key identifier when the CA has a subject key identifier. The
// record is updated in place, one change; the first CRL is a new record
// labelled "CA-LABEL crl".
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "revocation.h"

#include "commands.h"
#include "pki.h"
#include "records.h"
#include "validation.h"
#include "zef/zeferrors.h"

namespace zefkeydb {

namespace {

constexpr const char* kSource = "./tools/zefkeydb/revocation";
constexpr int64_t kDefaultCRLDays = 30;

[[noreturn]] void fail(int line, long code, const std::string& message) {
  ERR_clear_error();
  throw ToolException(kSource, line, code, message);
}

}  // namespace

Authority loadAuthority(Database& db, const std::string& label) {
  std::unique_ptr<ZEFASNKeyRecord> r = keyByLabel(db.manager(), label);
  if (!r) failNoRecord("no key record labelled " + quoted(label));
  if (!r->hasPrivateKey()) {
    fail(__LINE__, zef_err::kASNMissing, "the record " + quoted(label) + " has no private key; a CA needs its key");
  }
  Authority a;
  a.label = label;
  a.certificate = r->getCertificate();
  a.cert = toX509(a.certificate.getEncoded());
  if (X509_check_ca(a.cert.get()) < 1) {
    fail(__LINE__, zef_err::kToolkitArgument, "the certificate of " + quoted(label) + " is not a CA certificate");
  }
  a.key = decryptKey(r->getPrivateKey(), db.password());
  if (!keyMatchesCertificate(a.key.get(), a.cert.get())) {
    fail(__LINE__, zef_err::kToolkitArgument, "the key of " + quoted(label) + " does not belong to its certificate");
  }
  return a;
}

int64_t entriesOf(X509_CRL* crl) {
  const int n = sk_X509_REVOKED_num(X509_CRL_get_REVOKED(crl));
  return n < 0 ? 0 : n;
}

int64_t crlNumber(X509_CRL* crl) {
  auto* n = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr));
  const int64_t v = n != nullptr ? ASN1_INTEGER_get(n) : 0;
  ASN1_INTEGER_free(n);
  return v < 0 ? 0 : v;
}

// The CA's CRL record, or null when it has none yet.
std::unique_ptr<ZEFASNCRLRecord> authorityCRL(ZEFDBManager& m, const Authority& a) {
  std::unique_ptr<ZEFASNCRLRecordContainer> found(
      m.getCRLByIndex(ZEFDBCRLKind::IssuerName, a.certificate.getSubject()));
  std::unique_ptr<ZEFASNCRLRecord> best;
  int64_t bestNumber = -1;
  for (size_t i = 0; found && i < found->size(); ++i) {
    CRLPtr crl = toX509CRL((*found)[i].getCRL().getEncoded());
    const bool ours = X509_CRL_verify(crl.get(), X509_get0_pubkey(a.cert.get())) == 1;
    ERR_clear_error();
    if (!ours) continue;
    const int64_t number = crlNumber(crl.get());
    if (number > bestNumber) {
      bestNumber = number;
      best = std::make_unique<ZEFASNCRLRecord>((*found)[i]);
    }
  }
  return best;
}

// The CRL issued again: old's entries (if any) and entry (if any).
CRLPtr issue(const Authority& a, X509_CRL* old, const NewEntry* entry, std::optional<int64_t> days) {
  int64_t seconds = kDefaultCRLDays * 86400;
  if (days) {
    seconds = *days * 86400;
  } else if (old != nullptr && X509_CRL_get0_nextUpdate(old) != nullptr) {
    const int64_t interval = timeOf(X509_CRL_get0_nextUpdate(old)) - timeOf(X509_CRL_get0_lastUpdate(old));
    if (interval > 0) seconds = interval;
  }
  const time_t t = std::time(nullptr);
  CRLPtr crl(X509_CRL_new());
  ASN1_TIME* last = ASN1_TIME_adj(nullptr, t, 0, 0);
  ASN1_TIME* next = ASN1_TIME_adj(nullptr, t, static_cast<int>(seconds / 86400), static_cast<long>(seconds % 86400));
  IntegerPtr number(ASN1_INTEGER_new());
  bool ok = crl && last != nullptr && next != nullptr && number && X509_CRL_set_version(crl.get(), 1) == 1 &&
            X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(a.cert.get())) == 1 &&
            X509_CRL_set1_lastUpdate(crl.get(), last) == 1 && X509_CRL_set1_nextUpdate(crl.get(), next) == 1 &&
            ASN1_INTEGER_set_int64(number.get(), (old != nullptr ? crlNumber(old) : 0) + 1) == 1 &&
            X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, 0) == 1;
  STACK_OF(X509_REVOKED)* entries = old != nullptr ? X509_CRL_get_REVOKED(old) : nullptr;
  for (int i = 0; ok && entries != nullptr && i < sk_X509_REVOKED_num(entries); ++i) {
    X509_REVOKED* copy = X509_REVOKED_dup(sk_X509_REVOKED_value(entries, i));
    ok = copy != nullptr && X509_CRL_add0_revoked(crl.get(), copy) == 1;
  }
  if (ok && entry != nullptr) {
    X509_REVOKED* r = X509_REVOKED_new();
    ok = r != nullptr && X509_REVOKED_set_serialNumber(r, entry->serial.get()) == 1 &&
         X509_REVOKED_set_revocationDate(r, last) == 1;
    if (ok && entry->reason > 0) {
      ASN1_ENUMERATED* code = ASN1_ENUMERATED_new();
      ok = code != nullptr && ASN1_ENUMERATED_set(code, entry->reason) == 1 &&
           X509_REVOKED_add1_ext_i2d(r, NID_crl_reason, code, 0, 0) == 1;
      ASN1_ENUMERATED_free(code);
    }
    if (ok) ok = X509_CRL_add0_revoked(crl.get(), r) == 1;
    if (!ok) X509_REVOKED_free(r);
  }
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  if (ok && X509_get_ext_by_NID(a.cert.get(), NID_subject_key_identifier, -1) >= 0) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, a.cert.get(), nullptr, nullptr, crl.get(), 0);
    X509_EXTENSION* aki = X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always");
    ok = aki != nullptr && X509_CRL_add_ext(crl.get(), aki, -1) == 1;
    X509_EXTENSION_free(aki);
  }
  ok = ok && X509_CRL_sort(crl.get()) == 1 && X509_CRL_sign(crl.get(), a.key.get(), signatureDigest(a.key.get())) > 0;
  if (!ok) fail(__LINE__, zef_err::kCrypto, "cannot make the CRL");
  return crl;
}

// Stores the CRL: the record updated, or a new record. Returns its label.
std::string store(Database& db, const Authority& a, ZEFASNCRLRecord* existing, X509_CRL* crl, uint32_t& id) {
  ZEFDBManager& m = db.manager();
  ZEFASNCertificateList list;
  ZEFASNUtility::setDEREncoding(list, derOf(crl));
  if (existing != nullptr) {
    existing->setCRL(list);
    m.updateCRLByIndex(ZEFDBCRLKind::Label, *existing);
    id = recordIdOf(*existing);
    return existing->getLabel().getValue().str();
  }
  std::string label = a.label + " crl";
  for (int n = 2; crlByLabel(m, label); ++n) label = a.label + " crl (" + std::to_string(n) + ")";
  ZEFASNCRLRecord rec;
  rec.setLabel(labelObject(label));
  rec.setCRL(list);
  m.insertCRL(rec);
  id = recordIdOf(rec);
  return label;
}

Json crlJson(const char* action, const Authority& a, const std::string& label, uint32_t id, X509_CRL* crl) {
  Json j = Json::object();
  j.set("action", action);
  j.set("table", "crls");
  j.set("ca", a.label);
  j.set("label", label);
  j.set("recordId", id);
  j.set("crlNumber", crlNumber(crl));
  j.set("entries", entriesOf(crl));
  j.set("thisUpdate", formatTime(timeOf(X509_CRL_get0_lastUpdate(crl))));
  j.set("nextUpdate", formatTime(timeOf(X509_CRL_get0_nextUpdate(crl))));
  return j;
}

}  // namespace zefkeydb
