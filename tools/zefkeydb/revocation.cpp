// revoke and gen-crl: the CRL a CA record of the database issues, kept in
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

#include "commands.h"
#include "pki.h"
#include "records.h"
#include "validation.h"
#include "zef/zeferrors.h"

namespace zefkeydb {

namespace {

constexpr const char* kSource = "./tools/zefkeydb/revocation";
constexpr int64_t kDefaultCRLDays = 30;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

[[noreturn]] void fail(int line, long code, const std::string& message) {
  ERR_clear_error();
  throw ToolException(kSource, line, code, message);
}

struct IntegerFree {
  void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
};
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, IntegerFree>;

struct Authority {
  std::string label;
  ZEFASNCertificate certificate;
  CertPtr cert;
  KeyPtr key;
};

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

struct NewEntry {
  IntegerPtr serial;
  int reason = -1;  // -1: no reason code
};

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

IntegerPtr serialFromHex(const std::string& text) {
  const UsageError bad("--serial: '" + text + "' is not a hexadecimal serial number");
  std::string hex;
  for (char c : text) {
    if (c == ':' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw bad;
    hex += c;
  }
  if (hex.empty() || hex.size() > 64) throw bad;
  BIGNUM* bn = nullptr;
  if (BN_hex2bn(&bn, hex.c_str()) != static_cast<int>(hex.size())) {
    BN_free(bn);
    throw bad;
  }
  IntegerPtr serial(BN_to_ASN1_INTEGER(bn, nullptr));
  BN_free(bn);
  if (!serial) fail(__LINE__, zef_err::kCrypto, "out of memory");
  return serial;
}

// The serial of a certificate the CA issued (579040 when it did not).
IntegerPtr serialIssuedBy(const Authority& a, const ZEFASNCertificate& cert, const std::string& what) {
  CertPtr x = toX509(cert.getEncoded());
  const bool issued = X509_NAME_cmp(X509_get_issuer_name(x.get()), X509_get_subject_name(a.cert.get())) == 0 &&
                      X509_verify(x.get(), X509_get0_pubkey(a.cert.get())) == 1;
  ERR_clear_error();
  if (!issued) fail(__LINE__, zef_err::kToolkitArgument, what + " was not issued by " + quoted(a.label));
  return IntegerPtr(ASN1_INTEGER_dup(X509_get0_serialNumber(x.get())));
}

int reasonOption(const std::string& text) {
  if (text.empty()) return -1;
  for (int code = 0; code <= 10; ++code) {
    const std::string name = crlReasonName(code);
    if (name.size() != text.size() || code == 7 || code == 8) continue;  // 7 unused; removeFromCRL is for deltas
    if (std::equal(name.begin(), name.end(), text.begin(), [](char x, char y) {
          return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
        })) {
      return code;
    }
  }
  throw UsageError("--reason: '" + text +
                   "' is not one of unspecified, keyCompromise, CACompromise, affiliationChanged, superseded, "
                   "cessationOfOperation, certificateHold, privilegeWithdrawn, AACompromise");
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

}  // namespace

int cmdRevoke(const Options& o) {
  if (o.ca.empty()) throw UsageError("'revoke' needs --ca LABEL");
  const int modes = (o.cert.empty() ? 0 : 1) + (o.label.empty() ? 0 : 1) + (o.serial.empty() ? 0 : 1);
  if (modes != 1) throw UsageError("'revoke' needs exactly one of --cert FILE, --label L and --serial HEX");
  NewEntry entry;
  entry.reason = reasonOption(o.reason);
  if (!o.serial.empty()) entry.serial = serialFromHex(o.serial);
  ZEFASNCertificate cert;
  if (!o.cert.empty()) {
    setContext("read certificate", o.cert);
    cert = certificateFromFile(o.cert);
  }
  auto db = openDatabase(o, true);
  ZEFDBManager& m = db->manager();
  setContext("revoke with " + quoted(o.ca) + " in", db->keyFile());
  const Authority a = loadAuthority(*db, o.ca);
  if (!o.label.empty()) {
    std::unique_ptr<ZEFASNKeyRecord> r = keyByLabel(m, o.label);
    if (!r) failNoRecord("no key record labelled " + quoted(o.label));
    entry.serial = serialIssuedBy(a, r->getCertificate(), "the certificate of " + quoted(o.label));
  } else if (!o.cert.empty()) {
    entry.serial = serialIssuedBy(a, cert, o.cert);
  }
  const std::string serial = serialHex(entry.serial.get());
  db->ensureCRLTable();
  setContext("revoke with " + quoted(o.ca) + " in", db->crlFile());
  std::unique_ptr<ZEFASNCRLRecord> existing = authorityCRL(db->manager(), a);
  CRLPtr old = existing ? toX509CRL(existing->getCRL().getEncoded()) : nullptr;
  X509_REVOKED* present = nullptr;
  if (old && X509_CRL_get0_by_serial(old.get(), &present, entry.serial.get()) == 1) {
    Json j = crlJson("already revoked", a, existing->getLabel().getValue().str(), recordIdOf(*existing), old.get());
    j.set("serial", serial);
    j.set("changed", false);
    emit(o, j, "serial " + serial + " is already on the CRL " + quoted(existing->getLabel().getValue().str()) + "\n");
    return 0;
  }
  CRLPtr crl = issue(a, old.get(), &entry, std::nullopt);
  uint32_t id = 0;
  const std::string label = store(*db, a, existing.get(), crl.get(), id);
  Json j = crlJson("revoked", a, label, id, crl.get());
  j.set("serial", serial);
  j.set("reason", entry.reason > 0 ? Json(crlReasonName(entry.reason)) : Json());
  j.set("changed", true);
  emit(o, j,
       "revoked serial " + serial + (entry.reason > 0 ? " (" + crlReasonName(entry.reason) + ")" : "") + "; CRL " +
           quoted(label) + " number " + std::to_string(crlNumber(crl.get())) + ", next update " +
           formatTime(timeOf(X509_CRL_get0_nextUpdate(crl.get()))) + "\n");
  return 0;
}

int cmdGenCRL(const Options& o) {
  if (o.ca.empty()) throw UsageError("'gen-crl' needs --ca LABEL");
  auto db = openDatabase(o, true);
  setContext("issue the CRL of " + quoted(o.ca) + " in", db->keyFile());
  const Authority a = loadAuthority(*db, o.ca);
  db->ensureCRLTable();
  setContext("issue the CRL of " + quoted(o.ca) + " in", db->crlFile());
  std::unique_ptr<ZEFASNCRLRecord> existing = authorityCRL(db->manager(), a);
  CRLPtr old = existing ? toX509CRL(existing->getCRL().getEncoded()) : nullptr;
  CRLPtr crl = issue(a, old.get(), nullptr, o.days);
  uint32_t id = 0;
  const std::string label = store(*db, a, existing.get(), crl.get(), id);
  if (!o.out.empty()) {
    setContext("write CRL", o.out);
    writeOutputFile(o.out, ZEFASNUtility::encodePEM(derOf(crl.get()), "X509 CRL"), false);
  }
  Json j = crlJson("issued", a, label, id, crl.get());
  j.set("file", o.out.empty() ? Json() : Json(o.out));
  emit(o, j,
       "CRL " + quoted(label) + " number " + std::to_string(crlNumber(crl.get())) + " with " +
           std::to_string(entriesOf(crl.get())) + " entries, next update " +
           formatTime(timeOf(X509_CRL_get0_nextUpdate(crl.get()))) + (o.out.empty() ? "" : "; written to " + o.out) +
           "\n");
  return 0;
}

}  // namespace zefkeydb
