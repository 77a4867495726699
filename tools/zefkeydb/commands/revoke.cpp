// revoke: add a certificate to the CRL of a CA record, re-signed with the next CRL number.
#include <openssl/bn.h>
#include <openssl/err.h>

#include <algorithm>
#include <cctype>

#include "commands.h"
#include "pki.h"
#include "records.h"
#include "revocation.h"
#include "validation.h"
#include "zef/zeferrors.h"

namespace zefkeydb {

namespace {

// Puts one serial number on the CRL of a CA record and stores the newly signed list. The serial
// comes from exactly one source: a hexadecimal option, a certificate file or a key record; for the
// last two the CA must have issued the certificate. Option text and the certificate file are read
// before the database is opened, so bad input fails early. The CA is loaded next, then its present
// CRL is looked up, and a serial already on it ends the command with success and no new CRL.
constexpr const char* kSource = "./tools/zefkeydb/commands/revoke";

const TextOption kSerial{"serial"};
const TextOption kReason{"reason"};

// Empties OpenSSL's error queue before throwing, so that leftover entries are not taken for the
// cause of a later failure.
[[noreturn]] void fail(int line, long code, const std::string& message) {
  ERR_clear_error();
  throw ToolException(kSource, line, code, message);
}

// Colons and spaces are skipped, so '01:AB' and '01AB' give the same serial. Other characters that
// are not hexadecimal digits are refused.
IntegerPtr serialFromHex(const std::string& text) {
  const auto bad = [&text] { return UsageError("--serial: '" + text + "' is not a hexadecimal serial number"); };
  std::string hex;
  for (char c : text) {
    if (c == ':' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw bad();
    hex += c;
  }
  // Text made only of separators ends up empty here. The upper limit of 64 digits is 32 bytes.
  if (hex.empty() || hex.size() > 64) throw bad();
  BIGNUM* bn = nullptr;
  // BN_hex2bn returns the number of digits it used, so a count other than the full length means
  // failure. It allocates bn, which is freed by hand on both paths.
  if (BN_hex2bn(&bn, hex.c_str()) != static_cast<int>(hex.size())) {
    BN_free(bn);
    throw bad();
  }
  // The conversion makes a new integer and leaves bn with the caller. Freeing bn before the null
  // check keeps the throw from leaking it.
  IntegerPtr serial(BN_to_ASN1_INTEGER(bn, nullptr));
  BN_free(bn);
  if (!serial) fail(__LINE__, zef_err::kCrypto, "out of memory");
  return serial;
}

// The serial of a certificate the CA issued (579040 when it did not).
IntegerPtr serialIssuedBy(const Authority& a, const ZEFASNCertificate& cert, const std::string& what) {
  CertPtr x = toX509(cert.getEncoded());
  // The issuer name alone could match another CA of the same name, so the signature is verified
  // with the CA's key as well. Validity dates play no part, and an expired certificate can still
  // be revoked.
  const bool issued = X509_NAME_cmp(X509_get_issuer_name(x.get()), X509_get_subject_name(a.cert.get())) == 0 &&
                      X509_verify(x.get(), X509_get0_pubkey(a.cert.get())) == 1;
  // A failed verification leaves entries in the error queue even though it is an ordinary answer
  // here.
  ERR_clear_error();
  if (!issued) fail(__LINE__, zef_err::kToolkitArgument, what + " was not issued by " + quoted(a.label));
  // The serial belongs to x, which is freed on return, so the caller gets its own copy.
  return IntegerPtr(ASN1_INTEGER_dup(X509_get0_serialNumber(x.get())));
}

// Returns -1 when no reason is given and otherwise the CRL reason code, ignoring case:
// 'KEYCOMPROMISE' gives 1. The sizes are compared first, since std::equal reads as many characters
// of text as name has.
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

int run(Context& c, const Options& o) {
  if (o[opt::ca].empty()) throw UsageError("'revoke' needs --ca LABEL");
  // Counts the sources given; --cert together with --label makes 2 and is refused, as is 0.
  const int modes = (o[opt::cert].empty() ? 0 : 1) + (o[opt::label].empty() ? 0 : 1) + (o[kSerial].empty() ? 0 : 1);
  if (modes != 1) throw UsageError("'revoke' needs exactly one of --cert FILE, --label L and --serial HEX");
  NewEntry entry;
  entry.reason = reasonOption(o[kReason]);
  if (!o[kSerial].empty()) entry.serial = serialFromHex(o[kSerial]);
  ZEFASNCertificate cert;
  if (!o[opt::cert].empty()) {
    c.step("read certificate", o[opt::cert]);
    cert = certificateFromFile(o[opt::cert]);
  }
  auto db = openDatabase(c, o, true);
  ZEFDBManager& m = db->manager();
  c.step("revoke with " + quoted(o[opt::ca]) + " in", db->keyFile());
  const Authority a = loadAuthority(*db, o[opt::ca]);
  if (!o[opt::label].empty()) {
    std::unique_ptr<ZEFASNKeyRecord> r = keyByLabel(m, o[opt::label]);
    if (!r) failNoRecord("no key record labelled " + quoted(o[opt::label]));
    entry.serial = serialIssuedBy(a, r->getCertificate(), "the certificate of " + quoted(o[opt::label]));
  } else if (!o[opt::cert].empty()) {
    entry.serial = serialIssuedBy(a, cert, o[opt::cert]);
  }
  const std::string serial = serialHex(entry.serial.get());
  db->ensureCRLTable();
  c.step("revoke with " + quoted(o[opt::ca]) + " in", db->crlFile());
  // The manager is asked for again after ensureCRLTable. A null result means that the CA has no
  // CRL yet, and old is then null too.
  std::unique_ptr<ZEFASNCRLRecord> existing = authorityCRL(db->manager(), a);
  CRLPtr old = existing ? toX509CRL(existing->getCRL().getEncoded()) : nullptr;
  X509_REVOKED* present = nullptr;
  // The lookup gives 1 for a revoked serial, 0 for an unlisted one and 2 for an entry with reason
  // removeFromCRL, so only 1 stops here. The entry it points to belongs to old.
  if (old && X509_CRL_get0_by_serial(old.get(), &present, entry.serial.get()) == 1) {
    Json j = crlJson("already revoked", a, existing->getLabel().getValue().str(), recordIdOf(*existing), old.get());
    j.set("serial", serial);
    j.set("changed", false);
    emit(c, o, j,
         "serial " + serial + " is already on the CRL " + quoted(existing->getLabel().getValue().str()) + "\n");
    return 0;
  }
  CRLPtr crl = issue(a, old.get(), &entry, std::nullopt);
  uint32_t id = 0;
  // Takes the record found above, or null on first use, and returns the label while filling id by
  // reference.
  const std::string label = store(*db, a, existing.get(), crl.get(), id);
  Json j = crlJson("revoked", a, label, id, crl.get());
  j.set("serial", serial);
  // Both -1 (no reason) and 0 (unspecified) are reported without a reason.
  j.set("reason", entry.reason > 0 ? Json(crlReasonName(entry.reason)) : Json());
  j.set("changed", true);
  emit(c, o, j,
       "revoked serial " + serial + (entry.reason > 0 ? " (" + crlReasonName(entry.reason) + ")" : "") + "; CRL " +
           quoted(label) + " number " + std::to_string(crlNumber(crl.get())) + ", next update " +
           formatTime(timeOf(X509_CRL_get0_nextUpdate(crl.get()))) + "\n");
  return 0;
}

}  // namespace

extern const CommandDecl revokeCommand{
    "revoke",
    "revoke --db BASE --ca LABEL (--cert FILE | --label L | --serial HEX) [--reason R]",
    "add a certificate to the CRL of a CA record, re-signed with the next CRL number",
    {&opt::db, &opt::ca, &opt::cert, &opt::label, &kSerial, &kReason},
    "\n  --ca LABEL            the key record of the CA that issued the certificate (with its key)\n"
    "  --cert FILE           the certificate to revoke (PEM or DER), issued by the CA\n"
    "  --label L             the certificate of a key record\n"
    "  --serial HEX          a serial number of the CA\n"
    "  --reason R            unspecified, keyCompromise, CACompromise, affiliationChanged, superseded,\n"
    "                        cessationOfOperation, certificateHold, privilegeWithdrawn, AACompromise\n"
    "The CA's CRL in the CRL table is made on first use (label 'CA-LABEL crl') and signed again\n"
    "with the next CRL number; its next update is 30 days on.\n",
    0,
    run,
    false};

}  // namespace zefkeydb
