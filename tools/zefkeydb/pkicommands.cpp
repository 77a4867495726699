// The commands for keeping a small PKI in a database: validate, sign,
// default, trust and merge.
#include <sys/stat.h>

#include <iostream>

#include "commands.h"
#include "passwordinput.h"
#include "pki.h"
#include "records.h"
#include "validation.h"
#include "zef/zefasn.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace zefkeydb {

namespace {

// Goes with a line number into the exceptions this code raises itself.
constexpr const char* kSource = "./tools/zefkeydb/pkicommands";

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// keyByLabel gives null for an unknown label and also for a key table that is not enabled, so both
// end in the same message. Callers dereference the result without a test, which relies on
// failNoRecord not returning.
std::unique_ptr<ZEFASNKeyRecord> requireKey(ZEFDBManager& m, const std::string& label) {
  std::unique_ptr<ZEFASNKeyRecord> r = keyByLabel(m, label);
  if (!r) failNoRecord("no key record labelled " + quoted(label));
  return r;
}

// The line is a parameter so that the exception carries the caller's __LINE__ and not one from
// this helper. why is appended directly after "has no private key", so it has to bring its own
// punctuation, as in "; a default key needs one".
[[noreturn]] void failNoPrivateKey(int line, const std::string& label, const std::string& why) {
  throw ToolException(kSource, line, zef_err::kASNMissing, "the record " + quoted(label) + " has no private key" + why);
}

// True when both paths name the same existing file.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  // Device and inode are compared, so symbolic links, hard links and different spellings of one
  // path count as the same file. A path that cannot be examined makes the result false, so two
  // missing files are never the same.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

int cmdValidate(const Options& o) {
  // Comparing the two empty() results refuses both bad cases at once: neither option given, or
  // both.
  if (o.label.empty() == o.cert.empty()) throw UsageError("'validate' needs either --label L or --cert FILE");
  ZEFASNCertificate cert;
  // A certificate file is read before the database is opened, so an unreadable file fails without
  // touching the database. A label can only be resolved further down, once the manager is there.
  if (!o.cert.empty()) {
    setContext("read certificate", o.cert);
    cert = certificateFromFile(o.cert);
  }
  // The instant is fixed once, so the validation and the time in the JSON report cannot differ.
  const int64_t at = o.at.value_or(now());
  auto db = openDatabase(o, false);
  ZEFDBManager& m = db->manager();
  const std::string what = o.label.empty() ? o.cert : quoted(o.label);
  setContext("validate " + what + " in", db->keyFile());
  if (!o.label.empty()) cert = requireKey(m, o.label)->getCertificate();
  const Validation v = validateCertificate(m, cert, at);
  Json j = validationJson(v, at);
  j.set("label", o.label.empty() ? Json() : Json(o.label));
  j.set("cert", o.cert.empty() ? Json() : Json(o.cert));
  emit(o, j, validationText(v));
  // An invalid certificate is a result and not an exception: the full report has been emitted by
  // now, the verdict and its reason also go to standard error, and the return value 1 tells it
  // apart from the 0 of a valid one.
  if (!v.valid()) {
    db->close();
    std::cerr << "zefkeydb: validate " << what << ": " << v.verdict << " (" << v.reason << ")\n";
    return 1;
  }
  return 0;
}

// The request is read and decoded first, then the CA record is fetched and its key decrypted for
// one signature, and the certificate goes to a file. It is not inserted into the database, which
// is why openDatabase gets false here, while the commands that update records pass true.
int cmdSign(const Options& o) {
  if (o.ca.empty()) throw UsageError("'sign' needs --ca LABEL");
  if (o.request.empty()) throw UsageError("'sign' needs --request REQ.pem");
  if (o.out.empty()) throw UsageError("'sign' needs --out CERT.pem");
  setContext("read request", o.request);
  const ZEFBuffer requestDER = firstDER(readInputFile(o.request), "CERTIFICATE REQUEST", "request");
  // Nothing reads this object afterwards; the decoding into it is the test. OpenSSL then parses
  // the same bytes, so both parsers must accept the request.
  ZEFASNCertificationRequest checked;
  ZEFASNUtility::setDEREncoding(checked, requestDER);  // strict DER first
  ReqPtr req = toX509Req(requestDER);

  auto db = openDatabase(o, false);
  setContext("sign with " + quoted(o.ca) + " in", db->keyFile());
  std::unique_ptr<ZEFASNKeyRecord> ca = requireKey(db->manager(), o.ca);
  if (!ca->hasPrivateKey()) failNoPrivateKey(__LINE__, o.ca, "; a CA record needs its key to sign");
  CertPtr caCert = toX509(ca->getCertificate().getEncoded());
  // Declared outside the block so that the certificate outlives the CA's clear key.
  CertPtr issued;
  {
    // The clear key lives only in OpenSSL's key object, freed at the end of
    // this block; the clear PKCS #8 bytes wiped themselves inside decryptKey.
    KeyPtr caKey = decryptKey(ca->getPrivateKey(), db->password());
    // Without --days the certificate runs 365 days. No overrides are passed and copyRequested
    // keeps its default, so the request's subjectAltName and extendedKeyUsage are carried over.
    issued = signRequest(caKey.get(), caCert.get(), req.get(), o.days.value_or(365), o.caExtension);
  }
  db->close();

  const ZEFBuffer der = derOf(issued.get());
  setContext("write certificate", o.out);
  writeOutputFile(o.out, ZEFASNUtility::encodePEM(der, "CERTIFICATE"), false);
  const int64_t notAfter = timeOf(X509_get0_notAfter(issued.get()));
  const int64_t caNotAfter = timeOf(X509_get0_notAfter(caCert.get()));
  // Only a warning, as the certificate is already written by now. Equal end dates pass silently;
  // with the default 365 days, a CA that has 100 days left triggers it.
  if (notAfter > caNotAfter) {
    std::cerr << "zefkeydb: warning: the certificate outlives its CA " << quoted(o.ca) << " (not after "
              << formatTime(caNotAfter) << ")\n";
  }
  Json j = Json::object();
  j.set("action", "signed");
  j.set("ca", o.ca);
  j.set("file", o.out);
  j.set("subject", nameText(X509_get_subject_name(issued.get())));
  j.set("issuer", nameText(X509_get_issuer_name(issued.get())));
  j.set("serial", serialHex(X509_get0_serialNumber(issued.get())));
  j.set("notAfter", formatTime(notAfter));
  j.set("caExtension", o.caExtension);
  emit(o, j,
       "signed " + nameText(X509_get_subject_name(issued.get())) + " with " + quoted(o.ca) + " (serial " +
           serialHex(X509_get0_serialNumber(issued.get())) + ", not after " + formatTime(notAfter) + "); written to " +
           o.out + "\n");
  return 0;
}

// Without --set this lists the records marked default; with it, the mark moves to the named
// record. An absent option and an empty label are different cases, and only the latter is refused.
int cmdDefault(const Options& o) {
  if (o.set && o.set->empty()) throw UsageError("--set needs a label");
  auto db = openDatabase(o, o.set.has_value());
  ZEFDBManager& m = db->manager();
  setContext("default key in", db->keyFile());
  // Flags have no lookup kind of their own: the key table is walked.
  // Records are changed by their labels: the identifier a slot carries is
  // not always the one the index holds (a file whose slots' identifiers do
  // not rise is renumbered when it is read).
  std::vector<std::string> marked;
  std::vector<RecordView> views;
  // One walk serves both modes: views feeds the listing and marked feeds the clearing below.
  // Nothing is updated inside the walk, so the table does not change under its iterator.
  forEachKey(m, [&](ZEFASNKeyRecord& r) {
    if ((r.getFlags() & ZEFASNKeyRecord::DefaultKey) == 0) return;
    marked.push_back(r.getLabel().getValue().str());
    views.push_back(viewOf(r));
  });

  if (!o.set) {
    if (views.empty()) failNoRecord("no key record is the default");
    if (views.size() > 1) {
      std::cerr << "zefkeydb: warning: " << views.size() << " key records are marked default; 'zefkeydb default --set"
                << " LABEL' leaves one\n";
    }
    Json records = Json::array();
    std::string text;
    const int64_t t = now();
    for (const RecordView& v : views) {
      records.push(toJson(v, t));
      text += quoted(v.label) + " (record " + std::to_string(v.recordId) + "): " + v.subject + "\n";
    }
    emit(o, Json::object().set("records", std::move(records)), text);
    return 0;
  }

  // The target is fetched and checked before any flag is cleared, so an unknown label or a record
  // without a private key leaves the present default as it was.
  std::unique_ptr<ZEFASNKeyRecord> target = requireKey(m, *o.set);
  if (!target->hasPrivateKey()) failNoPrivateKey(__LINE__, *o.set, "; a default key needs one");
  const uint32_t targetId = recordIdOf(*target);
  // The others lose the flag before the target gets it: a failure on the way
  // leaves no default rather than two.
  Json cleared = Json::array();
  for (const std::string& label : marked) {
    // A target that is marked already must be passed over. target was loaded with the flag set, so
    // clearing it through a second copy would go unnoticed by the test after the loop, and no
    // default would remain.
    if (label == *o.set) continue;
    std::unique_ptr<ZEFASNKeyRecord> r = keyByLabel(m, label);
    if (!r) continue;
    // Only this one bit is removed; the record's other flags, such as Trusted, are written back
    // unchanged.
    r->setFlags(r->getFlags() & ~static_cast<uint32_t>(ZEFASNKeyRecord::DefaultKey));
    m.updateKeyByIndex(ZEFDBKeyKind::Label, *r);
    cleared.push(label);
  }
  // When the target holds the flag already, nothing is written for it. Choosing the current sole
  // default again therefore changes no record and reports an empty cleared list.
  if ((target->getFlags() & ZEFASNKeyRecord::DefaultKey) == 0) {
    target->setFlags(target->getFlags() | ZEFASNKeyRecord::DefaultKey);
    m.updateKeyByIndex(ZEFDBKeyKind::Label, *target);
  }
  Json j = Json::object();
  j.set("action", "default set");
  j.set("table", "keys");
  j.set("label", *o.set);
  j.set("recordId", targetId);
  j.set("cleared", std::move(cleared));
  emit(o, j, quoted(*o.set) + " (record " + std::to_string(targetId) + ") is the default key\n");
  return 0;
}

int cmdTrust(const Options& o) {
  if (o.label.empty()) throw UsageError("'trust' needs --label L");
  // Equal values mean that both switches were given or neither was; each is refused, so below o.on
  // alone decides the direction.
  if (o.on == o.off) throw UsageError("'trust' needs exactly one of --on and --off");
  auto db = openDatabase(o, true);
  ZEFDBManager& m = db->manager();
  setContext("trust " + quoted(o.label) + " in", db->keyFile());
  std::unique_ptr<ZEFASNKeyRecord> r = requireKey(m, o.label);
  const uint32_t flags = r->getFlags();
  // The wanted flags are worked out from the current ones, so DefaultKey survives either way.
  // Unlike cmdDefault, no private key is asked for: a record holding just a certificate can be
  // trusted.
  const uint32_t wanted = o.on ? (flags | ZEFASNKeyRecord::Trusted)
                               : (flags & ~static_cast<uint32_t>(ZEFASNKeyRecord::Trusted));
  // Setting a bit that is set, or clearing one that is clear, gives the same value back. The
  // update is then skipped and the report says changed: false.
  if (wanted != flags) {
    r->setFlags(wanted);
    m.updateKeyByIndex(ZEFDBKeyKind::Label, *r);
  }
  Json j = Json::object();
  j.set("action", o.on ? "trusted" : "untrusted");
  j.set("table", "keys");
  j.set("label", o.label);
  j.set("recordId", recordIdOf(*r));
  j.set("changed", wanted != flags);
  emit(o, j,
       quoted(o.label) + (o.on ? " is trusted as a CA" : " is not trusted") +
           (wanted != flags ? "\n" : " (it was already)\n"));
  return 0;
}

namespace {

// renamed is a part of added, not a third outcome, so added plus skipped is the number of records
// handled. Two records inserted, one of them under a new label, and one passed over give 2, 1 and
// 1.
struct MergeCount {
  size_t added = 0;
  size_t renamed = 0;  // added under a new label, the label being taken here
  size_t skipped = 0;  // already present: a unique key other than the label is taken
};

Json countJson(const MergeCount& c) {
  return Json::object()
      .set("added", static_cast<int64_t>(c.added))
      .set("renamed", static_cast<int64_t>(c.renamed))
      .set("skipped", static_cast<int64_t>(c.skipped));
}

std::string countText(const char* table, const MergeCount& c) {
  return std::string(table) + ": " + std::to_string(c.added) + " added (" + std::to_string(c.renamed) +
         " under a new label), " + std::to_string(c.skipped) + " already present\n";
}

// Inserts every record; a taken label gets " (2)", " (3)", ...; a record
// whose other unique keys are taken is present already.
template <class Record, class Insert>
MergeCount insertAll(std::vector<Record>& records, const Insert& insert, bool (*present)(long),
                     std::vector<bool>* added = nullptr) {
  MergeCount c;
  // One entry per record, in the same order, so that the caller can match entry i with records[i].
  // Entries stay false for records that turn out to be present.
  if (added != nullptr) added->assign(records.size(), false);
  for (size_t i = 0; i < records.size(); ++i) {
    Record& rec = records[i];
    // The original label is kept aside so that suffixes do not pile up: after "ca (2)" comes "ca
    // (3)", not "ca (2) (3)".
    const std::string base = rec.getLabel().getValue().str();
    // suffix 1 stands for the unchanged label. If "ca" and "ca (2)" are both taken, the first
    // failure makes suffix 2, the second makes it 3, and "ca (3)" goes in with added and renamed
    // each raised by one. The loop ends on an insert, on a record found present or on another
    // error.
    for (int suffix = 1;;) {
      try {
        insert(rec);
        ++c.added;
        if (added != nullptr) (*added)[i] = true;
        // Counted only after a successful insert: a record that got a new label and then proves to
        // be present under another unique key counts as skipped alone.
        if (suffix > 1) ++c.renamed;
        break;
      } catch (const ZEFException& e) {
        if (e.getError() == zef_err::kDuplicateLabel) {
          rec.setLabel(labelObject(base + " (" + std::to_string(++suffix) + ")"));
          continue;
        }
        // An error that is neither a taken label nor a sign of presence goes up to the caller.
        // This loop does not take back the records it inserted before.
        if (!present(e.getError())) throw;
        ++c.skipped;
        break;
      }
    }
  }
  return c;
}

// These codes correspond to the three indexes cmdMerge looks into while reading: signature, TBS
// certificate, and issuer with serial number. A duplicate label is not among them, as insertAll
// answers that with a new label.
bool keyPresent(long code) {
  return code == zef_err::kDuplicateSignature || code == zef_err::kDuplicateUnsignedCert ||
         code == zef_err::kDuplicateIssuerSerial;
}
bool keyPairPresent(long code) { return code == zef_err::kDuplicatePublicKey; }
// CRLs are not looked up during the reading pass, so this is where those already here are
// recognised.
bool crlPresent(long code) { return code == zef_err::kDuplicateSignature || code == zef_err::kDuplicateUnsignedCRL; }

}  // namespace

int cmdMerge(const Options& o) {
  if (o.from.empty()) throw UsageError("'merge' needs --from OTHER");
  // Equal names are caught by the string comparison even when no file exists. sameFile then
  // compares the key files, which catches a link or another spelling of the path.
  if (o.from == o.db || sameFile(o.from + kKeySuffix, o.db + kKeySuffix)) {
    throw UsageError("--from names this database; merge needs another one");
  }
  auto db = openDatabase(o, true);
  ZEFPasswordEncryptor fromPassword;
  if (!o.fromPasswordFile.empty()) {
    fromPassword = passwordFromFile("--from-password-file", o.fromPasswordFile);
  } else {
    // Without a password file the other database is tried with this one's password. The notice
    // tells the user which password was used, should opening fail.
    fromPassword = db->password();
    std::cerr << "zefkeydb: opening " << o.from << " with the password of " << o.db << "\n";
  }

  // Everything of the other database is read, and every key re-encrypted,
  // before anything changes here: a key that does not decrypt stops the
  // merge with this database untouched. Records whose unique keys are here
  // already are passed over without decrypting their keys.
  std::vector<ZEFASNKeyRecord> keys;
  std::vector<ZEFASNKeyPairRecord> pairs;
  std::vector<ZEFASNCRLRecord> crls;
  // Counts re-encryptions, not inserts: a record that insertAll later finds present is still
  // included.
  size_t reencrypted = 0;
  MergeCount seenKeys;
  MergeCount seenPairs;
  {
    ZEFDBManager& here = db->manager();
    // The other database is open only within this block, so it is gone before the first insert.
    // What is needed from it is collected in the vectors above.
    Database other(o.from, fromPassword, o.waitSeconds);
    other.open(false);
    ZEFDBManager& from = other.manager();
    // A table file of the other database that is there but did not open
    // would be passed over silently: enabling it again yields the reason.
    if (!from.isKeyPairEnabled() && fileExists(other.keyPairFile())) {
      setContext("open", other.keyPairFile());
      from.enableKeyPair();
      // Reached when enabling returned without an exception and the table is still off; the merge
      // then stops instead of leaving that table out.
      if (!from.isKeyPairEnabled()) throw ZEFDBException(kSource, __LINE__, zef_err::kKeyPairTableDisabled);
    }
    if (!from.isCRLEnabled() && fileExists(other.crlFile())) {
      setContext("open", other.crlFile());
      from.enableCRL();
      if (!from.isCRLEnabled()) throw ZEFDBException(kSource, __LINE__, zef_err::kCRLTableDisabled);
    }
    auto reencrypt = [&](const ZEFASNEncryptedPrivateKeyInfo& key, const std::string& label) {
      setContext("decrypt the key of " + quoted(label) + " in", other.keyFile());
      // The decrypted key is a temporary that lives until encryptKey has returned, so each clear
      // key is freed before the next one is decrypted.
      ZEFASNEncryptedPrivateKeyInfo result = encryptKey(decryptKey(key, fromPassword).get(), db->password());
      ++reencrypted;
      return result;
    };
    setContext("read", other.keyFile());
    forEachKey(from, [&](ZEFASNKeyRecord& r) {
      const ZEFASNCertificate& cert = r.getCertificate();
      // One match is enough to call the record present. The test comes before reencrypt, which
      // saves the key derivation and lets a record that is here already pass even if its key would
      // not decrypt.
      if (here.getKeyCountByIndex(ZEFDBKeyKind::Signature, cert.getSignatureValue()) != 0 ||
          here.getKeyCountByIndex(ZEFDBKeyKind::TBSCertificate, cert.getTBSCertificate()) != 0 ||
          here.getKeyCountByIndex(ZEFDBKeyKind::IssuerAndSerialNumber,
                                  ZEFASNUtility::getIssuerAndSerialNumber(cert)) != 0) {
        ++seenKeys.skipped;
        return;
      }
      // A new record is filled field by field, so the record id from the other database is left
      // behind.
      ZEFASNKeyRecord rec;
      rec.setLabel(r.getLabel());
      rec.setFlags(r.getFlags());
      rec.setCertificate(r.getCertificate());
      if (r.hasPrivateKey()) rec.setPrivateKey(reencrypt(r.getPrivateKey(), r.getLabel().getValue().str()));
      keys.push_back(std::move(rec));
    });
    setContext("read", other.keyPairFile());
    forEachKeyPair(from, [&](ZEFASNKeyPairRecord& r) {
      // This database may have no key pair table yet; then nothing can be a duplicate, and the
      // table is set up after the reading pass.
      if (here.isKeyPairEnabled() &&
          here.getKeyPairCountByIndex(ZEFDBKeyPairKind::SubjectPublicKeyInfo, r.getKeyPair().getSubjectPublicKeyInfo()) !=
              0) {
        ++seenPairs.skipped;
        return;
      }
      ZEFASNKeyPairRecord rec;
      rec.setLabel(r.getLabel());
      rec.getKeyPair().getRequest() = r.getKeyPair().getRequest();
      // Re-encrypted without a test, unlike the optional key of a key record.
      rec.getKeyPair().getPrivateKey() = reencrypt(r.getKeyPair().getPrivateKey(), r.getLabel().getValue().str());
      pairs.push_back(std::move(rec));
    });
    setContext("read", other.crlFile());
    forEachCRL(from, [&](ZEFASNCRLRecord& r) {
      ZEFASNCRLRecord rec;
      rec.setLabel(r.getLabel());
      rec.setCRL(r.getCRL());
      crls.push_back(std::move(rec));
    });
  }

  // The tables are ensured only when there is something to insert, so merging a database without
  // requests or CRLs does not ask for them here.
  if (!pairs.empty()) db->ensureKeyPairTable();
  if (!crls.empty()) db->ensureCRLTable();
  ZEFDBManager& m = db->manager();

  // At most one default key: a merged record keeps flag 2 only when this
  // database has no default yet.
  bool haveDefault = false;
  forEachKey(m, [&](ZEFASNKeyRecord& r) { haveDefault = haveDefault || (r.getFlags() & ZEFASNKeyRecord::DefaultKey); });
  std::vector<bool> clearedDefault(keys.size(), false);
  // Settled before the inserts, so a second default never gets written. With no default here and
  // two flagged records coming in, the first keeps the flag and sets haveDefault, and the second
  // loses it.
  for (size_t i = 0; i < keys.size(); ++i) {
    if ((keys[i].getFlags() & ZEFASNKeyRecord::DefaultKey) == 0) continue;
    if (haveDefault) {
      keys[i].setFlags(keys[i].getFlags() & ~static_cast<uint32_t>(ZEFASNKeyRecord::DefaultKey));
      clearedDefault[i] = true;
    }
    haveDefault = true;
  }

  setContext("merge into", db->keyFile());
  std::vector<bool> keyAdded;
  MergeCount k = insertAll(keys, [&](ZEFASNKeyRecord& r) { m.insertKey(r); }, keyPresent, &keyAdded);
  // Adds the records passed over while reading to those found present on insertion, such as two
  // incoming records that share a unique key.
  k.skipped += seenKeys.skipped;
  size_t defaultsCleared = 0;
  // A record counts only if its flag was cleared and it was inserted; for one that was skipped
  // there is no merged record to report.
  for (size_t i = 0; i < keys.size(); ++i) defaultsCleared += clearedDefault[i] && keyAdded[i] ? 1 : 0;
  setContext("merge into", db->keyPairFile());
  MergeCount p = insertAll(pairs, [&](ZEFASNKeyPairRecord& r) { m.insertKeyPair(r); }, keyPairPresent);
  p.skipped += seenPairs.skipped;
  setContext("merge into", db->crlFile());
  const MergeCount c = insertAll(crls, [&](ZEFASNCRLRecord& r) { m.insertCRL(r); }, crlPresent);

  Json j = Json::object();
  j.set("action", "merged");
  j.set("base", o.db);
  j.set("from", o.from);
  j.set("keys", countJson(k));
  j.set("requests", countJson(p));
  j.set("crls", countJson(c));
  j.set("keysReencrypted", static_cast<int64_t>(reencrypted));
  j.set("defaultsCleared", static_cast<int64_t>(defaultsCleared));
  std::string text = "merged " + o.from + " into " + o.db + "\n" + countText("keys", k) +
                     countText("requests", p) + countText("crls", c);
  if (defaultsCleared != 0) {
    text += std::to_string(defaultsCleared) + " merged key record(s) no longer marked default (" + o.db +
            " has its default key)\n";
  }
  emit(o, j, text);
  return 0;
}

}  // namespace zefkeydb
